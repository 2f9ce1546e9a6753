/*
 * Pins down how WaitWithMessages divides its attention between one handle and the calling thread's
 * message queue: which of them wins, what it returns, and which messages are dispatched, dropped
 * or left queued. Tests post to the fixture's window, run the wait on the same thread, then
 * compare the log kept by the window's handler with what is still in the queue. Posted messages
 * reach that handler only when this thread pumps, so the log shows what the wait itself
 * dispatched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"
#include "wave/WaveWait.h"

namespace {

// Counts the handles of the whole process, so two readings compare only if nothing else opens or
// closes one in between.
DWORD HandleCount() {
    DWORD n = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
    return n;
}

// A window on the test thread that records what reaches it, and an unsignalled event.
class WaitWithMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        MSG m;
        // Messages left on this thread by an earlier test would otherwise turn up in the log or in
        // Remaining.
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        window = AllocateHWnd([this](TMessage& m) {
            // Logged before the hook runs, so a message whose hook throws is recorded too.
            dispatched.push_back(m.Msg);
            if (onMessage) onMessage(m);
        });
        event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        DeallocateHWnd(window);
        CloseHandle(event);
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    void Post(UINT msg) { ASSERT_TRUE(PostMessage(window, msg, 0, 0)); }
    // Empties the queue without dispatching, so the log stays as the wait left it and a second
    // call finds nothing.
    std::vector<UINT> Remaining() {
        std::vector<UINT> got;
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) got.push_back(m.message);
        return got;
    }

    HWND window = nullptr;
    HANDLE event = nullptr;
    std::vector<UINT> dispatched;
    std::function<void(TMessage&)> onMessage;
};

TEST_F(WaitWithMessagesTest, SignalledHandleWinsOverWaitingMessages) {
    Post(WM_USER);
    SetEvent(event);
    EXPECT_EQ(WaitWithMessages(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(Remaining(), std::vector<UINT>{WM_USER});
}

TEST_F(WaitWithMessagesTest, BadHandlesFailAtOnceWithoutDispatching) {
    // The value of a closed handle can be given out again, so nothing that opens a handle belongs
    // between here and the waits.
    HANDLE closed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    for (HANDLE h : {HANDLE(nullptr), closed}) {
        Post(WM_USER);
        EXPECT_EQ(WaitWithMessages(h, INFINITE), WAIT_FAILED);
        EXPECT_TRUE(dispatched.empty());
        EXPECT_EQ(Remaining(), std::vector<UINT>{WM_USER});
    }
}

TEST_F(WaitWithMessagesTest, ZeroTimeoutPollsOnceOrDispatchesThenPollsAgain) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
    Post(WM_USER);
    Post(WM_USER + 1);
    EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER, WM_USER + 1}));
}

TEST_F(WaitWithMessagesTest, QuitIsConsumedAndEndsTheWaitLeavingTheRestQueued) {
    Post(WM_USER);
    // Posted to the thread, the quit keeps its place between the two messages; PostQuitMessage
    // would let WM_USER + 1 come out first.
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0));
    Post(WM_USER + 1);
    EXPECT_EQ(WaitWithMessages(event, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(dispatched, std::vector<UINT>{WM_USER});
    EXPECT_EQ(Remaining(), std::vector<UINT>{WM_USER + 1});
}

// Both bounds of both input ranges are thrown away; their neighbours are dispatched.
TEST_F(WaitWithMessagesTest, KeyboardAndMouseRangesAreDiscarded) {
    const UINT discarded[] = {0x0100, 0x0104, 0x0108, 0x0200, 0x0205, 0x020A};
    const UINT kept[] = {0x00FF, 0x0109, 0x01FF, 0x020B};
    for (UINT msg : discarded) Post(msg);
    for (UINT msg : kept) Post(msg);
    // Posted last, so its place at the end of the log shows that the whole queue was gone through
    // in order.
    Post(WM_USER);
    EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(dispatched, (std::vector<UINT>{0x00FF, 0x0109, 0x01FF, 0x020B, WM_USER}));
    EXPECT_TRUE(Remaining().empty());
}

TEST_F(WaitWithMessagesTest, InputAloneDoesNotWakeTheWait) {
    MSG m;
    // Marks what is already queued as seen, so only the two input messages are new when the wait
    // starts.
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    Post(WM_KEYDOWN);
    Post(WM_LBUTTONDOWN);
    EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(Remaining(), (std::vector<UINT>{WM_KEYDOWN, WM_LBUTTONDOWN})) << "never looked at";
}

TEST_F(WaitWithMessagesTest, TimerPaintAndHotKeyMessagesWakeIt) {
    for (UINT msg : {WM_TIMER, WM_PAINT, WM_HOTKEY}) {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        dispatched.clear();
        Post(msg);
        EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(dispatched, std::vector<UINT>{msg});
    }
}

// Every pass is woken by a message; without taking each pass's time off the limit the
// call would never end.
TEST_F(WaitWithMessagesTest, SteadyTrafficStillEndsWithTimeout) {
    std::atomic<bool> stop{false};
    HWND target = window;
    std::thread poster([&] {
        while (!stop) {
            PostMessage(target, WM_USER, 0, 0);
            Sleep(1);
        }
    });
    EXPECT_EQ(WaitWithMessages(event, 100), WAIT_TIMEOUT);
    stop = true;
    // The poster uses stop and target by reference, so it must end before they go out of scope.
    poster.join();
    EXPECT_FALSE(dispatched.empty());
}

TEST_F(WaitWithMessagesTest, HandleSignalledFromAnotherThreadWhileMessagesFlow) {
    HWND target = window;
    HANDLE e = event;
    std::thread other([target, e] {
        for (int i = 0; i < 20; ++i) {
            PostMessage(target, WM_USER, 0, 0);
            Sleep(1);
        }
        SetEvent(e);
    });
    EXPECT_EQ(WaitWithMessages(event, INFINITE), WAIT_OBJECT_0);
    other.join();
    // Messages may still be queued when the event is set, and the handle wins, so the log need not
    // hold all 20.
    EXPECT_FALSE(dispatched.empty());
}

TEST_F(WaitWithMessagesTest, ThreadHandleEndsTheWaitWhenTheThreadEnds) {
    auto body = [](LPVOID) -> DWORD {
        Sleep(5);
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    EXPECT_EQ(WaitWithMessages(t, INFINITE), WAIT_OBJECT_0);
    // An ended thread's handle stays signalled, so a zero timeout is enough; a closed handle would
    // give WAIT_FAILED.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "a real handle passed in is not closed";
    CloseHandle(t);
}

TEST_F(WaitWithMessagesTest, PseudoHandlesAreWaitedOnThroughADuplicateThatIsClosed) {
    const DWORD before = HandleCount();
    DWORD countInside = 0;
    onMessage = [&](TMessage&) { countInside = HandleCount(); };
    for (HANDLE pseudo : {GetCurrentThread(), GetCurrentProcess()}) {
        // Reset so that a pass whose handler never ran fails the count check instead of reusing
        // the last reading.
        countInside = 0;
        Post(WM_USER);
        EXPECT_EQ(WaitWithMessages(pseudo, 10), WAIT_TIMEOUT);
        EXPECT_EQ(countInside, before + 1) << "the duplicate exists during the wait";
        EXPECT_EQ(HandleCount(), before);
    }
    EXPECT_EQ(WaitWithMessages(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event)) << "a real handle stays open";
}

TEST_F(WaitWithMessagesTest, ExceptionFromAHandlerPassesThroughAfterCleanUp) {
    const DWORD before = HandleCount();
    onMessage = [](TMessage& m) {
        if (m.Msg == WM_USER) throw std::runtime_error("handler failed");
    };
    Post(WM_USER);
    Post(WM_USER + 1);
    // The current thread cannot end while it waits here, so with no time limit the exception is
    // the way out; the duplicate must be closed as it unwinds.
    EXPECT_THROW(WaitWithMessages(GetCurrentThread(), INFINITE), std::runtime_error);
    EXPECT_EQ(HandleCount(), before);
    EXPECT_EQ(Remaining(), std::vector<UINT>{WM_USER + 1});
}

}  // namespace
