// What the device component tests share: the virtual backend, message pumping, captured
// exception boxes, heap and handle accounting, and small concrete devices.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/rtl/ExceptionBox.h"
#include "platform/winmm/virtual/VirtualBackend.h"
#include "wave/WaveIn.h"
#include "wave/WaveOut.h"
#include "wave/WaveRedirector.h"

namespace devtest {

inline void Pump()
{
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
}

// Bounded: a condition that never comes fails the test instead of hanging it.
inline bool WaitUntil(const std::function<bool()>& Done, int Milliseconds = 10000)
{
    for (int i = 0; i < Milliseconds; ++i) {
        Pump();
        if (Done()) return true;
        Sleep(1);
    }
    return Done();
}

// A thread-safe event log.
class Log {
public:
    void Add(std::string s)
    {
        std::lock_guard<std::mutex> lk(m);
        items.push_back(std::move(s));
    }
    std::vector<std::string> Items()
    {
        std::lock_guard<std::mutex> lk(m);
        return items;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lk(m);
        items.clear();
    }
    int Count(const std::string& s)
    {
        std::lock_guard<std::mutex> lk(m);
        int n = 0;
        for (auto& i : items) n += (i == s);
        return n;
    }

private:
    std::mutex m;
    std::vector<std::string> items;
};

inline DWORD HandleCount()
{
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

// Every test starts on a fresh virtual backend, captures the exception boxes, and ends with
// every heap block and handle it made given back.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
        virtualaudio::Reset();
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        Pump();
        SetExceptionBoxHook([this](const TExceptionBoxInfo& Info) {
            std::lock_guard<std::mutex> lk(boxMutex);
            boxes.push_back(Info);
        });
        heapAtStart = HeapBlockCount();
        handlesAtStart = HandleCount();
    }
    void TearDown() override
    {
        Pump();
        SetExceptionBoxHook({});
        EXPECT_EQ(virtualaudio::OpenInputs(), 0);
        EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
        EXPECT_EQ(HeapBlockCount(), heapAtStart) << "a heap block was not freed";
        EXPECT_EQ(HandleCount(), handlesAtStart) << "a handle (event, thread) was left open";
        virtualaudio::Reset();
    }

public:
    std::vector<TExceptionBoxInfo> Boxes()
    {
        std::lock_guard<std::mutex> lk(boxMutex);
        return boxes;
    }
    std::size_t BoxCount() { return Boxes().size(); }

    std::mutex boxMutex;
    std::vector<TExceptionBoxInfo> boxes;
    std::size_t heapAtStart = 0;
    DWORD handlesAtStart = 0;
};

// An input that logs what it is handed and can keep or refuse blocks.
class TestIn : public TWaveAudioIn {
public:
    using TWaveAudioIn::TWaveAudioIn;
    std::function<void(void*, DWORD, bool&)> OnCaptured;
    std::atomic<int> captured{0};
    void BlockCaptured(void* Buffer, DWORD BufferSize, bool& FreeIt) override
    {
        ++captured;
        if (OnCaptured) OnCaptured(Buffer, BufferSize, FreeIt);
    }
    CRITICAL_SECTION* LockObject() { return &FCriticalSection; }
    void SetDeviceFormatForTest(const WAVEFORMATEX& f) { FDeviceFormat = f; }
};

// An output with a format of its own and a scripted pull source.
class TestOut : public TWaveAudioOut {
public:
    using TWaveAudioOut::TWaveAudioOut;
    TPCMFormat Format = Mono16bit8000Hz;
    bool NoFormat = false;
    bool NoPull = false;  // stays open playing only what PlayBlock gives
    void PrimeHeaders() override
    {
        if (!NoPull) TWaveAudioOut::PrimeHeaders();
    }
    std::function<DWORD(void*, DWORD, DWORD&)> Fill;
    std::function<DWORD(void*&, DWORD&, bool&)> Supply;
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override
    {
        if (NoFormat) return;
        FreeIt = true;
        pWaveFormat = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(pWaveFormat, Format);
    }
    DWORD FillBlock(void* Buffer, DWORD BufferSize, DWORD& NumLoops) override
    {
        return Fill ? Fill(Buffer, BufferSize, NumLoops) : 0;
    }
    DWORD SupplyBlock(void*& Buffer, DWORD& NumLoops, bool& FreeIt) override
    {
        return Supply ? Supply(Buffer, NumLoops, FreeIt) : 0;
    }
    CRITICAL_SECTION* LockObject() { return &FCriticalSection; }
};

// The virtual capture signal: every byte is its position since the open, modulo 256.
inline std::vector<BYTE> SignalBytes(std::size_t From, std::size_t Count)
{
    std::vector<BYTE> v(Count);
    for (std::size_t i = 0; i < Count; ++i) v[i] = static_cast<BYTE>((From + i) & 0xFF);
    return v;
}

// No thread holds the device's lock: asked from another thread, since the lock is recursive.
template <class Device>
bool LockIsFree(Device* Dev)
{
    bool locked = false;
    std::thread([&] {
        locked = TryEnterCriticalSection(Dev->LockObject()) != 0;
        if (locked) LeaveCriticalSection(Dev->LockObject());
    }).join();
    return locked;
}

// Raises when there is no OnError handler, else gives the result.
template <class F>
bool Outcome(bool Handler, F f)
{
    if (Handler) return f();
    EXPECT_THROW(f(), EWaveAudioSysError);
    return false;
}

inline int CallCount(const std::string& Name)
{
    int n = 0;
    for (auto& c : virtualaudio::Calls()) n += (c.name == Name);
    return n;
}

}  // namespace devtest
