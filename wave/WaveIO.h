// The base of the wave device components: notification window or thread, the device lock,
// the buffer headers, the events and the error path.
#pragma once

#include <atomic>
#include <bitset>
#include <string>
#include <vector>

#include "platform/core/Kernel.h"
#include "platform/core/Messages.h"
#include "platform/rtl/Component.h"
#include "platform/rtl/Thread.h"
#include "platform/winmm/WaveAudio.h"
#include "wave/WaveUtils.h"

// A set of TPCMFormat, one bit per value.
using TPCMFormats = std::bitset<Stereo16bit48000Hz + 1>;

class TWaveAudioIO;

// One per open in thread mode: the thread that receives the device's notifications.
class TWaveThread : public TThread {
public:
    explicit TWaveThread(TWaveAudioIO* ADevice);
    ~TWaveThread() override;

    TWaveAudioIO* const Device;

protected:
    void Execute() override;

private:
    // This thread's own handle and event: the device's fields may already name the next
    // open's thread when this one finishes.
    HANDLE FMyHandle = nullptr;
    HANDLE FMyQueueReady = nullptr;
};

class TWaveAudioIO : public TComponent {
    friend class TWaveThread;

public:
    explicit TWaveAudioIO(TComponent* Owner);

    // The seven events; each is called with the component as Sender, only when assigned.
    TWaveAudioEvent OnActivate;
    TWaveAudioEvent OnDeactivate;
    TWaveAudioEvent OnPaused;
    TWaveAudioEvent OnRestarted;
    TWaveAudioEvent OnError;
    TWaveAudioLevelEvent OnLevel;
    TWaveAudioFilterEvent OnFilter;

    // Properties.
    bool Active() { return GetActive(); }
    bool Paused() { return GetPaused(); }
    bool Async() const { return FAsync.load(); }
    void SetAsync(bool Value);
    WORD BufferLength() const { return FBufferLength.load(); }
    void SetBufferLength(WORD Value);
    WORD BufferCount() const { return FBufferCount.load(); }
    void SetBufferCount(WORD Value) { FBufferCount.store(Value); }
    MMRESULT LastResult() const { return FLastResult.load(); }
    std::string LastResultText();
    WORD PendingHeaders() const;
    DWORD BlockBytes() const;

    UINT DeviceNumber() const { return FDeviceNumber; }
    bool OpenPending() const { return FOpenPending.load(); }
    bool ClosePending() const { return FClosePending.load(); }
    UINT_PTR NotifyTarget() const { return FNotifyTarget.load(); }
    DWORD NotifyMode() const { return FNotifyMode.load(); }
    HANDLE NotifyThread() const { return FNotifyThread.load(); }
    HANDLE QueueReady() const { return FQueueReady.load(); }
    const WAVEFORMATEX& DeviceFormat() const { return FDeviceFormat; }
    // Every header allocated and not yet freed; guarded by the device lock.
    TList* Headers() const { return FHeaders; }

    // Device notification handlers (each runs with the lock held).
    virtual void WimOpen();
    virtual void WimClose();
    virtual void WimData(PWaveHdr Header);
    virtual void WomOpen();
    virtual void WomClose();
    virtual void WomDone(PWaveHdr Header);
    virtual DWORD DeviceCount() = 0;
    virtual bool GetActive();
    virtual void SetActive(bool Value);
    virtual bool GetPaused() = 0;
    virtual void SetPaused(bool Value);
    virtual std::string ProductName() = 0;
    virtual TPCMFormats SupportedFormats() = 0;
    virtual DWORD PositionMs() = 0;
    virtual void ResultText(MMRESULT Code, std::string& Text) = 0;
    virtual void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) = 0;
    virtual MMRESULT ProbeDevice(UINT DeviceID) = 0;
    virtual bool OpenDevice() = 0;
    virtual bool CloseDevice() = 0;
    virtual bool PauseDevice() = 0;
    virtual bool RestartDevice() = 0;
    virtual bool HasHandle() = 0;
    virtual void PrimeHeaders() = 0;
    virtual void FreeAllHeaders();
    virtual void HandleOpened();
    virtual void HandleClosed();
    virtual void FireActivate();
    virtual void FireDeactivate();
    virtual void FirePaused();
    virtual void FireRestarted();
    virtual void FireError();
    virtual void FireLevel(const void* Buffer, DWORD BufferSize);
    virtual void FireFilter(void* Buffer, DWORD BufferSize);
    virtual bool QueryFormat(PWaveFormatEx pWaveFormat) = 0;
    virtual bool QueryPCMFormat(TPCMFormat PCMFormat);
    // Last resort of the teardown for a device whose close never finished: reset, unprepare
    // every header and close, ignoring the results, and forget the handle. False when the
    // system kept the headers (the reset was refused), so that they must not be freed.
    virtual bool AbandonDevice() = 0;

    void Lock() { EnterCriticalSection(&FCriticalSection); }
    void Unlock() { LeaveCriticalSection(&FCriticalSection); }

    void StartNotifier();
    void StopNotifier();
    void PostToNotifier(UINT Msg, LPARAM LParam);
    bool DispatchDeviceMessage(UINT Msg, LPARAM LParam);
    void NotifierWndProc(TMessage& Message);
    bool CheckResult(MMRESULT Code);

    bool ResizeHeader(PWaveHdr& Header, DWORD Size, void* Buffer);
    void AwaitOpened();
    void AwaitClosed();
    DWORD TimeToMs(MMTIME& Time);

protected:
    // Switches the device off and waits for the close, on the whole object; a device whose
    // close never finishes is closed by force, and the notification thread has ended before
    // this returns. Nothing raises out of it: failures go to the exception box.
    void BeforeDestruction() override;
    ~TWaveAudioIO() override;

    // Issues the final close (waveInClose/waveOutClose through Close) once per open: a second
    // pull step or data message after the close was issued must not close the handle again.
    // A close the system refuses clears ClosePending, so that a later close starts afresh.
    bool IssueClose(MMRESULT Result);
    bool CloseIssued() const { return FCloseIssued.load(); }
    // True while the calling thread is inside this device's own open.
    bool OpeningOnThisThread() const;
    // Waits for every notification thread of this device that has not ended yet (except the
    // calling thread itself) and forgets it.
    void JoinNotifiers();

    std::atomic<bool> FAsync{false};
    UINT FDeviceNumber = WAVE_MAPPER;
    std::atomic<MMRESULT> FLastResult{0};
    std::atomic<WORD> FBufferLength{1000};
    std::atomic<WORD> FBufferCount{2};
    std::atomic<bool> FOpenPending{false};
    std::atomic<bool> FClosePending{false};
    std::atomic<UINT_PTR> FNotifyTarget{0};
    std::atomic<DWORD> FNotifyMode{0};
    TList* FHeaders = nullptr;
    std::atomic<HANDLE> FQueueReady{nullptr};
    std::atomic<HANDLE> FNotifyThread{nullptr};
    CRITICAL_SECTION FCriticalSection;
    WAVEFORMATEX FDeviceFormat{};

    std::atomic<bool> FCloseIssued{false};
    std::atomic<DWORD> FOpeningThread{0};

private:
    struct NotifierThread {
        HANDLE Join;  // a duplicate of the thread's handle, valid until we close it
        DWORD Id;
    };
    void ForceClose();
    CRITICAL_SECTION FThreadsLock;
    std::vector<NotifierThread> FThreads;  // under FThreadsLock
};
