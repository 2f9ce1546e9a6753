#include "platform/rtl/Thread.h"

namespace {

constexpr int kPriorities[] = {
    THREAD_PRIORITY_IDLE,    THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,  THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
};

}  // namespace

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {
    FHandle = CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
    if (!FHandle)
        throw EThread(Format(SThreadCreateError, {SysErrorMessage(static_cast<int>(GetLastError()))}));
}

TThread::~TThread() {
    if (!FFinished.load() && GetCurrentThreadId() != FThreadID) {
        Terminate();
        if (FSuspended.load()) {
            // Never started: let it run to its end without calling Execute, and without
            // freeing the object that is being destroyed here.
            FFreeOnTerminate.store(false);
            FSkipExecute.store(true);
            Resume();
        }
        WaitFor();
    }
    CloseHandle(FHandle);
}

void TThread::AfterConstruction() {
    if (!FCreateSuspended && FSuspended.load()) Resume();
}

// Nothing touches the object after ResumeThread: a thread that frees itself may already be
// gone by the time the call returns.
void TThread::Resume() {
    if (!FSuspended.exchange(false)) return;
    ResumeThread(FHandle);
}

DWORD TThread::WaitFor() {
    WaitForSingleObject(FHandle, INFINITE);
    return FReturnValue;
}

TThreadPriority TThread::Priority() const {
    int p = GetThreadPriority(FHandle);
    for (int i = tpIdle; i <= tpTimeCritical; ++i)
        if (kPriorities[i] == p) return static_cast<TThreadPriority>(i);
    return tpNormal;
}

void TThread::SetPriority(TThreadPriority Value) { SetThreadPriority(FHandle, kPriorities[Value]); }

DWORD TThread::ThreadProc(LPVOID Parameter) {
    auto* thread = static_cast<TThread*>(Parameter);
    if (!thread->FSkipExecute.load()) {
        try {
            thread->Execute();
        } catch (...) {
            thread->FFatalException = std::current_exception();
        }
    }
    const bool freeIt = thread->FFreeOnTerminate.load();
    const DWORD result = thread->FReturnValue;
    thread->FFinished.store(true);
    // Once Finished is set, another thread may delete the object: nothing touches it after.
    if (freeIt) delete thread;
    return result;
}
