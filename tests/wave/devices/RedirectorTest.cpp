// The redirector: wiring, settings, the recording stream, ownership of blocks and formats, and
// what follows each failing call, with and without the redirector's OnError.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// Checks how a redirector passes captured blocks to its output and its stream, and what state each
// failing system call leaves behind. The devices run in window mode, so notifications are handled
// only when the test pumps, which makes the order of events fixed. One fixture covers normal
// running with small helpers; the other runs a table of failures, each once with an OnError
// handler and once without. Buffers of 10 ms hold 160 bytes, so the expected recordings are
// multiples of 160. Streams belong to the tests and have to outlive the recording made on them.
class Redirector : public DeviceTest {
protected:
    TAudioRedirector* Make()
    {
        auto* r = new TAudioRedirector(nullptr);
        r->SetBufferLength(10);
        r->SetBufferCount(2);
        return r;
    }
    static void Run(TAudioRedirector*, int ms)
    {
        // Goes in whole steps of 10 ms, one buffer each, and pumps after each so that the block is
        // handled before time moves on. A rest is dropped: 25 would advance 20.
        for (int i = 0; i < ms / 10; ++i) {
            virtualaudio::Advance(10);
            Pump();
        }
    }
    static void Stop(TAudioRedirector* r)
    {
        // The close is only requested here; the pump delivers the returned buffers and the close
        // notifications.
        r->SetActive(false);
        Pump();
    }
    // The samples of the "data" chunk, or nothing for an invalid file.
    static std::vector<BYTE> Recorded(TMemoryStream* s)
    {
        TWaveStreamAdapter reader(s);
        // A valid file without samples gives an empty result too, so a test that must tell the two
        // apart has to ask the reader itself.
        if (!reader.GetIsValid()) return {};
        const BYTE* base = static_cast<const BYTE*>(s->Memory()) + reader.GetDataOffset();
        // A copy, so the result stays good when the stream is later emptied, written again or
        // deleted.
        return std::vector<BYTE>(base, base + reader.GetDataSize());
    }
};

TEST_F(Redirector, WiringAndSettings)
{
    auto* owner = new TComponent(nullptr);
    auto* r = new TAudioRedirector(owner);
    EXPECT_EQ(r->GetBufferLength(), 50);
    EXPECT_EQ(r->GetBufferCount(), 5);
    EXPECT_FALSE(r->GetAsync());
    EXPECT_EQ(r->AudioIn()->Name(), "AudioIn");
    EXPECT_EQ(r->AudioOut()->Name(), "AudioOut");
    EXPECT_EQ(r->AudioIn()->Owner(), r);
    EXPECT_EQ(r->AudioIn()->OwningRedirector, r);
    EXPECT_TRUE(r->AudioOut()->ComponentStyle() & csSubComponent);
    EXPECT_EQ(r->AudioOut()->BufferCount(), 0);
    EXPECT_EQ(r->AudioOut()->BufferLength(), 1000);
    EXPECT_EQ(r->GetStream(), nullptr);
    // Lengths below 10 are raised to 10.
    r->SetBufferLength(5);
    EXPECT_EQ(r->GetBufferLength(), 10);
    r->SetBufferCount(0);
    EXPECT_EQ(r->AudioOut()->BufferLength(), 1000) << "the output's settings are never touched";
    EXPECT_EQ(r->AudioOut()->BufferCount(), 0);

    // Async while the input is open and the output is not: only the output changes.
    r->SetBufferCount(2);
    // Opens the input alone, to have one device that refuses the change and one that accepts it.
    r->AudioIn()->SetActive(true);
    r->SetAsync(true);
    // The getter does not follow the output: it still gives false while the output has already
    // changed.
    EXPECT_FALSE(r->GetAsync());
    EXPECT_TRUE(r->AudioOut()->Async());
    r->AudioIn()->SetActive(false);
    Pump();
    owner->Free();  // the owner frees the redirector, which frees its devices
}

TEST_F(Redirector, OutputOpenedWithoutAStoredFormatStaysClosed)
{
    auto* r = Make();
    int errors = 0;
    r->OnError = [&](TObject* s) {
        ++errors;
        // The output failed, yet the sender is the redirector, whose handler is used for both
        // devices.
        EXPECT_EQ(s, r);
    };
    r->AudioOut()->SetActive(true);
    EXPECT_FALSE(r->AudioOut()->Active());
    EXPECT_EQ(errors, 1);
    // Without the handler the same failure reaches the caller as an exception.
    r->OnError = nullptr;
    EXPECT_THROW(r->AudioOut()->SetActive(true), EWaveAudioSysError);
    r->Free();
}

TEST_F(Redirector, BlocksNotHandedOverStayWithTheInputAndAreStillRecorded)
{
    auto* s = new TMemoryStream;
    auto* r = Make();
    r->SetStream(s);
    r->AudioIn()->SetActive(true);  // the output is not opened
    Pump();
    Run(r, 30);
    EXPECT_TRUE(virtualaudio::Played().empty());
    // Both buffers are queued again after each capture, since nobody took the blocks.
    EXPECT_EQ(r->AudioIn()->PendingHeaders(), 2);
    Stop(r);
    // Three blocks of 160 bytes. The file is already complete after the close, before the stream
    // is detached.
    EXPECT_EQ(Recorded(s), SignalBytes(0, 480));
    r->SetStream(nullptr);
    r->Free();
    delete s;
}

// The input's filter changes each captured block where it lies, and the change is what is
// played and what is recorded.
TEST_F(Redirector, InputFilterChangesWhatIsPlayedAndRecorded)
{
    auto* s = new TMemoryStream;
    auto* r = Make();
    r->AudioIn()->OnFilter = [](TObject*, void* b, DWORD n) {
        // Inverting twice restores the signal, so a filter applied two times to a block would show
        // as unchanged data.
        for (DWORD i = 0; i < n; ++i) static_cast<BYTE*>(b)[i] ^= 0xFF;
    };
    r->SetStream(s);
    r->SetActive(true);
    Pump();
    Run(r, 50);
    Stop(r);
    auto inverted = [](std::vector<BYTE> v) {
        for (BYTE& b : v) b ^= 0xFF;
        return v;
    };
    const auto played = virtualaudio::Played();
    // Playback runs behind the capture and is cut at the close, so only three of the five blocks
    // are required; the recording must hold all 800 bytes.
    ASSERT_GE(played.size(), 160u * 3);
    EXPECT_EQ(played, inverted(SignalBytes(0, played.size())));
    EXPECT_EQ(Recorded(s), inverted(SignalBytes(0, 800)));
    r->SetStream(nullptr);
    r->Free();
    delete s;
}

TEST_F(Redirector, StreamRules)
{
    auto* a = new TMemoryStream;
    auto* b = new TMemoryStream;
    auto* r = Make();
    r->SetStream(nullptr);  // nothing to do
    r->SetStream(a);
    r->SetActive(true);
    Pump();
    Run(r, 20);
    r->SetStream(a);  // the same stream: the recording goes on
    Run(r, 20);
    EXPECT_EQ(r->GetStream(), a);
    r->SetStream(b);  // another: the first file is completed, the new one waits for the next run
    // Two runs of 20 ms, 320 bytes each: attaching the same stream again neither restarts nor
    // interrupts the file.
    EXPECT_EQ(Recorded(a), SignalBytes(0, 640));
    Run(r, 20);
    // The input is still capturing, but a stream attached during a run receives nothing, not even
    // a header.
    EXPECT_EQ(b->Size(), 0);
    Stop(r);
    r->SetActive(true);  // a new run with b attached, and again with b still attached
    Pump();
    Run(r, 20);
    Stop(r);
    // The signal counts from the open, so the new run starts again at byte 0.
    EXPECT_EQ(Recorded(b), SignalBytes(0, 320));
    r->SetActive(true);
    Pump();
    Run(r, 10);
    Stop(r);
    // Appending would have given 480 bytes, the 320 of the run before and these 160.
    EXPECT_EQ(Recorded(b), SignalBytes(0, 160)) << "emptied and recorded anew";
    r->Free();  // the adapter goes with the redirector; the streams are ours
    // Destroying the redirector with the stream attached must leave the finished file as it was.
    EXPECT_EQ(Recorded(b), SignalBytes(0, 160));
    delete a;
    delete b;
}

TEST_F(Redirector, ARecordingLeftWritingByAFailedStartIsRestartedCleanly)
{
    auto* s = new TMemoryStream;
    auto* r = Make();
    // Keeps SetActive from raising, so that the start goes on after the input's failure.
    r->OnError = [](TObject*) {};
    r->SetStream(s);
    virtualaudio::FailCall("waveInOpen", WAVERR_BADFORMAT, 1);  // the input's query
    r->SetActive(true);
    Pump();
    EXPECT_FALSE(r->AudioIn()->Active());
    // Closes what the failed start did open, so the next start begins with both devices closed.
    Stop(r);
    r->SetActive(true);
    Pump();
    Run(r, 20);
    Stop(r);
    r->SetStream(nullptr);
    EXPECT_EQ(Recorded(s), SignalBytes(0, 320)) << "the header describes exactly this run's data";
    r->Free();
    delete s;
}

// -------------------------------------------------------------------------------------------

struct RCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Receives the fixture for its counters and stream, the redirector to work on, and whether
    // OnError is set. The redirector is freed by the test body, not by the case.
    std::function<void(class RedirectorFailure&, TAudioRedirector* r, bool handler)> run;
};

// The parameter pairs a case with a flag for the OnError handler. The members are public because
// the cases are lambdas outside the class.
class RedirectorFailure : public DeviceTest, public ::testing::WithParamInterface<std::tuple<RCase, bool>> {
public:
    int errors = 0, activations = 0;
    TMemoryStream stream;
    TAudioRedirector* Make()
    {
        auto* r = new TAudioRedirector(nullptr);
        r->SetBufferLength(10);
        r->SetBufferCount(2);
        r->OnActivate = [this](TObject*) { ++activations; };
        // Left unset when the flag is false, which is what makes failures raise.
        if (std::get<1>(GetParam())) r->OnError = [this](TObject*) { ++errors; };
        return r;
    }
};

// Expects the same failure in one of two forms: taken by the handler, with nothing thrown, or
// raised as EWaveAudioSysError.
template <class F>
void MaybeRaises(bool handler, F f)
{
    if (handler)
        EXPECT_NO_THROW(f());
    else
        EXPECT_THROW(f(), EWaveAudioSysError);
}

// Each case arms one failure with FailCall at the moment it should strike, then checks both
// devices. A failure armed after the open leaves the start undisturbed.
const RCase kRCases[] = {
    {"InputFormatQuery",
     [](RedirectorFailure& t, TAudioRedirector* r, bool handler) {
         r->SetStream(&t.stream);
         virtualaudio::FailCall("waveInOpen", WAVERR_BADFORMAT, 1);
         MaybeRaises(handler, [&] { r->SetActive(true); });
         Pump();
         EXPECT_FALSE(r->AudioIn()->Active());
         // With a handler the output still opens with the stored record; without, it is not touched.
         EXPECT_EQ(r->AudioOut()->Active(), handler);
         EXPECT_EQ(t.activations, handler ? 1 : 0);
         // The format record leaves the redirector when the output opens with it. After the
         // exception it is still held, and Free has to release it.
         EXPECT_EQ(r->InputFormat() != nullptr, !handler);
         r->SetStream(nullptr);
         TWaveStreamAdapter reader(&t.stream);
         EXPECT_TRUE(reader.GetIsValid()) << "the emptied file was given its header";
         EXPECT_EQ(reader.GetDataSize(), 0u);
         // Gives the stream's memory back within the test: the stream is a member of the fixture
         // and is destroyed only after TearDown has compared the heap.
         t.stream.Clear();
     }},
    {"InputRealOpen",
     [](RedirectorFailure& t, TAudioRedirector* r, bool) {
         // Lets the query pass and fails the open behind it, so the format is already known when
         // the input fails.
         virtualaudio::FailCall("waveInOpen", MMSYSERR_ALLOCATED, 1, 1);
         EXPECT_NO_THROW(r->SetActive(true)) << "absorbed by the input";
         Pump();
         EXPECT_FALSE(r->AudioIn()->Active());
         EXPECT_TRUE(r->AudioOut()->Active());
         EXPECT_EQ(t.activations, 1) << "activated with no capture running";
     }},
    {"OutputFormatQuery",
     [](RedirectorFailure& t, TAudioRedirector* r, bool handler) {
         virtualaudio::FailCall("waveOutOpen", WAVERR_BADFORMAT, 1);
         MaybeRaises(handler, [&] { r->SetActive(true); });
         Pump();
         EXPECT_TRUE(r->AudioIn()->Active());
         EXPECT_FALSE(r->AudioOut()->Active());
         EXPECT_EQ(t.errors, handler ? 1 : 0);
         // Two captured blocks, each of which finds the output closed.
         virtualaudio::Advance(20);
         Pump();
         EXPECT_TRUE(virtualaudio::Played().empty()) << "the input keeps its blocks";
     }},
    {"OutputWriteOfAHandedBlock",
     [](RedirectorFailure& t, TAudioRedirector* r, bool handler) {
         r->SetActive(true);
         Pump();
         // Armed once the output is open, so it meets the first captured block.
         virtualaudio::FailCall("waveOutWrite", MMSYSERR_ERROR, 1);
         virtualaudio::Advance(10);
         Pump();
         EXPECT_EQ(t.errors, handler ? 1 : 0);
         EXPECT_EQ(t.BoxCount(), 0u) << "ended inside PlayBlock";
         EXPECT_EQ(r->AudioOut()->PendingHeaders(), 0) << "the output freed the block it took";
         // The input has replaced the block it gave away, so the failed write does not shrink its
         // queue.
         EXPECT_EQ(r->AudioIn()->PendingHeaders(), 2);
     }},
    {"OutputResetAtSwitchOff",
     [](RedirectorFailure&, TAudioRedirector* r, bool handler) {
         r->SetActive(true);
         Pump();
         virtualaudio::FailCall("waveOutReset", MMSYSERR_ERROR, 1);
         // The input closes all the same; only the output is left open, and with no close pending
         // it can be switched off again.
         MaybeRaises(handler, [&] { r->SetActive(false); });
         Pump();
         EXPECT_FALSE(r->AudioIn()->Active());
         EXPECT_TRUE(r->AudioOut()->Active());
         EXPECT_FALSE(r->AudioOut()->ClosePending());
     }},
    {"OutputCloseAfterTheLastBlock",
     [](RedirectorFailure& t, TAudioRedirector* r, bool handler) {
         r->SetActive(true);
         Pump();
         virtualaudio::Advance(10);
         Pump();
         ASSERT_EQ(r->AudioOut()->PendingHeaders(), 1);
         // Fails a single time, so the second SetActive(false) below meets a working close.
         virtualaudio::FailCall("waveOutClose", MMSYSERR_ERROR, 1);
         r->SetActive(false);
         Pump();
         EXPECT_EQ(r->AudioOut()->PendingHeaders(), 0) << "the header is freed before the close";
         EXPECT_TRUE(r->AudioOut()->Active());
         EXPECT_FALSE(r->AudioOut()->ClosePending()) << "so that switching off again retries";
         // The close is issued while the returned block's notification is handled. No caller is
         // there to catch an exception, so without a handler it ends in a box.
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         r->SetActive(false);
         Pump();
         EXPECT_FALSE(r->AudioOut()->Active());
     }},
    {"ErrorTextPrefersTheInput",
     [](RedirectorFailure&, TAudioRedirector* r, bool handler) {
         // The case sets and removes OnError itself, so it runs only in the variant that starts
         // without one.
         if (handler) return;
         // Needed for the input's failure alone; it is removed again so that the output's failure
         // is raised and its text can be read.
         r->OnError = [](TObject*) {};
         virtualaudio::FailCall("waveInOpen", MMSYSERR_ALLOCATED, 1, 1);
         r->AudioIn()->SetActive(true);
         r->OnError = nullptr;
         std::string inputText = r->AudioIn()->LastResultText();
         EXPECT_FALSE(inputText.empty());
         // A different error from the input's, so the two texts can be told apart.
         virtualaudio::FailCall("waveOutOpen", WAVERR_BADFORMAT, 1);
         try {
             r->AudioOut()->SetActive(true);
             // Reached only when nothing was raised, which would otherwise pass unnoticed.
             ADD_FAILURE();
         } catch (const EWaveAudioSysError& e) {
             EXPECT_EQ(e.Message(), inputText) << "the output failed, the input's text is shown";
         }
     }},
};

TEST_P(RedirectorFailure, WhatFollows)
{
    const bool handler = std::get<1>(GetParam());
    TAudioRedirector* r = Make();
    // A fatal assertion inside a case leaves only its lambda, so the cleanup below still runs.
    std::get<0>(GetParam()).run(*this, r, handler);
    // Cleared first, so that a failure not yet used up cannot disturb the closing done by Free.
    virtualaudio::ClearFailures();
    r->Free();
}

// Seven cases with two settings each make fourteen tests.
INSTANTIATE_TEST_SUITE_P(Table, RedirectorFailure, ::testing::Combine(::testing::ValuesIn(kRCases), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives names such as InputRealOpen_Raised, which tell the variant
                             // without looking up an index.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_WithOnError" : "_Raised");
                         });

}  // namespace
