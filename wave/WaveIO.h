// The base of the wave device components: notification window or thread, the device lock,
// the buffer headers, the events, the error path, and the device path both directions take
// through a table of their own calls.
#pragma once

#include <atomic>
#include <bitset>
#include <cstring>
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

// The bit of dwFormats that stands for each format from 11025 Hz to 44100 Hz: format k + 5 for
// bit k; the four 8000 Hz formats are always there.
TPCMFormats FormatsFromCaps(DWORD dwFormats);

// Holds a critical section for the rest of a scope: it is left on every way out.
class TSectionLock {
public:
    explicit TSectionLock(CRITICAL_SECTION& Section) : FSection(Section) { EnterCriticalSection(&FSection); }
    ~TSectionLock() { LeaveCriticalSection(&FSection); }
    TSectionLock(const TSectionLock&) = delete;
    TSectionLock& operator=(const TSectionLock&) = delete;

private:
    CRITICAL_SECTION& FSection;
};

// What this system reads of either direction's capability record.
struct TWaveDeviceCaps {
    std::string ProductName;
    DWORD Formats = 0;
    DWORD Support = 0;  // the output's record only
};

// The calls of one direction's device (the input's waveIn*, the output's waveOut*) on an
// untyped handle, so that the steps both directions take are written once.
struct TWaveDeviceCalls {
    UINT (*Count)();
    MMRESULT (*Caps)(UINT_PTR DeviceID, TWaveDeviceCaps& Caps);
    MMRESULT (*ErrorText)(MMRESULT Code, LPSTR Text, UINT Size);
    // A null Handle asks only whether the format would open (WAVE_FORMAT_QUERY).
    MMRESULT (*Open)(void** Handle, UINT DeviceID, LPCWAVEFORMATEX Format, DWORD_PTR Callback, DWORD Flags);
    MMRESULT (*Reset)(void* Handle);
    MMRESULT (*Close)(void* Handle);
    MMRESULT (*Prepare)(void* Handle, PWaveHdr Header);
    MMRESULT (*Unprepare)(void* Handle, PWaveHdr Header);
    MMRESULT (*Queue)(void* Handle, PWaveHdr Header);  // waveInAddBuffer, waveOutWrite
    MMRESULT (*Start)(void* Handle);                   // waveInStart, waveOutRestart
    MMRESULT (*Stop)(void* Handle);                    // waveInStop, waveOutPause
    MMRESULT (*Position)(void* Handle, MMTIME& Time);
};

namespace wavecalls {

template <class H, auto F>
MMRESULT OnHandle(void* Handle)
{
    return F(static_cast<H>(Handle));
}

template <class H, auto F>
MMRESULT OnHeader(void* Handle, PWaveHdr Header)
{
    return F(static_cast<H>(Handle), Header, sizeof(WAVEHDR));
}

template <class H, auto F>
MMRESULT Open(void** Handle, UINT DeviceID, LPCWAVEFORMATEX Format, DWORD_PTR Callback, DWORD Flags)
{
    if (!Handle) return F(nullptr, DeviceID, Format, Callback, 0, Flags);
    H h = nullptr;
    const MMRESULT r = F(&h, DeviceID, Format, Callback, 0, Flags);
    *Handle = h;
    return r;
}

template <class Record, auto F>
MMRESULT Caps(UINT_PTR DeviceID, TWaveDeviceCaps& Caps)
{
    Record caps{};
    const MMRESULT r = F(DeviceID, &caps, sizeof caps);
    if (r != MMSYSERR_NOERROR) return r;
    Caps.ProductName.assign(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    Caps.Formats = caps.dwFormats;
    if constexpr (requires { caps.dwSupport; }) Caps.Support = caps.dwSupport;
    return r;
}

template <class H, auto F>
MMRESULT Position(void* Handle, MMTIME& Time)
{
    return F(static_cast<H>(Handle), &Time, sizeof Time);
}

}  // namespace wavecalls

// One direction's table, from its own calls in the order of the table.
template <class H, class CapsRecord, auto Count, auto GetCaps, auto ErrorText, auto Open, auto Reset, auto Close,
          auto Prepare, auto Unprepare, auto Queue, auto Start, auto Stop, auto Position>
constexpr TWaveDeviceCalls MakeWaveDeviceCalls()
{
    using namespace wavecalls;
    return {Count,
            &Caps<CapsRecord, GetCaps>,
            ErrorText,
            &wavecalls::Open<H, Open>,
            &OnHandle<H, Reset>,
            &OnHandle<H, Close>,
            &OnHeader<H, Prepare>,
            &OnHeader<H, Unprepare>,
            &OnHeader<H, Queue>,
            &OnHandle<H, Start>,
            &OnHandle<H, Stop>,
            &wavecalls::Position<H, Position>};
}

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
    // Calls: the direction's device calls; a table that outlives every component.
    TWaveAudioIO(TComponent* Owner, const TWaveDeviceCalls& Calls);

    // The device lock for the rest of a scope.
    class TLock : public TSectionLock {
    public:
        explicit TLock(const TWaveAudioIO& Device) : TSectionLock(Device.FCriticalSection) {}
    };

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
    virtual DWORD DeviceCount();
    virtual bool GetActive();
    virtual void SetActive(bool Value);
    virtual bool GetPaused();
    virtual void SetPaused(bool Value);
    virtual std::string ProductName();
    virtual TPCMFormats SupportedFormats();
    // The device's position, 0 when it has none.
    virtual DWORD PositionMs();
    virtual void ResultText(MMRESULT Code, std::string& Text);
    virtual void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) = 0;
    virtual MMRESULT ProbeDevice(UINT DeviceID);
    virtual bool OpenDevice();
    virtual bool CloseDevice();
    virtual bool PauseDevice();
    virtual bool RestartDevice();
    virtual bool HasHandle();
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
    virtual bool QueryFormat(PWaveFormatEx pWaveFormat);
    virtual bool QueryPCMFormat(TPCMFormat PCMFormat);
    // Last resort of the teardown for a device whose close never finished: reset, unprepare
    // every header and close, ignoring the results, and forget the handle. False when the
    // system kept the headers (the reset was refused), so that they must not be freed.
    virtual bool AbandonDevice();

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
    // Waits, at most LimitMs, until no close is pending any more: the buffers the reset
    // returned and the close notification have been handled, or the close was refused. The
    // window mode's notifications are handled here meanwhile; the thread mode's thread handles
    // them itself. Never waits from within one of this device's handlers, or on its thread,
    // since the close needs their return. True when no close is pending.
    bool AwaitPendingClose(DWORD LimitMs);
    // True while the calling thread is inside one of this device's notification handlers.
    bool HandlingOnThisThread() const { return FHandlingThread.load() == GetCurrentThreadId(); }
    // A bound for AwaitPendingClose: the device layer gives the sound server 5 s for a close,
    // and the handlers their moment after it.
    static constexpr DWORD kPendingCloseLimitMs = 6000;
    DWORD TimeToMs(MMTIME& Time);

protected:
    // Switches the device off and waits for the close, on the whole object; a device whose
    // close never finishes is closed by force, and the notification thread has ended before
    // this returns. Nothing raises out of it: failures go to the exception box.
    void BeforeDestruction() override;
    ~TWaveAudioIO() override;

    // Where the two directions truly differ; each direction gives its reason.
    // True: an open waits for a pending close before it refuses an active device; False: a
    // device whose close is pending is still active and is refused at once.
    virtual bool OpenWaitsForPendingClose() const = 0;
    // True: a format that gives no whole block (no byte rate) is refused like a bad format.
    virtual bool RefusesFormatWithoutBlocks() const = 0;
    // True: a failure raised by the reset or the close in CloseDevice is reported by a False
    // result; False: it reaches the caller.
    virtual bool AbsorbsCloseFailure() const = 0;
    // Called for each header between its prepare and its queueing.
    virtual void HeaderQueuing(PWaveHdr Header) = 0;

    // Prepares a header unless it comes prepared and queues it (waveInAddBuffer/waveOutWrite);
    // a header prepared here that does not reach the queue is unprepared again.
    bool QueueHeader(PWaveHdr Header);
    MMRESULT Unprepare(PWaveHdr Header) { return FCalls.Unprepare(FDeviceHandle.load(), Header); }
    // Frees a header in hand, unpreparing it first when it still is.
    void FreeHeader(PWaveHdr& Header);
    // The close of a data handler: issued once a pending close finds no header left.
    void CloseWhenDrained();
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
    mutable CRITICAL_SECTION FCriticalSection;
    WAVEFORMATEX FDeviceFormat{};

    std::atomic<bool> FCloseIssued{false};
    std::atomic<DWORD> FOpeningThread{0};
    // The thread running a notification handler (under the lock), 0 when none runs.
    std::atomic<DWORD> FHandlingThread{0};
    // The open device (an HWAVEIN or HWAVEOUT), set by the real open, cleared by the close
    // handler; and the paused state, which survives closing and opening.
    std::atomic<void*> FDeviceHandle{nullptr};
    std::atomic<bool> FPaused{false};

private:
    struct NotifierThread {
        HANDLE Join;  // a duplicate of the thread's handle, valid until we close it
        DWORD Id;
    };
    void ForceClose();
    bool SwitchPaused(bool Value);
    const TWaveDeviceCalls& FCalls;
    CRITICAL_SECTION FThreadsLock;
    std::vector<NotifierThread> FThreads;  // under FThreadsLock
};
