// Kernel objects (events, threads, the process), handles, waits, critical sections and time.
#include "platform/core/Kernel.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/CoreState.h"

namespace plimo::core {

namespace {

// Models events, threads and the process as shared objects that handles, waits and thread records
// refer to through reference-counted pointers. One lock guards the handle table and the mutable
// object state. A change that can end a wait notifies one shared condition variable, after which
// every blocked wait rechecks its own condition. A thread runs from CreateThread through
// ThreadMain to EndThread, which drops its windows and queue before it signals the thread object.
// Functions whose names end in Locked expect the caller to hold the lock, which is not recursive,
// so code holding it must not call a function that takes it.
enum class Kind { Event, Thread, Process };

// Everything but Id and ThreadId is guarded by the core lock.
struct KObject {
    explicit KObject(Kind k) : kind(k) {}
    const Kind kind;
    // Cleared again by a wait that succeeds on an auto-reset event, so one SetEvent lets one
    // waiting call through.
    bool signalled = false;
    bool manualReset = true;  // threads and the process stay signalled once they are
    DWORD threadId = 0;
    DWORD suspendCount = 0;
    // Reads as STILL_ACTIVE until EndThread stores the real code.
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
};
using KRef = std::shared_ptr<KObject>;

// Handle values come from a counter and are never used twice, so a stale handle can only
// fail, never reach a newer object.
struct HandleTable {
    // After DuplicateHandle several entries can share one object. Closing a handle drops one
    // reference, and the object lives on while another handle, a wait or its own thread holds it.
    std::unordered_map<std::uintptr_t, KRef> entries;
    std::uintptr_t next = 0x100;
    // Kept outside entries, so the process record itself never adds to GetProcessHandleCount.
    KRef process = std::make_shared<KObject>(Kind::Process);
};

HandleTable& Table() {
    static HandleTable* t = new HandleTable;  // outlives threads still running at exit
    return *t;
}

// Real handles start at 0x100 and grow by 4 (0x100, 0x104, 0x108), so they stay multiples of 4 and
// cannot equal -1 or -2.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

std::atomic<DWORD> gNextThreadId{1};
int gBlockedWaits = 0;  // guarded by the core lock

DWORD NewThreadId() {
    DWORD id = gNextThreadId.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = gNextThreadId.fetch_add(1, std::memory_order_relaxed);  // 0 is never an id
    return id;
}

// The calling thread's record. Threads we did not start (the main thread, std::threads)
// get one on first use; it is signalled when the thread ends.
struct ThreadSelf {
    DWORD id = 0;
    KRef object;
    bool ended = false;
    ~ThreadSelf();
};
thread_local ThreadSelf tSelf;
thread_local DWORD tLastError = ERROR_SUCCESS;

// Runs at most once per thread. ThreadMain calls it with the routine's result, and the later call
// from the thread_local destructor, which would store 0, stops at the ended flag. A thread that
// never asked for its id has nothing to end.
void EndThread(ThreadSelf& self, DWORD exitCode) {
    if (self.ended || self.id == 0) return;
    self.ended = true;
    // Takes the core lock itself, so it must come before the lock below. Going first also means
    // that a waiter released by the signal finds the thread's queue and windows already gone.
    ThreadExiting(self.id);
    std::lock_guard<std::mutex> lk(Core().Mutex);
    if (self.object) {
        self.object->exitCode = exitCode;
        self.object->signalled = true;
    }
    Core().Changed.notify_all();
}

ThreadSelf::~ThreadSelf() { EndThread(*this, 0); }

DWORD SelfId() {
    if (tSelf.id == 0) tSelf.id = NewThreadId();
    return tSelf.id;
}

// Caller holds the core lock.
KRef SelfObjectLocked() {
    // Stored in the thread-local record, so later calls return the same object and a duplicated
    // handle is signalled when this thread ends. SelfId takes no lock and can be called here.
    if (!tSelf.object) {
        auto obj = std::make_shared<KObject>(Kind::Thread);
        obj->threadId = SelfId();
        tSelf.object = obj;
    }
    return tSelf.object;
}

// Caller holds the core lock. Pseudo handles mean the calling thread or the process.
KRef ResolveLocked(HANDLE h) {
    if (h == kCurrentThread) return SelfObjectLocked();
    if (h == kCurrentProcess) return Table().process;
    auto& e = Table().entries;
    auto it = e.find(reinterpret_cast<std::uintptr_t>(h));
    return it == e.end() ? nullptr : it->second;
}

HANDLE AddHandleLocked(KRef obj) {
    auto& t = Table();
    std::uintptr_t v = t.next;
    t.next += 4;
    t.entries.emplace(v, std::move(obj));
    return reinterpret_cast<HANDLE>(v);
}

bool ValidPriority(int p) {
    switch (p) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

}  // namespace

CoreState& Core() {
    static CoreState* s = new CoreState;  // outlives threads still running at exit
    return *s;
}

int BlockedWaits() {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    return gBlockedWaits;
}

// Checks the condition under the lock, sleeps on Changed and checks again after each wake, since a
// wake only says that something changed somewhere. Auto-reset events are consumed in the same
// locked step that decides success, so two waits cannot both take one signal. With bWaitAll
// success is WAIT_OBJECT_0, also when Extra took part.
DWORD WaitObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                  const std::function<bool()>* Extra) {
    if (nCount > MAXIMUM_WAIT_OBJECTS || (nCount > 0 && !lpHandles) || (nCount == 0 && !Extra)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
    std::vector<KRef> objs(nCount);
    std::unique_lock<std::mutex> lk(Core().Mutex);
    // The wait holds its objects: closing a handle meanwhile does not end or break it.
    for (DWORD i = 0; i < nCount; ++i) {
        objs[i] = ResolveLocked(lpHandles[i]);
        if (!objs[i]) {
            lk.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // State is tested before the deadline, so a timeout of 0 still makes one full check, and an
    // object signalled just as time runs out counts as success.
    for (;;) {
        if (!bWaitAll) {
            // The lowest index wins and only that event is reset. If objects 1 and 2 are both
            // signalled, the result is WAIT_OBJECT_0 + 1 and object 2 stays signalled for the next
            // wait. Extra is asked only when no object is signalled.
            for (DWORD i = 0; i < nCount; ++i) {
                if (objs[i]->signalled) {
                    if (!objs[i]->manualReset) objs[i]->signalled = false;
                    return WAIT_OBJECT_0 + i;
                }
            }
            if (Extra && (*Extra)()) return WAIT_OBJECT_0 + nCount;
        } else {
            // Nothing is reset until the whole set is ready. A wait for two auto-reset events with
            // one of them set leaves that one set, so another wait can still take it.
            bool all = true;
            for (auto& o : objs) all = all && o->signalled;
            if (all && (!Extra || (*Extra)())) {
                for (auto& o : objs)
                    if (!o->manualReset) o->signalled = false;
                return WAIT_OBJECT_0;
            }
        }
        if (dwMilliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
        // Raised with the lock held, and the wait gives up the lock only as it starts to block.
        // Whoever reads the count under the lock therefore sees waits that have already finished
        // their check. Waits in ThreadMain and GetMessage are not counted.
        ++gBlockedWaits;
        if (dwMilliseconds == INFINITE)
            Core().Changed.wait(lk);
        else
            Core().Changed.wait_until(lk, deadline);
        --gBlockedWaits;
    }
}

}  // namespace plimo::core

using namespace plimo::core;

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

HANDLE CreateEvent(void*, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    if (lpName && *lpName) {  // named events are not needed anywhere
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto obj = std::make_shared<KObject>(Kind::Event);
    obj->manualReset = bManualReset != FALSE;
    obj->signalled = bInitialState != FALSE;
    std::lock_guard<std::mutex> lk(Core().Mutex);
    return AddHandleLocked(std::move(obj));
}

// Setting an event that is already signalled changes nothing, so two SetEvent calls before a wait
// count as one. Clearing needs no notification because it cannot end a wait.
static BOOL SetEventState(HANDLE hEvent, bool state) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef obj = ResolveLocked(hEvent);
    if (!obj || obj->kind != Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->signalled = state;
    if (state) Core().Changed.notify_all();
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == kCurrentThread || hObject == kCurrentProcess) return TRUE;
    KRef released;  // dropped after the lock is let go
    // Declared after released and so destroyed before it, which unlocks the mutex before the
    // object can be freed.
    std::lock_guard<std::mutex> lk(Core().Mutex);
    auto& e = Table().entries;
    auto it = e.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == e.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    released = std::move(it->second);
    e.erase(it);
    return TRUE;
}

// Gives the same object a second handle value instead of copying it. Duplicating the pseudo thread
// handle yields a real handle that other threads can use for the caller. The access and
// inheritance arguments are ignored.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
    std::unique_lock<std::mutex> lk(Core().Mutex);
    KRef srcProc = ResolveLocked(hSourceProcessHandle);
    KRef dstProc = ResolveLocked(hTargetProcessHandle);
    KRef src = ResolveLocked(hSourceHandle);
    if (!srcProc || srcProc->kind != Kind::Process || !dstProc || dstProc->kind != Kind::Process || !src) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpTargetHandle && !(dwOptions & DUPLICATE_CLOSE_SOURCE)) {
        lk.unlock();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = AddHandleLocked(src);
    // CloseHandle takes the same non-recursive lock, so it has to be free by then. The new handle
    // already holds the object, which survives the closing of the source.
    lk.unlock();
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
    return TRUE;
}

BOOL GetProcessHandleCount(HANDLE hProcess, DWORD* pdwHandleCount) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef proc = ResolveLocked(hProcess);
    if (!proc || proc->kind != Kind::Process || !pdwHandleCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwHandleCount = static_cast<DWORD>(Table().entries.size());
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitObjects(1, &hHandle, FALSE, dwMilliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitObjects(nCount, lpHandles, bWaitAll, dwMilliseconds, nullptr);
}

namespace {

struct StartInfo {
    KRef object;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// First code on a new thread. It adopts the record made by CreateThread, so the id and object seen
// inside the thread match those the creator got.
void ThreadMain(StartInfo info) {
    tSelf.id = info.object->threadId;
    tSelf.object = info.object;
    {
        // A thread created suspended already exists but waits here until ResumeThread brings the
        // count to 0. Otherwise the condition holds at once and nothing blocks.
        std::unique_lock<std::mutex> lk(Core().Mutex);
        Core().Changed.wait(lk, [&] { return info.object->suspendCount == 0; });
    }
    DWORD code = info.routine(info.parameter);
    EndThread(tSelf, code);
}

}  // namespace

// The object and its handle exist before the thread starts, so the handle is usable at once. The
// thread is detached, and its end is seen through the object, not by joining. Stack size and
// attributes are ignored.
HANDLE CreateThread(void*, std::size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<KObject>(Kind::Thread);
    obj->threadId = NewThreadId();
    obj->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(Core().Mutex);
        h = AddHandleLocked(obj);
    }
    // Written before the thread can run: its body may read the same variable.
    if (lpThreadId) *lpThreadId = obj->threadId;
    try {
        std::thread(ThreadMain, StartInfo{obj, lpStartAddress, lpParameter}).detach();
    } catch (const std::system_error&) {
        // The handle was added before the start failed, so it is taken back here. The error is set
        // last so that it is the one the caller reads.
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return h;
}

DWORD ResumeThread(HANDLE hThread) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef obj = ResolveLocked(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    // Returns the count from before the call: 1 for a thread created suspended, 0 for one that was
    // already running, which is left as it is.
    DWORD previous = obj->suspendCount;
    if (previous > 0 && --obj->suspendCount == 0) Core().Changed.notify_all();
    return previous;
}

// The value is kept and reported back; the Linux scheduler is left alone, since raising a
// thread above normal needs privileges an ordinary user does not have.
BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef obj = ResolveLocked(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ValidPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    obj->priority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef obj = ResolveLocked(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return obj->priority;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
    std::lock_guard<std::mutex> lk(Core().Mutex);
    KRef obj = ResolveLocked(hThread);
    if (!obj || obj->kind != Kind::Thread || !lpExitCode) {
        // An unknown handle gives the handle error. A handle of another kind, or a null result
        // pointer, gives the parameter error.
        SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = obj->exitCode;
    return TRUE;
}

HANDLE GetCurrentThread() { return kCurrentThread; }
HANDLE GetCurrentProcess() { return kCurrentProcess; }
DWORD GetCurrentThreadId() { return SelfId(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// The mutex lives on the heap behind impl, so this must run before any enter and be paired with
// DeleteCriticalSection. Being recursive, it needs one leave for each successful enter or try by
// the same thread.
void InitializeCriticalSection(CRITICAL_SECTION* cs) { cs->impl = new std::recursive_mutex; }
void EnterCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(CRITICAL_SECTION* cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }
void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

DWORD GetTickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, so a count of 4294967301 ms comes back as 5. Subtracting two
    // readings as DWORD still gives the right span across one wrap.
    return static_cast<DWORD>(ms.count());
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
