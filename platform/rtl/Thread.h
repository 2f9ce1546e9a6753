// The class library's thread class (TObject comes in through Classes.h).
#pragma once

#include <atomic>
#include <exception>

#include "platform/core/Kernel.h"
#include "platform/rtl/Classes.h"

PLIMO_EXCEPTION(EThread, Exception);
inline constexpr const char* SThreadCreateError = "Thread creation error: %s";

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The system thread exists, suspended, as soon as the constructor has run: Handle and
// ThreadID are valid from then on. An exception that leaves Execute is kept in
// FatalException instead of ending the process. With FreeOnTerminate the object deletes
// itself on its own thread right after Execute returns; its destructor closes the handle.
// Deleting a thread that still runs asks it to terminate and waits for it; that happens in
// this destructor, after a derived class's members are gone, so a derived class whose
// Execute uses them must stop the thread in its own destructor.
class TThread : public TObject {
public:
    // A C++ base constructor runs before the derived one, so the thread cannot start from
    // here: with CreateSuspended False, AfterConstruction (called by whoever constructed the
    // object) starts it; otherwise Resume or Start does.
    explicit TThread(bool CreateSuspended);
    ~TThread() override;

    void AfterConstruction();
    void Resume();
    void Start() { Resume(); }
    void Terminate() { FTerminated.store(true); }
    // Waits until Execute has returned; gives ReturnValue. Not for the thread itself, nor
    // for a thread that frees itself.
    DWORD WaitFor();

    bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
    void SetFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }
    TThreadPriority Priority() const;
    void SetPriority(TThreadPriority Value);
    bool Suspended() const { return FSuspended.load(); }
    bool Finished() const { return FFinished.load(); }
    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    std::exception_ptr FatalException() const { return FFatalException; }

protected:
    virtual void Execute() = 0;
    bool Terminated() const { return FTerminated.load(); }
    DWORD ReturnValue() const { return FReturnValue; }
    void SetReturnValue(DWORD Value) { FReturnValue = Value; }

private:
    static DWORD ThreadProc(LPVOID Parameter);

    HANDLE FHandle = nullptr;
    DWORD FThreadID = 0;
    bool FCreateSuspended;
    std::atomic<bool> FSuspended{true};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FFreeOnTerminate{false};
    std::atomic<bool> FSkipExecute{false};
    // Written by the thread, read by others only after waiting for it.
    DWORD FReturnValue = 0;
    std::exception_ptr FFatalException;
};
