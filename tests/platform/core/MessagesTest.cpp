/*
 * Tests per-thread message queues, the windows that receive from them, and waits that a queued
 * message can end. Messages are posted to a thread or a window, then taken with PeekMessage or
 * GetMessage, and DispatchMessage hands them to the window's method. A thread can be posted to
 * only once it has a queue, which its first peek gives it, so tests with worker threads use events
 * to hold posts until then. The fixture empties the main thread's queue around each test, because
 * that queue is shared by them all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"

namespace {

// As a filter, this value selects the messages that belong to no window.
const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Takes every queued message of the calling thread, without dispatching.
std::vector<UINT> Drain(HWND filter = nullptr) {
    // Zero for both range ends means no limit on the message number. The loop ends at the first
    // peek that finds nothing, so it does not block, and a pending WM_QUIT is taken like the rest.
    std::vector<UINT> got;
    MSG m;
    while (PeekMessage(&m, filter, 0, 0, PM_REMOVE)) got.push_back(m.message);
    return got;
}

// Each test starts with an empty queue on the main thread.
class Messages : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override {
        // Destroying the windows here also covers a test that an ASSERT ended early.
        for (HWND w : windows) DeallocateHWnd(w);
        Drain();
    }
    // Makes a window that appends what it receives to log, if one is given, and answers with the
    // message number plus one. WM_USER thus yields WM_USER + 1, which cannot be confused with the
    // 0 of an undelivered message. The log must outlive the last dispatch to the window.
    HWND Window(std::vector<TMessage>* log) {
        HWND w = AllocateHWnd([log](TMessage& m) {
            if (log) log->push_back(m);
            m.Result = static_cast<LRESULT>(m.Msg) + 1;
        });
        windows.push_back(w);
        return w;
    }
    std::vector<HWND> windows;
};

TEST_F(Messages, PostThreadMessageFailsUntilTheThreadAsksForMessages) {
    HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE hasQueue = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> id{0};
    std::vector<MSG> received;
    std::thread worker([&] {
        id = GetCurrentThreadId();
        SetEvent(started);
        // An event wait does not create a queue, so the first post from the main thread has to
        // fail while the worker is held here.
        WaitForSingleObject(go, INFINITE);
        MSG m;
        // Creates the queue without taking anything. hasQueue is set only afterwards, so the later
        // posts cannot come too early.
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(hasQueue);
        while (GetMessage(&m, nullptr, 0, 0) > 0) received.push_back(m);
        // GetMessage returns 0 for WM_QUIT, which ends the loop, but still fills in m.
        received.push_back(m);  // the quit
    });
    WaitForSingleObject(started, INFINITE);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 1, 2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetEvent(go);
    WaitForSingleObject(hasQueue, INFINITE);
    EXPECT_TRUE(PostThreadMessage(id, WM_USER, 1, 2));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 1, 3, -4));
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 5, 0));
    worker.join();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].message, WM_USER);
    EXPECT_EQ(received[0].hwnd, nullptr);
    EXPECT_EQ(received[0].wParam, 1u);
    EXPECT_EQ(received[0].lParam, 2);
    EXPECT_EQ(received[1].lParam, -4);
    EXPECT_EQ(received[2].message, WM_QUIT);
    EXPECT_EQ(received[2].wParam, 5u);
    // The queue went with the thread.
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    for (HANDLE h : {started, go, hasQueue}) CloseHandle(h);
}

TEST_F(Messages, EachThreadSeesOnlyItsOwnQueue) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    std::vector<UINT> workerSaw;
    std::atomic<DWORD> workerId{0};
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE posted = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        MSG wm;
        PeekMessage(&wm, nullptr, 0, 0, PM_NOREMOVE);
        workerId = GetCurrentThreadId();
        SetEvent(ready);
        WaitForSingleObject(posted, INFINITE);
        workerSaw = Drain();
    });
    WaitForSingleObject(ready, INFINITE);
    EXPECT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 10, 0, 0));
    EXPECT_TRUE(PostThreadMessage(workerId, WM_USER + 20, 0, 0));
    // Both posts are done before the worker drains, so a message that landed in the wrong queue
    // would show up in one of the two lists.
    SetEvent(posted);
    worker.join();
    EXPECT_EQ(workerSaw, std::vector<UINT>{WM_USER + 20});
    EXPECT_EQ(Drain(), std::vector<UINT>{WM_USER + 10});
    CloseHandle(ready);
    CloseHandle(posted);
}

TEST_F(Messages, PeekFiltersByWindowAndRangeInPostingOrder) {
    HWND a = Window(nullptr);
    HWND b = Window(nullptr);
    PostMessage(a, WM_USER + 1, 0, 0);
    PostMessage(b, WM_USER + 2, 0, 0);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 3, 0, 0);
    PostMessage(a, WM_USER + 4, 0, 0);
    PostMessage(nullptr, WM_USER + 5, 0, 0);  // no window: a thread message of the caller
    PostMessage(b, WM_TIMER, 0, 0);

    MSG m;
    // Skips the earlier message for a and leaves this one queued, which is why it is the only one
    // left for the last drain.
    ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 2u);
    EXPECT_EQ(m.hwnd, b);
    // The range filter reaches past five older messages to the timer message posted last.
    ASSERT_TRUE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(m.hwnd, b);
    EXPECT_EQ(Drain(a), (std::vector<UINT>{WM_USER + 1, WM_USER + 4}));
    EXPECT_EQ(Drain(kThreadOnly), (std::vector<UINT>{WM_USER + 3, WM_USER + 5}));
    EXPECT_EQ(Drain(), std::vector<UINT>{WM_USER + 2}) << "PM_NOREMOVE left it";
}

TEST_F(Messages, PostQuitMessageComesAfterEverythingElse) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    // Called before the WM_USER post and still delivered after it, because the quit is held back
    // until nothing else is queued.
    PostQuitMessage(3);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) << "taken once";
}

TEST_F(Messages, WmQuitPassesAnyRangeButNotAWindowFilter) {
    HWND w = Window(nullptr);
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    MSG m;
    // The quit was posted to the thread and has no window, so a filter on w hides it.
    EXPECT_FALSE(PeekMessage(&m, w, 0, 0, PM_NOREMOVE));
    // WM_QUIT lies outside this range and is returned all the same, so a loop that filters by
    // range can still end.
    EXPECT_TRUE(PeekMessage(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
}

TEST_F(Messages, GetMessageBlocksUntilAPostFromAnotherThread) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    HWND w = Window(nullptr);
    std::thread poster([w] {
        // The pause makes it likely that GetMessage is already blocked. If the post comes first,
        // the message is simply found in the queue.
        Sleep(5);
        PostMessage(w, WM_USER + 7, 8, 9);
    });
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    poster.join();
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.message, WM_USER + 7u);
    // The window's method adds one to WM_USER + 7.
    EXPECT_EQ(DispatchMessage(&m), static_cast<LRESULT>(WM_USER + 8));
}

TEST_F(Messages, GetMessageWithAForeignWindowFilterFails) {
    MSG m;
    // Besides TRUE and FALSE there is -1 for an error, so a loop has to test for a result above
    // zero or it would go on after a failure.
    EXPECT_EQ(GetMessage(&m, reinterpret_cast<HWND>(0x4321), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
}

TEST_F(Messages, DispatchReachesTheWindowMethodWithItsArguments) {
    std::vector<TMessage> log;
    HWND w = Window(&log);
    PostMessage(w, WM_USER + 3, 11, -12);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 4, 0, 0);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    // FALSE because this is not a key message, and there is nothing to translate.
    EXPECT_FALSE(TranslateMessage(&m));
    EXPECT_EQ(DispatchMessage(&m), static_cast<LRESULT>(WM_USER + 4));
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessage(&m), 0) << "a thread message has no window to go to";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Msg, WM_USER + 3u);
    EXPECT_EQ(log[0].WParam, 11u);
    EXPECT_EQ(log[0].LParam, -12);
    // SendMessage calls the method directly and returns its result without going through the
    // queue.
    EXPECT_EQ(SendMessage(w, WM_USER + 9, 0, 0), static_cast<LRESULT>(WM_USER + 10));
    EXPECT_EQ(DefWindowProc(w, WM_USER, 0, 0), 0);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(w, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
}

// The method owns state that dies with the window: destroying the window from inside it
// must leave the running method intact, and the window's queued messages must go.
TEST_F(Messages, WindowDestroyedInsideItsOwnHandler) {
    auto owned = std::make_shared<std::string>("still alive after the window went");
    std::weak_ptr<std::string> watch = owned;
    HWND self = nullptr;
    std::string seen;
    HWND other = Window(nullptr);
    // self is captured by reference because the handle is known only after AllocateHWnd returns.
    // owned is captured by copy, so the method holds its own reference to the string.
    self = AllocateHWnd([&self, &seen, owned](TMessage& m) {
        DeallocateHWnd(self);
        seen = *owned;  // reads captured state after the window is gone
        m.Result = 1;
    });
    // Leaves the window's method as the only owner of the string, so both the read inside the
    // handler and the later expiry check depend on how long that method is kept.
    owned.reset();
    PostMessage(self, WM_USER, 0, 0);
    // Still queued when the handler for the message before it destroys the window. It must vanish,
    // while the one for the other window stays.
    PostMessage(self, WM_USER + 1, 0, 0);
    PostMessage(other, WM_USER + 2, 0, 0);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessage(&m), 1);
    EXPECT_EQ(seen, "still alive after the window went");
    EXPECT_TRUE(watch.expired()) << "the method is released once it has returned";
    EXPECT_FALSE(IsWindow(self));
    EXPECT_EQ(Drain(), std::vector<UINT>{WM_USER + 2}) << "the destroyed window's messages were dropped";
    SetLastError(0);
    EXPECT_FALSE(PostMessage(self, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // A message taken before the window went is not delivered to anything.
    EXPECT_EQ(DispatchMessage(&m), 0);
}

TEST_F(Messages, WindowHandlesAreNeverReused) {
    std::set<HWND> seen;
    // Each window is destroyed before the next is made, so its handle value would be free for
    // reuse at once.
    for (int i = 0; i < 200; ++i) {
        HWND w = AllocateHWnd([](TMessage&) {});
        EXPECT_TRUE(IsWindow(w));
        EXPECT_TRUE(seen.insert(w).second);
        DeallocateHWnd(w);
    }
    EXPECT_FALSE(seen.count(nullptr));
}

TEST_F(Messages, WindowsGoWithTheirThread) {
    HWND w = nullptr;
    // The thread ends without destroying its window, so the cleanup has to come from the end of
    // the thread.
    std::thread owner([&] { w = AllocateHWnd([](TMessage&) {}); });
    owner.join();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
}

TEST_F(Messages, QueueHasALimit) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    // The last post in this loop fills the queue exactly to its limit and must still succeed. Only
    // the one after it is refused, and the drain shows that the refused message was not stored.
    for (std::size_t i = 0; i < POSTED_MESSAGE_LIMIT; ++i)
        ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER, i, 0));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(Drain().size(), POSTED_MESSAGE_LIMIT);
}

struct WakeCase {
    UINT message;
    DWORD mask;
    bool wakes;
};

// Takes the queue cleanup and Window from Messages and adds the table parameter.
class WakeMasks : public Messages, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeMasks, MessageClassAgainstMask) {
    const WakeCase c = GetParam();
    HWND w = Window(nullptr);
    MSG m;
    // Looks at the queue before the post, so that the message counts as new when the wait checks
    // it.
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    PostMessage(w, c.message, 0, 0);
    // With no handles the queue has index 0, so a wake is WAIT_OBJECT_0. The zero timeout turns a
    // message class outside the mask into WAIT_TIMEOUT.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, c.mask), c.wakes ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
        << std::hex << "message " << c.message << " mask " << c.mask;
}

// The rows probe the borders between classes: WM_MOUSELAST still counts as mouse input, while
// WM_MOUSELAST + 1 is an ordinary posted message. Timer, key and hotkey messages have bits of
// their own, so a mask without that bit does not wake for them even though they were posted.
INSTANTIATE_TEST_SUITE_P(
    Classes, WakeMasks,
    ::testing::Values(WakeCase{WM_USER, QS_POSTMESSAGE, true}, WakeCase{WM_USER, QS_ALLPOSTMESSAGE, true},
                      WakeCase{WM_USER, QS_INPUT | QS_TIMER, false}, WakeCase{WM_QUIT, QS_POSTMESSAGE, true},
                      WakeCase{WM_KEYDOWN, QS_KEY, true}, WakeCase{WM_KEYDOWN, QS_POSTMESSAGE, false},
                      WakeCase{WM_KEYLAST, QS_KEY, true}, WakeCase{WM_MOUSEMOVE, QS_MOUSEMOVE, true},
                      WakeCase{WM_MOUSEMOVE, QS_MOUSEBUTTON, false}, WakeCase{WM_LBUTTONDOWN, QS_MOUSEBUTTON, true},
                      WakeCase{WM_MOUSELAST, QS_MOUSE, true}, WakeCase{WM_MOUSELAST + 1, QS_POSTMESSAGE, true},
                      WakeCase{WM_TIMER, QS_TIMER, true}, WakeCase{WM_TIMER, QS_POSTMESSAGE, false},
                      WakeCase{WM_PAINT, QS_PAINT, true}, WakeCase{WM_HOTKEY, QS_HOTKEY, true},
                      WakeCase{WM_HOTKEY, QS_ALLINPUT & ~QS_HOTKEY, false}));

TEST_F(Messages, MsgWaitReportsOnlyMessagesNewSinceTheLastLook) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0)
        << "the wait itself is no look";
    // The filter matches nothing, but the peek still looks at the whole queue and marks the
    // WM_USER message as seen.
    ASSERT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT)
        << "seen by the peek, though still queued";
    // A new arrival wakes the wait again, and the drain then finds the old message as well.
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(Messages, MsgWaitDropsTheWakeOfADestroyedWindowsMessages) {
    HWND w = AllocateHWnd([](TMessage&) {});
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    PostMessage(w, WM_USER, 0, 0);
    // Takes the window's queued message with it. A wake flag kept beyond that would report a
    // message that no longer exists.
    DeallocateHWnd(w);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST_F(Messages, MsgWaitChecksObjectsBeforeTheQueue) {
    HANDLE e[2] = {CreateEvent(nullptr, TRUE, FALSE, nullptr), CreateEvent(nullptr, TRUE, TRUE, nullptr)};
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // A message is pending too, but the signalled event at index 1 is reported first.
    EXPECT_EQ(MsgWaitForMultipleObjects(2, e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    ResetEvent(e[1]);
    // With no event signalled, the queue answers with the index after the last handle, here 2.
    EXPECT_EQ(MsgWaitForMultipleObjects(2, e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
    HANDLE bad[1] = {nullptr};
    // An invalid handle fails the call even though a message is waiting.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    for (HANDLE h : e) CloseHandle(h);
}

// MsgWait gives the thread a queue, so a thread that only ever waits can still be posted to.
TEST_F(Messages, MsgWaitWakesOnAPostFromAnotherThread) {
    std::atomic<DWORD> id{0};
    std::atomic<DWORD> result{0};
    std::thread waiter([&] {
        id = GetCurrentThreadId();
        // The post below is retried until it succeeds, which needs the queue this call creates. If
        // the message arrives before the thread blocks, it is still new and ends the wait.
        result = MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_POSTMESSAGE);
    });
    while (id == 0 || !PostThreadMessage(id, WM_USER, 0, 0)) Sleep(0);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// The hook is a plain function without captured state, so what it records lives at namespace
// scope. The values are atomic because posts come from two threads.
std::atomic<int> gWakes{0};
std::atomic<DWORD> gWokenThread{0};
void CountWake(DWORD threadId) {
    gWokenThread = threadId;
    gWakes.fetch_add(1);
}

TEST_F(Messages, WakeHookRunsForEverySuccessfulPost) {
    HWND w = Window(nullptr);
    gWakes = 0;
    SetQueueWakeHook(CountWake);
    std::thread other([w] {
        PostMessage(w, WM_USER, 0, 0);
        PostThreadMessage(0xFFFFFFF0u, WM_USER, 0, 0);  // fails: no such thread, no wake
    });
    other.join();
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    PostQuitMessage(0);
    // Removed so that the next post is not counted and later tests do not run the hook.
    SetQueueWakeHook(nullptr);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // The three are the worker's post to the window, the thread post and the quit.
    EXPECT_EQ(gWakes.load(), 3);
    // The hook receives the thread that owns the queue, not the one that posts.
    EXPECT_EQ(gWokenThread.load(), GetCurrentThreadId());
}

}  // namespace
