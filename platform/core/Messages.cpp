// Per-thread message queues, hidden windows and their window procedures.
#include "platform/core/Messages.h"

#include <atomic>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/core/CoreState.h"

namespace plimo::core {

namespace {

// Gives threads a message queue on first need and binds each hidden window to the thread that
// created it. Posting appends to the owner's queue under the core lock, wakes blocked waits and
// then calls the wake hook with the lock released. The owner takes messages with PeekMessage or
// GetMessage, and DispatchMessage runs the window's method on that thread, also outside the lock.
// Each look at a queue marks its present contents as seen, and MsgWaitForMultipleObjects reacts
// only to what arrived later. When a thread ends, its windows and queue are removed together.
struct Posted {
    MSG msg;
    // Equal to the queue's current count while the message is still unseen. Posted at count 5, it
    // is fresh until the next look makes the count 6, even if that look leaves it queued.
    std::uint64_t look;  // the queue's look count when it was posted
};

// Guarded by the core lock.
struct Queue {
    std::deque<Posted> posted;
    std::uint64_t looks = 0;  // PeekMessage/GetMessage calls so far
    DWORD freshMask = 0;      // wake classes of messages posted since the last look
    // A flag and not a queued entry, so repeated PostQuitMessage calls merge into one quit
    // carrying the latest code, and the queue limit does not apply.
    bool quitPending = false;
    WPARAM quitCode = 0;
};

struct Window {
    DWORD threadId = 0;
    TWndMethod method;
};
using WindowRef = std::shared_ptr<Window>;

struct MessageState {
    // Each queue is held by pointer, so its address stays fixed when the map grows. GetMessage
    // keeps a reference to it across waits.
    std::unordered_map<DWORD, std::unique_ptr<Queue>> queues;
    std::unordered_map<std::uintptr_t, WindowRef> windows;
    std::uintptr_t nextWindow = 0x10000;  // never reused while the process runs
};

MessageState& State() {
    static MessageState* s = new MessageState;  // outlives threads still running at exit
    return *s;
}

std::atomic<QueueWakeHook> gWakeHook{nullptr};

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Sorts a message into the wake bits that MsgWaitForMultipleObjects tests. WM_MOUSEMOVE is picked
// out first, so the rest of the mouse range counts as buttons. Whatever fits no input class counts
// as a posted message.
DWORD WakeClass(UINT msg) {
    if (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) return QS_KEY;
    if (msg == WM_MOUSEMOVE) return QS_MOUSEMOVE;
    if (msg > WM_MOUSEMOVE && msg <= WM_MOUSELAST) return QS_MOUSEBUTTON;
    if (msg == WM_TIMER) return QS_TIMER;
    if (msg == WM_PAINT) return QS_PAINT;
    if (msg == WM_HOTKEY) return QS_HOTKEY;
    return QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

Queue* FindQueueLocked(DWORD threadId) {
    auto& q = State().queues;
    auto it = q.find(threadId);
    return it == q.end() ? nullptr : it->second.get();
}

// Creates the calling thread's queue on first use. Until then PostThreadMessage to this thread
// fails with ERROR_INVALID_THREAD_ID, so a thread should peek once before it tells others its id.
Queue& OwnQueueLocked() {
    DWORD id = GetCurrentThreadId();
    auto& slot = State().queues[id];
    if (!slot) slot = std::make_unique<Queue>();
    return *slot;
}

WindowRef FindWindowLocked(HWND h) {
    auto& w = State().windows;
    auto it = w.find(Key(h));
    return it == w.end() ? nullptr : it->second;
}

// Call it without the core lock, since the hook may call back into functions that take it.
void Wake(DWORD threadId) {
    if (QueueWakeHook hook = gWakeHook.load(std::memory_order_acquire)) hook(threadId);
}

// Caller holds the core lock.
BOOL PostLocked(Queue& q, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (q.posted.size() >= POSTED_MESSAGE_LIMIT) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    MSG m;
    m.hwnd = hWnd;
    m.message = Msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    // Stamped with the current look count, which lets RemoveWindowLocked work out later which wake
    // bits are still due.
    q.posted.push_back(Posted{m, q.looks});
    q.freshMask |= WakeClass(Msg);
    Core().Changed.notify_all();
    return TRUE;
}

// A null window filter accepts everything, the -1 filter accepts only messages without a window,
// and any other value must match exactly. A range of 0 to 0 means no range.
bool Matches(const MSG& m, HWND hWnd, UINT lo, UINT hi) {
    if (hWnd == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (hWnd != nullptr && m.hwnd != hWnd) {
        return false;
    }
    if (lo == 0 && hi == 0) return true;
    // WM_QUIT passes any message range, so a loop that filters by range can still be told to stop.
    // The window filter above still applies to it.
    return m.message == WM_QUIT || (m.message >= lo && m.message <= hi);
}

// Caller holds the core lock. Counts as a look at the whole queue.
bool TakeLocked(Queue& q, MSG* out, HWND hWnd, UINT lo, UINT hi, bool remove) {
    // Even a look that finds nothing, or that filters for something else, marks the whole queue as
    // seen. A message left behind then no longer ends a MsgWaitForMultipleObjects call, so callers
    // should drain the queue before they wait.
    ++q.looks;
    q.freshMask = 0;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (Matches(it->msg, hWnd, lo, hi)) {
            *out = it->msg;
            if (remove) q.posted.erase(it);
            return true;
        }
    }
    // PostQuitMessage's quit comes only once nothing else matches.
    if (q.quitPending && (hWnd == nullptr || hWnd == kThreadMessagesOnly)) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = q.quitCode;
        out->time = GetTickCount();
        // A peek without removal leaves the quit pending, so the next call reports it again.
        if (remove) q.quitPending = false;
        return true;
    }
    return false;
}

// A window filter naming no window of ours is an error for GetMessage.
bool ValidFilterLocked(HWND hWnd) { return hWnd == nullptr || hWnd == kThreadMessagesOnly || FindWindowLocked(hWnd); }

// Caller holds the core lock. Drops the window's queued messages and hands back the entry,
// which the caller lets go of after unlocking (its method may own objects with destructors
// that call back in here).
WindowRef RemoveWindowLocked(HWND hWnd) {
    auto& w = State().windows;
    auto it = w.find(Key(hWnd));
    if (it == w.end()) return nullptr;
    WindowRef win = std::move(it->second);
    w.erase(it);
    // Rebuilds the wake bits from the messages that remain, so that a wait is not ended by one
    // that has just been dropped. If a timer message for this window was the only fresh one, its
    // bit goes; if another window has a fresh one too, the bit stays.
    if (Queue* q = FindQueueLocked(win->threadId)) {
        DWORD fresh = 0;
        for (auto p = q->posted.begin(); p != q->posted.end();) {
            if (p->msg.hwnd == hWnd) {
                p = q->posted.erase(p);
            } else {
                if (p->look == q->looks) fresh |= WakeClass(p->msg.message);
                ++p;
            }
        }
        // A pending quit has no entry in posted, so the loop cannot find it and its bits are
        // carried over from the old mask.
        if (q->quitPending) fresh |= q->freshMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
        // Can only clear bits, never add them, so messages already seen do not become fresh again.
        q->freshMask &= fresh;
    }
    return win;
}

}  // namespace

void ThreadExiting(DWORD threadId) {
    // Windows and queue are moved out under the lock and destroyed after it is released, because a
    // window method may own objects whose destructors call back into this code.
    std::vector<WindowRef> windows;
    std::unique_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        auto& st = State();
        for (auto it = st.windows.begin(); it != st.windows.end();) {
            if (it->second->threadId == threadId) {
                windows.push_back(std::move(it->second));
                it = st.windows.erase(it);
            } else {
                ++it;
            }
        }
        auto q = st.queues.find(threadId);
        if (q != st.queues.end()) {
            queue = std::move(q->second);
            st.queues.erase(q);
        }
    }
}

}  // namespace plimo::core

using namespace plimo::core;

BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        Queue* q = FindQueueLocked(idThread);
        if (!q) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        if (!PostLocked(*q, nullptr, Msg, wParam, lParam)) return FALSE;
    }
    Wake(idThread);
    return TRUE;
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the caller's own queue, which must already exist.
    if (hWnd == nullptr) return PostThreadMessage(GetCurrentThreadId(), Msg, wParam, lParam);
    DWORD owner;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        WindowRef w = FindWindowLocked(hWnd);
        Queue* q = w ? FindQueueLocked(w->threadId) : nullptr;
        if (!q) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = w->threadId;
        if (!PostLocked(*q, hWnd, Msg, wParam, lParam)) return FALSE;
    }
    Wake(owner);
    return TRUE;
}

void PostQuitMessage(int nExitCode) {
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        Queue& q = OwnQueueLocked();
        q.quitPending = true;
        q.quitCode = static_cast<WPARAM>(nExitCode);
        // The quit is not a posted entry, so the wake bits are set by hand; a wait for posted
        // messages then ends for it as well.
        q.freshMask |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
        Core().Changed.notify_all();
    }
    Wake(GetCurrentThreadId());
}

BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lk(Core().Mutex);
    // Done before the filter check, so even a call that fails leaves the thread with a queue that
    // others can post to.
    Queue& q = OwnQueueLocked();
    if (!ValidFilterLocked(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TakeLocked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock<std::mutex> lk(Core().Mutex);
    Queue& q = OwnQueueLocked();  // stays put: only this thread's end removes it
    for (;;) {
        // Checked again after each wake, since the window may have been destroyed while this call
        // slept. The result is then -1, which a loop testing only for nonzero would take for a
        // message.
        if (!ValidFilterLocked(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        if (TakeLocked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        // Releases the lock while asleep. Changed is shared by all queues and objects, so many
        // wakes are for others and the loop just looks again.
        Core().Changed.wait(lk);
    }
}

// No keyboard layouts here: nothing is ever translated into characters.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* lpMsg) {
    if (!lpMsg || lpMsg->hwnd == nullptr) return 0;
    WindowRef w;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        w = FindWindowLocked(lpMsg->hwnd);
    }
    // A window destroyed since the message was taken gets nothing.
    if (!w || w->threadId != GetCurrentThreadId()) return 0;
    // w keeps the method alive even when the window is destroyed from inside it.
    TMessage m;
    m.Msg = lpMsg->message;
    m.WParam = lpMsg->wParam;
    m.LParam = lpMsg->lParam;
    if (w->method) w->method(m);
    return m.Result;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WindowRef w;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        w = FindWindowLocked(hWnd);
    }
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The method runs directly in the caller, bypassing the queue, and is therefore refused for
    // another thread's window.
    if (w->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    TMessage m;
    m.Msg = Msg;
    m.WParam = wParam;
    m.LParam = lParam;
    if (w->method) w->method(m);
    return m.Result;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask) {
    Queue* q = nullptr;
    // Evaluated by WaitObjects with the core lock held, which is why it may touch the queue
    // without locking. The queue is looked up once and the pointer reused. Without fWaitAll a
    // signalled handle is reported ahead of input; with it, all handles and fresh input are needed
    // together.
    std::function<bool()> input = [&] {
        if (!q) q = &OwnQueueLocked();
        return (q->freshMask & dwWakeMask) != 0;
    };
    return WaitObjects(nCount, pHandles, fWaitAll, dwMilliseconds, &input);
}

BOOL IsWindow(HWND hWnd) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    return FindWindowLocked(hWnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
    DWORD owner;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        WindowRef w = FindWindowLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner = w->threadId;
    }
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return owner;
}

HWND AllocateHWnd(TWndMethod Method) {
    auto w = std::make_shared<Window>();
    w->threadId = GetCurrentThreadId();
    w->method = std::move(Method);
    std::lock_guard<std::mutex> lk(Core().Mutex);
    // Makes sure that the owner has a queue, so another thread can post to the window as soon as
    // it gets the handle.
    OwnQueueLocked();
    auto& st = State();
    std::uintptr_t key = st.nextWindow;
    st.nextWindow += 2;
    st.windows.emplace(key, std::move(w));
    return reinterpret_cast<HWND>(key);
}

void DeallocateHWnd(HWND Wnd) {
    // Declared before the lock so that it is destroyed after it; the window's method is then
    // released unlocked. An unknown handle leaves it null and nothing happens.
    WindowRef gone;
    std::lock_guard<std::mutex> lk(Core().Mutex);
    gone = RemoveWindowLocked(Wnd);
}

// The release store pairs with the acquire load in Wake, so a thread that sees the new hook also
// sees what was written before it was installed. Null turns the hook off.
void SetQueueWakeHook(QueueWakeHook hook) { gWakeHook.store(hook, std::memory_order_release); }
