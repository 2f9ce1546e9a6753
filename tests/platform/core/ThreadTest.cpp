#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/core/Messages.h"
#include "platform/rtl/Thread.h"

namespace {

class Recorder : public TThread {
public:
    explicit Recorder(bool suspended, HANDLE destroyed = nullptr) : TThread(suspended), FDestroyed(destroyed) {}
    ~Recorder() override {
        destroyedOnOwnThread = GetCurrentThreadId() == ThreadID();
        if (FDestroyed) SetEvent(FDestroyed);
    }
    std::atomic<int> runs{0};
    std::atomic<DWORD> ranOn{0};
    std::atomic<bool> raise{false};
    static inline std::atomic<bool> destroyedOnOwnThread{false};

protected:
    void Execute() override {
        ranOn = GetCurrentThreadId();
        runs.fetch_add(1);
        if (raise) throw std::runtime_error("body failed");
        SetReturnValue(99);
    }

private:
    HANDLE FDestroyed;
};

TEST(TThreadTest, HandleAndIdentifierExistBeforeTheThreadRuns) {
    Recorder t(true);
    EXPECT_NE(t.Handle(), nullptr);
    EXPECT_NE(t.ThreadID(), 0u);
    EXPECT_NE(t.ThreadID(), GetCurrentThreadId());
    EXPECT_TRUE(t.Suspended());
    EXPECT_EQ(WaitForSingleObject(t.Handle(), 10), WAIT_TIMEOUT);
    EXPECT_EQ(t.runs.load(), 0);
    t.Start();
    EXPECT_FALSE(t.Suspended());
    EXPECT_EQ(t.WaitFor(), 99u);
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.ranOn.load(), t.ThreadID());
}

TEST(TThreadTest, NotSuspendedStartsFromAfterConstruction) {
    Recorder t(false);
    t.AfterConstruction();
    EXPECT_EQ(t.WaitFor(), 99u);
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(TThreadTest, PriorityMapsToTheKernelValues) {
    Recorder t(true);
    EXPECT_EQ(t.Priority(), tpNormal);
    const std::pair<TThreadPriority, int> table[] = {
        {tpIdle, THREAD_PRIORITY_IDLE},       {tpLowest, THREAD_PRIORITY_LOWEST},
        {tpLower, THREAD_PRIORITY_BELOW_NORMAL}, {tpNormal, THREAD_PRIORITY_NORMAL},
        {tpHigher, THREAD_PRIORITY_ABOVE_NORMAL}, {tpHighest, THREAD_PRIORITY_HIGHEST},
        {tpTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
    };
    for (auto [tp, kernel] : table) {
        t.SetPriority(tp);
        EXPECT_EQ(GetThreadPriority(t.Handle()), kernel);
        EXPECT_EQ(t.Priority(), tp);
    }
    t.Start();
    t.WaitFor();  // the body must not outlive the derived object
}

// The object frees itself on its own thread once Execute is done, and its destructor
// closes the handle; the thread itself ends only after that.
TEST(TThreadTest, FreeOnTerminateDeletesOnItsOwnThreadAndClosesTheHandle) {
    HANDLE destroyed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Recorder::destroyedOnOwnThread = false;
    auto* t = new Recorder(true, destroyed);
    t->SetFreeOnTerminate(true);
    HANDLE handle = t->Handle();
    HANDLE watch = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &watch, SYNCHRONIZE, FALSE, 0));
    t->Start();
    EXPECT_EQ(WaitForSingleObject(watch, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(destroyed, 0), WAIT_OBJECT_0) << "destroyed before the thread ended";
    EXPECT_TRUE(Recorder::destroyedOnOwnThread.load());
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED) << "the destructor closed the handle";
    CloseHandle(watch);
    CloseHandle(destroyed);
}

TEST(TThreadTest, DestroyingARunningThreadTerminatesAndWaits) {
    static std::atomic<bool> running{false};
    static std::atomic<bool> stopped{false};
    // Its body touches nothing of the derived class, so the base destructor may stop it.
    struct Spinner : TThread {
        Spinner() : TThread(true) {}
        void Execute() override {
            running = true;
            while (!Terminated()) Sleep(1);
            stopped = true;
        }
    };
    auto* t = new Spinner;
    t->Start();
    while (!running) Sleep(1);
    delete t;  // would hang if it did not ask the body to stop
    EXPECT_TRUE(stopped.load());
}

TEST(TThreadTest, DestroyingAThreadThatNeverStartedSkipsItsBody) {
    static std::atomic<int> runs{0};
    static std::atomic<int> destructions{0};
    struct Counted : TThread {
        Counted() : TThread(true) {}
        ~Counted() override { destructions.fetch_add(1); }
        void Execute() override { runs.fetch_add(1); }
    };
    // Set to free itself, it still must not free itself a second time from its own thread.
    for (bool freeOnTerminate : {false, true}) {
        SCOPED_TRACE(freeOnTerminate);
        destructions = 0;
        auto* t = new Counted;
        t->SetFreeOnTerminate(freeOnTerminate);
        delete t;
        Sleep(20);  // time for a wrong second delete on the thread to happen
        EXPECT_EQ(destructions.load(), 1);
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(TThreadTest, ExceptionInTheBodyIsKeptNotFatal) {
    Recorder t(true);
    t.raise = true;
    t.Start();
    t.WaitFor();
    ASSERT_TRUE(t.FatalException());
    EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

}  // namespace
