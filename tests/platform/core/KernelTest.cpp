/*
 * Exercises the kernel-style calls for events, handles, waits, threads, critical sections and the
 * tick count through their public functions. Most tests create objects, drive them to a known
 * state, and probe that state with a zero-timeout wait, which reports at once without blocking.
 * Where a second thread takes part, events or joins fix the order of steps, and shared results are
 * read only after such a point. Handles are closed once no thread needs them, and one test
 * compares the process handle count before and after to catch a leak.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/core/CoreState.h"
#include "platform/core/Kernel.h"

namespace {

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. The count covers the whole process, so callers compare it with an earlier
// reading and not with a fixed number.
DWORD HandleCount() {
    DWORD n = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
    return n;
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    // Repeated waits succeed because a wait does not consume the signal of a manual-reset event.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Events, AutoResetReleasesOneWait) {
    // Auto-reset and initially signalled: the first wait takes the signal, so the second one times
    // out.
    HANDLE e = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Events, SetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread setter([e] {
        // The pause makes it likely that the main thread is already blocked. The test passes in
        // either order, since the event stays signalled once set.
        Sleep(5);
        SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    // The join comes before the close so that the setter has finished with the handle.
    setter.join();
    CloseHandle(e);
}

TEST(Handles, BadHandlesFailEveryCall) {
    HANDLE closed = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Three ways to be invalid: null, once valid but closed, and a value that no create call in
    // this test returned.
    for (HANDLE h : {HANDLE(nullptr), closed, reinterpret_cast<HANDLE>(0x12345)}) {
        // Cleared so that the check below cannot pass on an error left by an earlier call.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // A recognisable non-null value, so that an untouched target can be told from one
        // overwritten with null.
        HANDLE dup = reinterpret_cast<HANDLE>(0x77);
        EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0));
        EXPECT_EQ(dup, reinterpret_cast<HANDLE>(0x77)) << "a failed duplication leaves the target alone";
    }
}

TEST(Handles, ValuesAreNeverReused) {
    std::set<HANDLE> seen;
    HANDLE first = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    seen.insert(first);
    CloseHandle(first);
    for (int i = 0; i < 1000; ++i) {
        HANDLE h = CreateEvent(nullptr, TRUE, TRUE, nullptr);
        // insert reports false in second when the value is already in the set, which would mean a
        // handle value came back.
        EXPECT_TRUE(seen.insert(h).second);
        CloseHandle(h);
    }
    // After a thousand further creations the first value must still refer to nothing, not to a
    // newer event.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
}

TEST(Handles, DuplicateSharesTheObjectAndOutlivesTheOriginal) {
    // Taken before the first create, so that both handles show up as +2 and the final count must
    // return to this value.
    const DWORD before = HandleCount();
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, e);
    EXPECT_EQ(HandleCount(), before + 2);
    // Set through the original, which is then closed. The duplicate sees the signal only if both
    // handles name one event and that event lives until its last handle closes.
    SetEvent(e);
    CloseHandle(e);
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

    HANDLE moved = nullptr;
    // This flag closes the source handle as part of the call, so dup must not be closed again and
    // only moved is left to release.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &moved, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    CloseHandle(moved);
    EXPECT_EQ(HandleCount(), before);
}

TEST(PseudoHandles, HaveTheFixedValuesAndCloseAsNoOps) {
    // The cast through intptr_t sign-extends -1 to the full pointer width.
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)));
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    // Still usable: they are not handles of a table entry.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

// The thread pseudo handle means whichever thread uses it; its duplicate is a real handle
// of the thread that made it, signalled when that thread ends.
TEST(PseudoHandles, DuplicateOfCurrentThreadNamesTheDuplicatingThread) {
    // The worker writes workerHandle and workerId before it sets ready, and the main thread reads
    // them only after waiting for ready. That order is what makes these plain variables usable
    // across the threads.
    HANDLE workerHandle = nullptr;
    DWORD workerId = 0;
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &workerHandle, SYNCHRONIZE,
                        FALSE, 0);
        workerId = GetCurrentThreadId();
        SetEvent(ready);
        // Keeps the worker alive, so that the zero-timeout wait on its handle below has a running
        // thread to time out on.
        WaitForSingleObject(release, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(workerId, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(workerHandle, 0), WAIT_TIMEOUT);
    SetEvent(release);
    // The wait sees the thread's end through the duplicated handle. The std::thread must still be
    // joined, or its destructor would terminate the program.
    EXPECT_EQ(WaitForSingleObject(workerHandle, INFINITE), WAIT_OBJECT_0);
    worker.join();
    for (HANDLE h : {workerHandle, release, ready}) CloseHandle(h);

    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE,
                                FALSE, 0));
    EXPECT_NE(self, GetCurrentThread());
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(self));
}

TEST(Waits, MultipleObjectsAnyAndAll) {
    HANDLE e[3];
    for (auto& h : e) h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1) << "the lowest signalled index wins";
    // Waiting for all fails while e[0] is unset, even though the other two are signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
    // The count is past both the limit and the end of the array, so the failure has to come from
    // the count, before the handles are read.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, e, FALSE, 0), WAIT_FAILED);
    for (auto& h : e) CloseHandle(h);
}

TEST(Waits, FiniteTimeoutEndsWithTimeout) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    CloseHandle(e);
}

// Thread routine whose exit code is its parameter. A null parameter gives 0.
DWORD ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

TEST(Threads, CreatedSuspendedRunsOnlyAfterResume) {
    // Static because a thread routine must be a plain function pointer, and a lambda converts to
    // one only if it captures nothing. The reset on the next line keeps the test valid when it is
    // repeated in one process.
    static std::atomic<int> runs{0};
    runs = 0;
    auto body = [](LPVOID) -> DWORD {
        runs.fetch_add(1);
        return 42;
    };
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, body, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The 20 ms give a thread that wrongly started enough time to show itself in runs or by
    // ending.
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_EQ(runs.load(), 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count before the call: 1 for the thread created suspended,
    // and 0 further down, once it has ended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(ResumeThread(t), 0u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    CloseHandle(t);
}

TEST(Threads, IdentifiersAreUniqueAndKnownInsideTheThread) {
    // Static so that the captureless thread routine can reach it. The slot index travels as the
    // thread parameter.
    static std::atomic<DWORD> seenInside[8];
    std::set<DWORD> ids{GetCurrentThreadId()};
    HANDLE handles[8];
    for (int i = 0; i < 8; ++i) {
        auto body = [](LPVOID p) -> DWORD {
            seenInside[reinterpret_cast<std::uintptr_t>(p)] = GetCurrentThreadId();
            return 0;
        };
        DWORD id = 0;
        handles[i] = CreateThread(nullptr, 0, body, reinterpret_cast<LPVOID>(std::uintptr_t(i)), 0, &id);
        ASSERT_NE(handles[i], nullptr);
        EXPECT_TRUE(ids.insert(id).second);
        // Each thread ends before the next is created, while its handle stays open until the loop
        // is over. The identifiers must therefore differ from those of ended threads too, and the
        // slot is written by the time it is read.
        ASSERT_EQ(WaitForSingleObject(handles[i], INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(seenInside[i].load(), id);
    }
    for (HANDLE h : handles) CloseHandle(h);
}

// A thread that is not created suspended may look at the identifier variable at once.
TEST(Threads, IdentifierIsWrittenBeforeTheThreadRuns) {
    for (int i = 0; i < 20; ++i) {
        DWORD id = 0;
        auto body = [](LPVOID p) -> DWORD { return *static_cast<DWORD*>(p) == GetCurrentThreadId() ? 1 : 0; };
        // id is both the thread's parameter and the output of CreateThread, so the routine
        // compares the stored value with its own identifier and returns 1 on a match. Repeating
        // this gives a late write more chances to show.
        HANDLE t = CreateThread(nullptr, 0, body, &id, 0, &id);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 1u);
        CloseHandle(t);
    }
}

// A waiter holds the thread, not the handle: closing the handle while someone waits on it
// must not break the wait, which ends when the thread ends.
TEST(Threads, WaitOutlivesCloseOfTheHandleItWaitsOn) {
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    auto body = [](LPVOID p) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
        return 7;
    };
    HANDLE t = CreateThread(nullptr, 0, body, go, 0, nullptr);
    // Starts as a failure value, so the final check passes only if the waiter stored a successful
    // result.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(t, INFINITE); });
    while (plimo::core::BlockedWaits() < 2) Sleep(1);  // the thread on its event, the waiter on t
    // Reached only after both waits are blocked. An earlier close could leave the waiter looking
    // up a handle that is already gone, and it would get WAIT_FAILED.
    CloseHandle(t);
    SetEvent(go);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(go);
}

TEST(Threads, PriorityIsKeptAndInvalidValuesRejected) {
    // Suspended, so the thread cannot end while its priority is being changed.
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
    for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
        EXPECT_TRUE(SetThreadPriority(t, p));
        EXPECT_EQ(GetThreadPriority(t), p);
    }
    // Values just outside the accepted ones: 3 and -3 lie beyond highest and lowest, 14 and 16 on
    // either side of time critical.
    for (int p : {3, -3, 14, 16}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(t, p));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetThreadPriority(e, THREAD_PRIORITY_NORMAL)) << "an event is not a thread";
    // The thread has to run before it can end, and the wait that follows would hang without this.
    ResumeThread(t);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Threads, StartRoutineIsRequired) {
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CriticalSections, RecursiveForTheOwnerExclusiveForOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // The attempt is made on another thread, because the owner would succeed by recursion. If it
    // gets the section it leaves at once, since only the owning thread may release it.
    auto otherTry = [&] {
        BOOL got = FALSE;
        std::thread other([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        });
        other.join();
        return got;
    };
    EXPECT_FALSE(otherTry());
    // Two successful enters need two leaves, so this first one must not free the section.
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(otherTry()) << "still held once";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(otherTry());
    DeleteCriticalSection(&cs);
}

TEST(CriticalSections, ProtectAnUnguardedCounter) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;  // plain on purpose: the sanitizer build checks the lock orders it
    std::thread a([&] {
        for (int i = 0; i < 10000; ++i) {
            EnterCriticalSection(&cs);
            ++counter;
            LeaveCriticalSection(&cs);
        }
    });
    for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&cs);
        // The nested enter puts the increment at depth two. If the first leave released the
        // section, the other thread could overlap with the second one.
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    a.join();
    EXPECT_EQ(counter, 20000);
    DeleteCriticalSection(&cs);
}

TEST(Time, TickCountDoesNotRunBackwards) {
    DWORD a = GetTickCount();
    Sleep(2);
    Sleep(0);
    DWORD b = GetTickCount();
    // Unsigned subtraction survives the wrap of the counter: from 0xFFFFFFFF to 1 is 2. A step
    // back by one would give 0xFFFFFFFF, which is in the upper half and fails.
    EXPECT_LT(static_cast<DWORD>(b - a), 0x80000000u);
    EXPECT_NE(GetCurrentProcessId(), 0u);
}

}  // namespace
