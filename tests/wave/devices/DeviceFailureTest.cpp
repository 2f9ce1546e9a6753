// What follows each failing call of the device components, with an OnError handler (which
// reports) and without (the failure raises): one table, whose rows on the path both directions
// share run for the input and for the output, and whose other rows run for the one direction
// that meets them.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

// Holds what differs between input and output, so that one row body can drive either. The function
// pointers take lambdas without captures; the state is all in the device that make returns.
struct Direction {
    const char* name;
    const char* prefix;  // of its calls' names
    const char* stop;    // its pause call
    // A refused reset or close in CloseDevice: the input reports it by a False result either
    // way, the output raises it when no handler takes it.
    bool absorbsCloseFailure;
    // Two buffers of 10 ms that keep data moving; Idle: none queued.
    TWaveAudioIO* (*make)(bool Idle);
    // Casts down to the concrete test class, so Dev has to come from make of the same Direction.
    bool (*lockIsFree)(TWaveAudioIO* Dev);

    // Builds the name under which a failure is scripted: Call("Open") is "waveInOpen" for the
    // input and "waveOutOpen" for the output.
    std::string Call(const char* Name) const { return std::string(prefix) + Name; }
};

const Direction kInput{"Input", "waveIn", "Stop", true,
                       [](bool Idle) -> TWaveAudioIO* {
                           auto* in = new TestIn(nullptr);
                           in->SetBufferLength(10);
                           // With a count of 0 the open queues no buffer, so a later close has
                           // nothing to wait for.
                           in->SetBufferCount(Idle ? 0 : 2);
                           return in;
                       },
                       [](TWaveAudioIO* Dev) { return LockIsFree(static_cast<TestIn*>(Dev)); }};

const Direction kOutput{"Output", "waveOut", "Pause", false,
                        [](bool Idle) -> TWaveAudioIO* {
                            auto* out = new TestOut(nullptr);
                            out->SetBufferLength(10);
                            out->SetBufferCount(2);
                            out->Fill = [](void*, DWORD n, DWORD&) { return n; };
                            // Idle keeps the buffer count at 2 here and switches the pulling off
                            // instead, which also leaves nothing queued.
                            out->NoPull = Idle;
                            return out;
                        },
                        [](TWaveAudioIO* Dev) { return LockIsFree(static_cast<TestOut*>(Dev)); }};

// Declared ahead because Row takes the fixture by reference, while the fixture's parameter type in
// turn points to Row.
class DeviceFailure;

struct Row {
    const char* name;
    bool idle;
    // Gets the fixture to read its counters and boxes, and a device that is not yet open. The body
    // arms the failure itself, since the moment of arming decides which call meets it.
    std::function<void(DeviceFailure& t, TWaveAudioIO* dev, const Direction& d, bool handler)> run;
    const Direction* only = nullptr;  // a failure only this direction meets
};

// Rows only one direction meets, on its own device.
Row InputOnly(const char* Name, std::function<void(DeviceFailure&, TestIn*, bool)> Run)
{
    // The wrapper keeps its own copy of Run. The cast inside holds because the last member,
    // &kInput, stops Cases from pairing this row with the output.
    return {Name, false,
            [Run](DeviceFailure& t, TWaveAudioIO* dev, const Direction&, bool handler) {
                Run(t, static_cast<TestIn*>(dev), handler);
            },
            &kInput};
}

Row OutputOnly(const char* Name, std::function<void(DeviceFailure&, TestOut*, bool)> Run)
{
    return {Name, false,
            [Run](DeviceFailure& t, TWaveAudioIO* dev, const Direction&, bool handler) {
                Run(t, static_cast<TestOut*>(dev), handler);
            },
            &kOutput};
}

using Case = std::pair<const Row*, const Direction*>;

// The parameter is a row with its direction, plus whether an OnError handler is set. WhatFollows
// connects the handlers that raise the two counters.
class DeviceFailure : public DeviceTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
public:
    int errors = 0;
    int activations = 0;
    // The pump delivers the open notification, so the open handler has run and the first buffers
    // are queued on return. A failure armed before this call can hit the opening steps, one armed
    // after it only later ones.
    static void Open(TWaveAudioIO* dev)
    {
        dev->SetActive(true);
        Pump();
    }
    static bool Close(TWaveAudioIO* dev, const Direction& d, bool handler)
    {
        // The first argument is false only for the output without a handler, the one case where a
        // refused close raises to the caller.
        return Outcome(handler || d.absorbsCloseFailure, [&] { return dev->CloseDevice(); });
    }
};

// A failure in a call the row makes itself comes back as a result or an exception. One met while
// Pump runs a handler has no such caller: without OnError it shows up as one exception box, which
// is why those rows check BoxCount.
const std::vector<Row> kRows = {
    {"FormatQuery", false,
     [](DeviceFailure& t, TWaveAudioIO* dev, const Direction& d, bool handler) {
         // The format query is the first open call that OpenDevice makes, so a single failure
         // stops it before the real open.
         virtualaudio::FailCall(d.Call("Open"), WAVERR_BADFORMAT, 1);
         EXPECT_FALSE(Outcome(handler, [&] { return dev->OpenDevice(); }));
         EXPECT_EQ(t.errors, handler ? 1 : 0);
         EXPECT_FALSE(dev->Active());
         EXPECT_FALSE(dev->OpenPending());
         EXPECT_TRUE(d.lockIsFree(dev));
     }},
    {"RealOpen", false,
     [](DeviceFailure&, TWaveAudioIO* dev, const Direction& d, bool) {
         // The last argument lets one call pass: the format query succeeds and the second open
         // call, the real one, is refused.
         virtualaudio::FailCall(d.Call("Open"), MMSYSERR_ALLOCATED, 1, 1);
         EXPECT_FALSE(dev->OpenDevice()) << "absorbed either way";
         EXPECT_FALSE(dev->Active());
         EXPECT_TRUE(d.lockIsFree(dev));
     }},
    {"ResetInClose", false,
     [](DeviceFailure&, TWaveAudioIO* dev, const Direction& d, bool handler) {
         DeviceFailure::Open(dev);
         virtualaudio::FailCall(d.Call("Reset"), MMSYSERR_ERROR, 1);
         EXPECT_FALSE(DeviceFailure::Close(dev, d, handler));
         EXPECT_FALSE(dev->ClosePending());
         EXPECT_TRUE(dev->Active());
         EXPECT_TRUE(d.lockIsFree(dev));
         // The scripted failure was good for one call and is used up, so the same reset now
         // succeeds.
         EXPECT_TRUE(dev->CloseDevice()) << "a later close goes through";
         Pump();
         EXPECT_FALSE(dev->Active());
     }},
    {"ImmediateClose", true,
     [](DeviceFailure&, TWaveAudioIO* dev, const Direction& d, bool handler) {
         DeviceFailure::Open(dev);  // nothing queued: the close is issued at once
         virtualaudio::FailCall(d.Call("Close"), MMSYSERR_ERROR, 1);
         EXPECT_FALSE(DeviceFailure::Close(dev, d, handler));
         EXPECT_FALSE(dev->ClosePending()) << "cleared so that a later close retries";
         EXPECT_TRUE(dev->Active());
         EXPECT_TRUE(dev->CloseDevice());
         Pump();
         EXPECT_FALSE(dev->Active());
     }},
    {"PauseCall", false,
     [](DeviceFailure&, TWaveAudioIO* dev, const Direction& d, bool handler) {
         int paused = 0;
         dev->OnPaused = [&](TObject*) { ++paused; };
         DeviceFailure::Open(dev);
         // Resolves to waveInStop or waveOutPause. The refusal has to leave both the paused state
         // and the OnPaused event untouched.
         virtualaudio::FailCall(d.Call(d.stop), MMSYSERR_ERROR, 1);
         EXPECT_FALSE(Outcome(handler, [&] { return dev->PauseDevice(); }));
         EXPECT_FALSE(dev->Paused());
         EXPECT_EQ(paused, 0);
         EXPECT_TRUE(d.lockIsFree(dev));
     }},
    {"UnprepareInDataHandler", false,
     [](DeviceFailure& t, TWaveAudioIO* dev, const Direction& d, bool handler) {
         DeviceFailure::Open(dev);
         virtualaudio::FailCall(d.Call("UnprepareHeader"), MMSYSERR_ERROR, 1);
         // Ten milliseconds complete one of the two buffers, and its unprepare is the call that
         // fails.
         virtualaudio::Advance(10);
         Pump();
         if (auto* in = dynamic_cast<TestIn*>(dev)) {
             EXPECT_EQ(in->captured, 0) << "the block is not handed on";
         }
         // With a handler the queue is back at two headers; when the failure raises, only the
         // buffer still under way is left.
         EXPECT_EQ(dev->PendingHeaders(), handler ? 2 : 1) << "the step goes on, or the header is freed";
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
     }},
    {"DeferredClose", false,
     [](DeviceFailure& t, TWaveAudioIO* dev, const Direction& d, bool handler) {
         DeviceFailure::Open(dev);
         virtualaudio::FailCall(d.Call("Close"), MMSYSERR_ERROR, 1);
         // The result is True although the close will be refused: waveInClose or waveOutClose is
         // issued only during the pump below, after the last buffer has come back.
         EXPECT_TRUE(dev->CloseDevice()) << "buffers queued: closed when they are back";
         Pump();
         EXPECT_EQ(dev->PendingHeaders(), 0);
         EXPECT_TRUE(dev->Active());
         EXPECT_FALSE(dev->ClosePending()) << "a refused close can be retried";
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         EXPECT_TRUE(dev->CloseDevice());
         Pump();
         EXPECT_FALSE(dev->Active());
     }},
    InputOnly("StartInOpenHandler",
     [](DeviceFailure& t, TestIn* in, bool handler) {
         virtualaudio::FailCall("waveInStart", MMSYSERR_ERROR, 1);
         DeviceFailure::Open(in);
         // With a handler the input ends up paused, its two buffers queued all the same. When the
         // failure raises, the paused state is not set.
         EXPECT_EQ(in->Paused(), handler);
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         EXPECT_EQ(in->PendingHeaders(), 2);
     }),
    InputOnly("PrepareWhilePriming",
     [](DeviceFailure& t, TestIn* in, bool) {
         // The first header is prepared and queued and the second one fails, which leaves one of
         // the two.
         virtualaudio::FailCall("waveInPrepareHeader", MMSYSERR_NOMEM, 1, 1);
         DeviceFailure::Open(in);
         EXPECT_EQ(in->PendingHeaders(), 1) << "filling stops, the header in hand is freed";
         EXPECT_EQ(t.BoxCount(), 0u) << "absorbed";
     }),
    InputOnly("AddWhilePriming",
     [](DeviceFailure& t, TestIn* in, bool) {
         virtualaudio::FailCall("waveInAddBuffer", MMSYSERR_ERROR, 1);
         DeviceFailure::Open(in);
         // Filling stops at the first refusal; had it gone on, the second buffer would have been
         // queued, as only one call was set to fail.
         EXPECT_EQ(in->PendingHeaders(), 0);
         EXPECT_EQ(t.BoxCount(), 0u);
         EXPECT_EQ(CallCount("waveInUnprepareHeader"), 1) << "the prepared header is unprepared again";
     }),
    InputOnly("SubmitBlockPrepare",
     [](DeviceFailure&, TestIn*, bool) {
         // Runs on devices of its own and leaves the one passed in unopened. The two rounds cover
         // who owns the block after a failed submit: with take false the caller still does, with
         // take true the device has already freed it.
         for (bool take : {false, true}) {
             auto* in = new TestIn(nullptr);
             in->OnError = [](TObject*) {};
             // No buffers are primed, so the prepare that fails below is the one for the submitted
             // block.
             in->SetBufferCount(0);
             DeviceFailure::Open(in);
             void* block = GetMem(64);
             virtualaudio::FailCall("waveInPrepareHeader", MMSYSERR_ERROR, 1);
             // SubmitBlock is called with the device lock held, here as the caller's job.
             in->Lock();
             EXPECT_FALSE(in->SubmitBlock(block, 64, take));
             in->Unlock();
             EXPECT_EQ(in->PendingHeaders(), 0);
             if (!take) FreeMem(block);  // a given block was freed with its header
             in->Free();
         }
     }),
    InputOnly("AddWhenQueueingAgain",
     [](DeviceFailure& t, TestIn* in, bool handler) {
         DeviceFailure::Open(in);
         virtualaudio::FailCall("waveInAddBuffer", MMSYSERR_ERROR, 1);
         virtualaudio::Advance(10);
         Pump();
         EXPECT_EQ(in->captured, 1);
         EXPECT_EQ(in->PendingHeaders(), 1) << "the header is freed";
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         // The remaining buffer completes and is queued again without trouble, so the count stays
         // at one: the lost header is not replaced.
         virtualaudio::Advance(10);
         Pump();
         EXPECT_EQ(in->PendingHeaders(), 1) << "the queue runs one short";
     }),
    InputOnly("BlockCapturedRaises",
     [](DeviceFailure& t, TestIn* in, bool) {
         in->OnCaptured = [](void*, DWORD, bool&) { throw EWaveAudioInvalidOperation("hook"); };
         DeviceFailure::Open(in);
         virtualaudio::Advance(10);
         Pump();
         EXPECT_EQ(in->PendingHeaders(), 1) << "the block is freed with its header";
         // One box with or without OnError: an exception from the hook is not passed to that
         // handler.
         EXPECT_EQ(t.BoxCount(), 1u);
     }),
    OutputOnly("PauseInOpenHandler",
     [](DeviceFailure& t, TestOut* out, bool handler) {
         // Asked for before the open, the pause is carried out in the open handler, where the
         // failure armed next meets it.
         out->PauseDevice();
         virtualaudio::FailCall("waveOutPause", MMSYSERR_ERROR, 1);
         DeviceFailure::Open(out);
         // With a handler the pause is dropped and the open goes on to activate and fill two
         // buffers. Raised, the exception leaves the open handler first: still marked paused, no
         // activation, nothing queued.
         EXPECT_EQ(out->Paused(), !handler);
         EXPECT_EQ(t.activations, handler ? 1 : 0);
         EXPECT_EQ(out->PendingHeaders(), handler ? 2 : 0) << "no pull step after a raised pause";
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
     }),
    OutputOnly("PauseInSeek",
     [](DeviceFailure&, TestOut* out, bool handler) {
         DeviceFailure::Open(out);
         out->PauseDevice();
         // Armed after the first pause has succeeded, so it hits the pause that SeekMs issues
         // again for a paused output.
         virtualaudio::FailCall("waveOutPause", MMSYSERR_ERROR, 1);
         if (handler) {
             out->SeekMs(10);
             EXPECT_FALSE(out->Paused());
         } else {
             // SeekMs is called directly, so the exception arrives here and not in a box.
             EXPECT_THROW(out->SeekMs(10), EWaveAudioSysError);
             EXPECT_TRUE(out->Paused());
         }
     }),
    OutputOnly("WriteInPull",
     [](DeviceFailure& t, TestOut* out, bool handler) {
         DeviceFailure::Open(out);
         virtualaudio::FailCall("waveOutWrite", MMSYSERR_ERROR, 1);
         // One buffer finishes, and the write that would refill its place is refused.
         virtualaudio::Advance(10);
         Pump();
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         if (handler) {
             EXPECT_EQ(out->PendingHeaders(), 2) << "freed, and the pull goes on";
         }
         EXPECT_TRUE(out->Active());
     }),
    OutputOnly("CloseAtTheEndOfTheData",
     [](DeviceFailure& t, TestOut* out, bool handler) {
         int fills = 0;
         // Two full buffers, then 0 to end the data: calls 0 and 1 return n, and later ones return
         // 0.
         out->Fill = [&](void*, DWORD n, DWORD&) { return fills++ < 2 ? n : 0; };
         virtualaudio::FailCall("waveOutClose", MMSYSERR_ERROR, 1);
         DeviceFailure::Open(out);
         // Two 10 ms buffers are played out after 20 ms; the further steps leave room for the
         // close. The row never calls CloseDevice: the output closes itself once its data has
         // ended.
         for (int i = 0; i < 4; ++i) {
             virtualaudio::Advance(10);
             Pump();
         }
         EXPECT_EQ(out->PendingHeaders(), 0);
         EXPECT_TRUE(out->Active());
         EXPECT_FALSE(out->ClosePending());
         EXPECT_EQ(t.BoxCount(), handler ? 0u : 1u);
         // The lambda refers to fills, which ends with this row, while the device lives on until
         // WhatFollows frees it.
         out->Fill = nullptr;
     }),
};

// Seven shared rows give 14 cases, six input and four output rows add 10, so 24 in all, or 48
// tests with and without a handler. The pointers stay valid because kRows is constant and lives as
// long as the program.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Row& row : kRows)
        for (const Direction* d : {&kInput, &kOutput})
            if (!row.only || row.only == d) cases.push_back({&row, d});
    return cases;
}

TEST_P(DeviceFailure, WhatFollows)
{
    const auto& [c, handler] = GetParam();
    const auto [row, direction] = c;
    TWaveAudioIO* dev = direction->make(row->idle);
    dev->OnActivate = [this](TObject*) { ++activations; };
    // Without this handler the device's failures raise, which is the other half of each row.
    if (handler) dev->OnError = [this](TObject*) { ++errors; };
    row->run(*this, dev, *direction, handler);
    // A scripted failure that the row did not use up would otherwise hit the calls made by the
    // teardown.
    virtualaudio::ClearFailures();
    dev->Free();  // whatever state the failure left, the teardown ends and frees everything
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceFailure, ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives names such as FormatQuery_Input_WithOnError. They must be
                             // unique and hold only letters, digits and underscores, which also
                             // binds the names chosen for the rows.
                             const Case& c = std::get<0>(info.param);
                             return std::string(c.first->name) + "_" + c.second->name +
                                    (std::get<1>(info.param) ? "_WithOnError" : "_Raised");
                         });

}  // namespace
