// What only the notification thread has: which thread the events run on, a thread that
// leaves its loop by itself, and settings written while the thread plays.
#include <gtest/gtest.h>

#include <thread>

#include "tests/wave/devices/DeviceTestSupport.h"

using namespace devtest;

namespace {

class ThreadMode : public DeviceTest {};

TEST_F(ThreadMode, HandlersRunOnTheNotificationThreadAndCallsOnTheCaller)
{
    auto* in = new TestIn(nullptr);
    in->SetAsync(true);
    in->SetBufferLength(10);
    std::atomic<DWORD> activateThread{0}, pausedThread{0}, capturedThread{0};
    in->OnActivate = [&](TObject*) { activateThread = GetCurrentThreadId(); };
    in->OnPaused = [&](TObject*) { pausedThread = GetCurrentThreadId(); };
    in->OnCaptured = [&](void*, DWORD, bool&) { capturedThread = GetCurrentThreadId(); };
    in->SetActive(true);
    EXPECT_EQ(in->NotifyMode(), CALLBACK_THREAD);
    const DWORD notifier = static_cast<DWORD>(in->NotifyTarget());
    ASSERT_TRUE(WaitUntil([&] { return activateThread != 0u && virtualaudio::InputStarted(); }));
    virtualaudio::Advance(10);
    ASSERT_TRUE(WaitUntil([&] { return capturedThread != 0u; }));
    in->PauseDevice();
    EXPECT_EQ(activateThread, notifier);
    EXPECT_EQ(capturedThread, notifier);
    EXPECT_EQ(pausedThread, GetCurrentThreadId());
    in->Free();
}

TEST_F(ThreadMode, AThreadThatLeftItsLoopByItselfIsNeverTakenForAWindow)
{
    auto* in = new TestIn(nullptr);
    in->SetAsync(true);
    in->SetBufferLength(10);
    in->OnActivate = [](TObject*) { PostQuitMessage(0); };  // ends the notification loop
    in->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return in->NotifyThread() == nullptr; }));
    EXPECT_TRUE(in->Active()) << "the target still holds the thread's identifier";
    in->PostToNotifier(MM_WIM_DATA, 0);  // dropped, no window path
    in->SetActive(false);                // the returned buffers have nobody to go to
    in->Free();                          // ends anyway, and frees every header
}

TEST_F(ThreadMode, OutputSettingsWrittenWhileTheThreadPlays)
{
    auto* out = new TestOut(nullptr);
    out->SetAsync(true);
    out->SetBufferLength(10);
    out->SetBufferCount(3);
    out->Fill = [](void*, DWORD n, DWORD&) { return n; };
    out->SetOptions({woSetVolume, woSetPitch});
    out->SetActive(true);
    for (int i = 0; i < 50; ++i) {
        out->SetVolume(static_cast<WORD>(i));
        out->SetPitch(1.0 + i / 100.0);
        virtualaudio::Advance(5);
        (void)out->GetVolumeLeft();
        (void)out->PositionMs();
    }
    out->Free();
}

TEST_F(ThreadMode, RedirectorStreamSwappedWhileTheInputRecords)
{
    auto* a = new TMemoryStream;
    auto* b = new TMemoryStream;
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(true);
    r->SetBufferLength(10);
    r->SetBufferCount(2);
    r->SetStream(a);
    r->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return virtualaudio::InputStarted(); }));
    for (int i = 0; i < 40; ++i) {
        virtualaudio::Advance(5);
        r->SetStream(i % 2 ? a : b);
    }
    r->Free();
    delete a;
    delete b;
}

// A close asked for on another thread while the open still runs waits for that open, and the
// wait ends also when the open fails after its notification thread started and left again.
TEST_F(ThreadMode, CloseFromAnotherThreadWaitsForARunningOpenThatFails)
{
    for (const bool input : {true, false}) {
        SCOPED_TRACE(input ? "input" : "output");
        virtualaudio::ClearFailures();
        TWaveAudioIO* dev = input ? static_cast<TWaveAudioIO*>(new TestIn(nullptr)) : new TestOut(nullptr);
        dev->SetAsync(true);
        dev->SetBufferLength(10);
        virtualaudio::FailCall(input ? "waveInOpen" : "waveOutOpen", MMSYSERR_NOTENABLED, 1, 1);  // the real open
        std::atomic<bool> closerStarted{false};
        std::atomic<int> outcome{0};  // 1: "Device is aleardy close"; 2: anything else
        std::atomic<bool> closedBeforeOpenEnded{false};
        std::thread closer;
        dev->OnError = [&](TObject*) {
            // Inside the open: the notifier is up and the open is still pending.
            closer = std::thread([&] {
                closerStarted = true;
                try {
                    dev->SetActive(false);
                    outcome = 2;
                } catch (const EWaveAudioInvalidOperation& e) {
                    outcome = e.Message() == "Device is aleardy close" ? 1 : 2;
                } catch (...) {
                    outcome = 2;
                }
            });
            while (!closerStarted) Sleep(1);
            Sleep(20);
            closedBeforeOpenEnded = outcome.load() != 0;
        };
        dev->SetActive(true);
        closer.join();
        EXPECT_FALSE(closedBeforeOpenEnded.load()) << "the close did not wait for the open";
        EXPECT_EQ(outcome.load(), 1);
        EXPECT_FALSE(dev->Active());
        dev->Free();
    }
    virtualaudio::ClearFailures();
}

}  // namespace
