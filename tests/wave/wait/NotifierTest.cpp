// A device's notification thread as the device layer runs it: made suspended, freeing itself,
// its queue awaited through WaitWithMessages, fed from a driver thread, stopped by a WM_QUIT
// that it posts itself, and awaited until it has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/rtl/Thread.h"
#include "wave/WaveWait.h"

namespace {

constexpr UINT kData = 0x3C0;
constexpr UINT kClose = 0x3BF;

struct Device {
    std::atomic<HANDLE> QueueReady{nullptr};
    std::atomic<HANDLE> NotifyThread{nullptr};
    std::atomic<DWORD> NotifyTarget{0};
    std::atomic<bool> ClosePending{false};
    CRITICAL_SECTION Lock;
    std::vector<LPARAM> handled;  // under Lock
    std::atomic<bool> threadDestroyed{false};

    Device() { InitializeCriticalSection(&Lock); }
    ~Device() { DeleteCriticalSection(&Lock); }

    void StopNotifier() {
        if (NotifyTarget == 0) return;
        if (NotifyThread.load() != nullptr)
            while (!PostThreadMessage(NotifyTarget, WM_QUIT, 0, 0)) Sleep(0);
        NotifyTarget = 0;
    }
    void Dispatch(UINT msg, LPARAM lParam) {
        EnterCriticalSection(&Lock);
        EnterCriticalSection(&Lock);  // handlers re-enter the device lock
        if (msg == kData) handled.push_back(lParam);
        if (msg == kClose) {
            ClosePending = false;
            StopNotifier();
        }
        LeaveCriticalSection(&Lock);
        LeaveCriticalSection(&Lock);
    }
};

class NotifierThread : public TThread {
public:
    explicit NotifierThread(Device& d) : TThread(true), FDevice(d) {
        FDevice.NotifyThread = Handle();
        FDevice.QueueReady = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        SetFreeOnTerminate(true);
        SetPriority(tpHigher);
        Resume();
    }
    ~NotifierThread() override {
        CloseHandle(FDevice.QueueReady);
        FDevice.QueueReady = nullptr;
        FDevice.threadDestroyed = true;
    }

protected:
    void Execute() override {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(FDevice.QueueReady);
        while (GetMessage(&m, nullptr, 0, 0)) FDevice.Dispatch(m.message, m.lParam);
        ResetEvent(FDevice.QueueReady);
        FDevice.NotifyThread = nullptr;
    }

private:
    Device& FDevice;
};

TEST(NotifierThreadTest, OpenFeedCloseCyclesLoseNothing) {
    constexpr int kCycles = 20;
    constexpr int kBuffers = 50;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Device device;
        auto* thread = new NotifierThread(device);
        HANDLE ended = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->Handle(), GetCurrentProcess(), &ended,
                                    SYNCHRONIZE, FALSE, 0));
        device.NotifyTarget = thread->ThreadID();
        ASSERT_EQ(WaitWithMessages(device.QueueReady, INFINITE), WAIT_OBJECT_0);

        // The driver posts from its own thread right after the open; no post may fail now.
        const DWORD target = device.NotifyTarget;
        std::atomic<int> failedPosts{0};
        std::thread driver([&] {
            for (int i = 0; i < kBuffers; ++i)
                if (!PostThreadMessage(target, kData, 0, i)) failedPosts.fetch_add(1);
            device.ClosePending = true;
            if (!PostThreadMessage(target, kClose, 0, 0)) failedPosts.fetch_add(1);
        });
        driver.join();
        EXPECT_EQ(failedPosts.load(), 0);

        // Await the close as the device layer does: on the thread's handle, read afresh.
        while (device.ClosePending) {
            HANDLE h = device.NotifyThread;
            if (!h) break;
            WaitWithMessages(h, INFINITE);
        }
        ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
        CloseHandle(ended);
        EXPECT_TRUE(device.threadDestroyed.load());
        EXPECT_EQ(device.QueueReady.load(), nullptr);
        EXPECT_EQ(device.NotifyThread.load(), nullptr);
        EXPECT_EQ(device.NotifyTarget.load(), 0u);
        EXPECT_FALSE(PostThreadMessage(target, kData, 0, 0)) << "its queue went with it";
        EnterCriticalSection(&device.Lock);
        ASSERT_EQ(device.handled.size(), static_cast<std::size_t>(kBuffers));
        for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(device.handled[i], i);
        LeaveCriticalSection(&device.Lock);
    }
}

// A failed open stops the notifier from the opening thread and returns at once; the device
// must then wait for the thread itself before it goes.
TEST(NotifierThreadTest, StopFromTheOpeningThreadThenWaitForTheThread) {
    Device device;
    auto* thread = new NotifierThread(device);
    HANDLE ended = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread->Handle(), GetCurrentProcess(), &ended, SYNCHRONIZE, FALSE, 0);
    device.NotifyTarget = thread->ThreadID();
    ASSERT_EQ(WaitWithMessages(device.QueueReady, INFINITE), WAIT_OBJECT_0);
    device.StopNotifier();
    EXPECT_EQ(WaitWithMessages(ended, INFINITE), WAIT_OBJECT_0);
    CloseHandle(ended);
    EXPECT_TRUE(device.threadDestroyed.load());
}

}  // namespace
