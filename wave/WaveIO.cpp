#include "wave/WaveIO.h"

#include <cstring>
#include <new>

#include "platform/rtl/ExceptionBox.h"
#include "platform/rtl/Finally.h"
#include "wave/WaveWait.h"

// TWaveThread -----------------------------------------------------------------------------------

TWaveThread::TWaveThread(TWaveAudioIO* ADevice) : TThread(true), Device(ADevice)
{
    FMyHandle = Handle();
    Device->FNotifyThread.store(FMyHandle);
    FMyQueueReady = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Device->FQueueReady.store(FMyQueueReady);
    // The object closes its own handle when it frees itself; the device joins through a
    // duplicate that stays valid until the device has seen the thread end.
    HANDLE join = nullptr;
    DuplicateHandle(GetCurrentProcess(), FMyHandle, GetCurrentProcess(), &join, 0, FALSE, DUPLICATE_SAME_ACCESS);
    {
        TSectionLock lock(Device->FThreadsLock);
        Device->FThreads.push_back({join, ThreadID()});
    }
    SetFreeOnTerminate(true);
    SetPriority(tpHigher);
    Resume();
}

TWaveThread::~TWaveThread()
{
    CloseHandle(FMyQueueReady);
    HANDLE mine = FMyQueueReady;
    Device->FQueueReady.compare_exchange_strong(mine, nullptr);
}

void TWaveThread::Execute()
{
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(FMyQueueReady);
    while (GetMessage(&msg, nullptr, 0, 0) > 0) Device->DispatchDeviceMessage(msg.message, msg.lParam);
    ResetEvent(FMyQueueReady);
    HANDLE mine = FMyHandle;
    Device->FNotifyThread.compare_exchange_strong(mine, nullptr);
}

// Construction and destruction ------------------------------------------------------------------

TPCMFormats FormatsFromCaps(DWORD dwFormats)
{
    TPCMFormats set;
    set.set(Mono8Bit8000Hz).set(Stereo8bit8000Hz).set(Mono16bit8000Hz).set(Stereo16bit8000Hz);
    for (int k = 0; k < 12; ++k)
        if (dwFormats & (1u << k)) set.set(static_cast<std::size_t>(k + 5));
    return set;
}

TWaveAudioIO::TWaveAudioIO(TComponent* Owner, const TWaveDeviceCalls& Calls) : TComponent(Owner), FCalls(Calls)
{
    InitializeCriticalSection(&FCriticalSection);
    InitializeCriticalSection(&FThreadsLock);
    FHeaders = new TList;
}

void TWaveAudioIO::BeforeDestruction()
{
    TComponent::BeforeDestruction();
    try {
        SetActive(false);
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    try {
        AwaitClosed();
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    try {
        ForceClose();
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    JoinNotifiers();
}

TWaveAudioIO::~TWaveAudioIO()
{
    // The teardown has freed every header; should one remain, it goes without anything
    // virtual being asked, since the derived parts are gone by now.
    for (int i = FHeaders->Count() - 1; i >= 0; --i) {
        PWaveHdr h = static_cast<PWaveHdr>(FHeaders->Items(i));
        if (h->dwUser == reinterpret_cast<DWORD_PTR>(this)) FreeMem(h->lpData);
        FreeMem(h);
    }
    delete FHeaders;
    for (auto& t : FThreads) CloseHandle(t.Join);
    DeleteCriticalSection(&FThreadsLock);
    DeleteCriticalSection(&FCriticalSection);
}

void TWaveAudioIO::ForceClose()
{
    if (!GetActive()) return;
    // No close notification will come: remove the notifier first, so that no handler runs any
    // more, then give the device up and free what it held.
    StopNotifier();
    JoinNotifiers();
    TLock lock(*this);
    {
        Finally notPending([this] { FClosePending.store(false); });
        bool released = true;
        if (HasHandle()) released = AbandonDevice();
        if (released)
            FreeAllHeaders();
        else
            FHeaders->Clear();  // the system still holds them: leaking beats writing into freed memory
    }
    FCloseIssued.store(false);
}

void TWaveAudioIO::JoinNotifiers()
{
    const DWORD me = GetCurrentThreadId();
    for (;;) {
        NotifierThread t{nullptr, 0};
        {
            TSectionLock lock(FThreadsLock);
            for (auto it = FThreads.begin(); it != FThreads.end(); ++it)
                if (it->Id != me) {
                    t = *it;
                    FThreads.erase(it);
                    break;
                }
        }
        if (!t.Join) return;
        // Only a component that is no longer active joins: a thread still in its loop is
        // told to leave it, one that has left it ends by itself.
        if (NotifyTarget() == t.Id && NotifyThread() != nullptr) StopNotifier();
        // A handler that pumped the thread's queue may have taken its quit message: ask again.
        while (WaitForSingleObject(t.Join, 100) == WAIT_TIMEOUT) PostThreadMessage(t.Id, WM_QUIT, 0, 0);
        CloseHandle(t.Join);
    }
}

bool TWaveAudioIO::OpeningOnThisThread() const
{
    return FOpenPending.load() && FOpeningThread.load() == GetCurrentThreadId();
}

// Properties ------------------------------------------------------------------------------------

void TWaveAudioIO::SetAsync(bool Value)
{
    if (GetActive()) return;
    FAsync.store(Value);
}

void TWaveAudioIO::SetBufferLength(WORD Value)
{
    FBufferLength.store(Value < 10 ? WORD{10} : Value);
}

std::string TWaveAudioIO::LastResultText()
{
    std::string text;
    ResultText(LastResult(), text);
    return text;
}

WORD TWaveAudioIO::PendingHeaders() const
{
    // The list is the lock's; another thread may be asking while a handler changes it.
    TLock lock(*this);
    return static_cast<WORD>(FHeaders->Count() & 0xFFFF);
}

DWORD TWaveAudioIO::BlockBytes() const
{
    return DurationToBufferSize(&FDeviceFormat, FBufferLength.load());
}

bool TWaveAudioIO::GetActive()
{
    return FNotifyTarget.load() != 0;
}

void TWaveAudioIO::SetActive(bool Value)
{
    if (Value == GetActive()) return;
    if (Value)
        OpenDevice();
    else
        CloseDevice();
}

void TWaveAudioIO::SetPaused(bool Value)
{
    if (Value == GetPaused()) return;
    if (Value)
        PauseDevice();
    else
        RestartDevice();
}

// The device path of both directions -------------------------------------------------------------

DWORD TWaveAudioIO::DeviceCount() { return FCalls.Count(); }
bool TWaveAudioIO::GetPaused() { return FPaused.load(); }
bool TWaveAudioIO::HasHandle() { return FDeviceHandle.load() != nullptr; }

std::string TWaveAudioIO::ProductName()
{
    TWaveDeviceCaps caps;
    return FCalls.Caps(FDeviceNumber, caps) == MMSYSERR_NOERROR ? caps.ProductName : "";
}

TPCMFormats TWaveAudioIO::SupportedFormats()
{
    TWaveDeviceCaps caps;
    if (FCalls.Caps(FDeviceNumber, caps) != MMSYSERR_NOERROR) return {};
    return FormatsFromCaps(caps.Formats);
}

MMRESULT TWaveAudioIO::ProbeDevice(UINT DeviceID)
{
    TWaveDeviceCaps caps;
    return FCalls.Caps(DeviceID, caps);
}

DWORD TWaveAudioIO::PositionMs()
{
    MMTIME time{};
    time.wType = TIME_MS;
    if (FCalls.Position(FDeviceHandle.load(), time) != MMSYSERR_NOERROR) return 0;
    return TimeToMs(time);
}

void TWaveAudioIO::ResultText(MMRESULT Code, std::string& Text)
{
    char buffer[MAXERRORLENGTH] = {};
    Text = FCalls.ErrorText(Code, buffer, MAXERRORLENGTH) == MMSYSERR_NOERROR ? std::string(buffer) : "";
}

bool TWaveAudioIO::QueryFormat(PWaveFormatEx pWaveFormat)
{
    return FCalls.Open(nullptr, FDeviceNumber, pWaveFormat, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
}

bool TWaveAudioIO::OpenDevice()
{
    if (FOpenPending.load()) return false;
    const bool waitFirst = OpenWaitsForPendingClose();
    if (waitFirst && FClosePending.load()) AwaitClosed();
    if (GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy open");
    if (!waitFirst && FClosePending.load()) AwaitClosed();
    TLock lock(*this);
    FOpenPending.store(true);
    FOpeningThread.store(GetCurrentThreadId());
    Finally notPending([this] { FOpenPending.store(false); });
    PWaveFormatEx pWaveFormat = nullptr;
    bool FreeIt = true;
    ObtainFormat(pWaveFormat, FreeIt);
    Finally freeFormat([&] {
        if (FreeIt && pWaveFormat) FreeMem(pWaveFormat);
    });
    bool accepted = CheckResult(FCalls.Open(nullptr, FDeviceNumber, pWaveFormat, 0, WAVE_FORMAT_QUERY));
    if (accepted && RefusesFormatWithoutBlocks()) {
        WAVEFORMATEX probe{};
        std::memcpy(&probe, pWaveFormat, 16);
        if (DurationToBufferSize(&probe, BufferLength()) == 0) accepted = CheckResult(WAVERR_BADFORMAT);
    }
    if (!accepted) return false;
    std::memcpy(&FDeviceFormat, pWaveFormat, 16);
    FDeviceFormat.cbSize = 0;
    StartNotifier();
    bool opened = false;
    try {
        void* h = nullptr;
        const MMRESULT r = FCalls.Open(&h, FDeviceNumber, pWaveFormat, FNotifyTarget.load(), FNotifyMode.load());
        if (r == MMSYSERR_NOERROR) {
            FDeviceHandle.store(h);
            FCloseIssued.store(false);
        }
        opened = CheckResult(r);
    } catch (...) {
        opened = false;
    }
    if (!opened) StopNotifier();
    return opened;
}

bool TWaveAudioIO::CloseDevice()
{
    if (FClosePending.load()) return false;
    if (FOpenPending.load()) {
        // Our own open further up this thread's stack would never end while we waited for it.
        if (OpeningOnThisThread()) return false;
        AwaitOpened();
    }
    if (!GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy close");
    TLock lock(*this);
    FClosePending.store(true);
    try {
        if (!CheckResult(FCalls.Reset(FDeviceHandle.load()))) {
            FClosePending.store(false);
            return false;
        }
        // With headers left, the data handler closes once the last one is back.
        if (PendingHeaders() != 0) return true;
        return IssueClose(FCalls.Close(FDeviceHandle.load()));
    } catch (...) {
        FClosePending.store(false);
        if (!AbsorbsCloseFailure()) throw;
        return false;
    }
}

bool TWaveAudioIO::PauseDevice()
{
    if (GetPaused()) return false;
    return SwitchPaused(true);
}

bool TWaveAudioIO::RestartDevice()
{
    if (!GetPaused()) return false;
    return SwitchPaused(false);
}

bool TWaveAudioIO::SwitchPaused(bool Value)
{
    // A closed device only keeps the state, for its next open.
    TLock lock(*this);
    void* h = FDeviceHandle.load();
    if (HasHandle() && !CheckResult(Value ? FCalls.Stop(h) : FCalls.Start(h))) return false;
    FPaused.store(Value);
    if (Value)
        FirePaused();
    else
        FireRestarted();
    return true;
}

bool TWaveAudioIO::QueueHeader(PWaveHdr Header)
{
    const bool wasPrepared = (Header->dwFlags & WHDR_PREPARED) != 0;
    void* h = FDeviceHandle.load();
    if (!wasPrepared && !CheckResult(FCalls.Prepare(h, Header))) return false;
    bool queued = false;
    Finally unprepare([&] {
        if (!wasPrepared && !queued) FCalls.Unprepare(h, Header);
    });
    HeaderQueuing(Header);
    queued = CheckResult(FCalls.Queue(h, Header));
    return queued;
}

void TWaveAudioIO::FreeHeader(PWaveHdr& Header)
{
    if (!Header) return;
    if (Header->dwFlags & WHDR_PREPARED) Unprepare(Header);
    ResizeHeader(Header, 0, nullptr);
}

void TWaveAudioIO::CloseWhenDrained()
{
    if (FClosePending.load() && PendingHeaders() == 0 && !FCloseIssued.load())
        IssueClose(FCalls.Close(FDeviceHandle.load()));
}

bool TWaveAudioIO::AbandonDevice()
{
    void* h = FDeviceHandle.load();
    const bool released = FCalls.Reset(h) == MMSYSERR_NOERROR;
    for (int i = 0; i < FHeaders->Count(); ++i) FCalls.Unprepare(h, static_cast<PWaveHdr>(FHeaders->Items(i)));
    FCalls.Close(h);
    FDeviceHandle.store(nullptr);
    return released;
}

// Default handlers ------------------------------------------------------------------------------

void TWaveAudioIO::WimOpen() { HandleOpened(); }
void TWaveAudioIO::WimClose() { HandleClosed(); }
void TWaveAudioIO::WimData(PWaveHdr) {}
void TWaveAudioIO::WomOpen() { HandleOpened(); }
void TWaveAudioIO::WomClose() { HandleClosed(); }
void TWaveAudioIO::WomDone(PWaveHdr) {}

void TWaveAudioIO::HandleOpened()
{
    FOpenPending.store(false);
    PrimeHeaders();
    FireActivate();
}

void TWaveAudioIO::HandleClosed()
{
    FireLevel(nullptr, 0);
    FClosePending.store(false);
    FCloseIssued.store(false);
    StopNotifier();
    FreeAllHeaders();
    FireDeactivate();
}

// Events ----------------------------------------------------------------------------------------

void TWaveAudioIO::FireActivate()
{
    if (OnActivate) OnActivate(this);
}

void TWaveAudioIO::FireDeactivate()
{
    if (OnDeactivate && !IsDestroying()) OnDeactivate(this);
}

void TWaveAudioIO::FirePaused()
{
    if (OnPaused) OnPaused(this);
}

void TWaveAudioIO::FireRestarted()
{
    if (OnRestarted) OnRestarted(this);
}

void TWaveAudioIO::FireError()
{
    if (OnError) {
        OnError(this);
        return;
    }
    throw EWaveAudioSysError(LastResultText());
}

void TWaveAudioIO::FireLevel(const void* Buffer, DWORD BufferSize)
{
    if (!OnLevel || IsDestroying() || FDeviceFormat.wFormatTag != WAVE_FORMAT_PCM) return;
    OnLevel(this, MeasurePeakPercent(Buffer, BufferSize, &FDeviceFormat));
}

void TWaveAudioIO::FireFilter(void* Buffer, DWORD BufferSize)
{
    if (OnFilter && !IsDestroying()) OnFilter(this, Buffer, BufferSize);
}

bool TWaveAudioIO::CheckResult(MMRESULT Code)
{
    FLastResult.store(Code);
    if (Code == MMSYSERR_NOERROR) return true;
    FireError();
    return false;
}

bool TWaveAudioIO::IssueClose(MMRESULT Result)
{
    bool ok = false;
    try {
        ok = CheckResult(Result);
    } catch (...) {
        FClosePending.store(false);
        throw;
    }
    if (ok)
        FCloseIssued.store(true);
    else
        FClosePending.store(false);
    return ok;
}

bool TWaveAudioIO::QueryPCMFormat(TPCMFormat PCMFormat)
{
    // nonePCM describes no format at all; an unfilled record must never reach the system.
    if (PCMFormat == nonePCM || PCMFormat > Stereo16bit48000Hz) return false;
    WAVEFORMATEX format{};
    FillPCMFormat(&format, PCMFormat);
    return QueryFormat(&format);
}

// Notifier --------------------------------------------------------------------------------------

void TWaveAudioIO::StartNotifier()
{
    if (FAsync.load()) {
        // A previous open's thread may still be running its last steps on our fields.
        JoinNotifiers();
        FNotifyMode.store(CALLBACK_THREAD);
        new TWaveThread(this);
        DWORD id = 0;
        // Reopened from a handler on the previous notification thread: pumping here would
        // take the quit message that thread is to leave its loop with.
        bool onOwnNotifier = false;
        {
            TSectionLock lock(FThreadsLock);
            if (!FThreads.empty()) id = FThreads.back().Id;
            for (auto& t : FThreads) onOwnNotifier |= (t.Id == GetCurrentThreadId());
        }
        FNotifyTarget.store(id);
        if (onOwnNotifier)
            WaitForSingleObject(FQueueReady.load(), INFINITE);
        else
            WaitWithMessages(FQueueReady.load(), INFINITE);
    } else {
        FNotifyMode.store(CALLBACK_WINDOW);
        HWND wnd = AllocateHWnd([this](TMessage& Message) { NotifierWndProc(Message); });
        FNotifyTarget.store(reinterpret_cast<UINT_PTR>(wnd));
    }
}

void TWaveAudioIO::StopNotifier()
{
    const UINT_PTR target = FNotifyTarget.load();
    if (target == 0) return;
    if (FNotifyMode.load() == CALLBACK_THREAD) {
        // A thread that left its loop by itself has nothing to be told; its identifier is
        // never a window.
        while (FNotifyThread.load() != nullptr &&
               !PostThreadMessage(static_cast<DWORD>(target), WM_QUIT, 0, 0))
            Sleep(0);
    } else {
        DeallocateHWnd(reinterpret_cast<HWND>(target));
    }
    FNotifyTarget.store(0);
}

void TWaveAudioIO::PostToNotifier(UINT Msg, LPARAM LParam)
{
    const UINT_PTR target = FNotifyTarget.load();
    if (target == 0) return;
    if (FNotifyMode.load() == CALLBACK_THREAD) {
        while (FNotifyThread.load() != nullptr && !PostThreadMessage(static_cast<DWORD>(target), Msg, 0, LParam))
            Sleep(0);
    } else {
        PostMessage(reinterpret_cast<HWND>(target), Msg, 0, LParam);
    }
}

bool TWaveAudioIO::DispatchDeviceMessage(UINT Msg, LPARAM LParam)
{
    switch (Msg) {
    case MM_WOM_OPEN:
    case MM_WOM_CLOSE:
    case MM_WOM_DONE:
    case MM_WIM_OPEN:
    case MM_WIM_CLOSE:
    case MM_WIM_DATA:
        break;
    default:
        return false;
    }
    PWaveHdr header = reinterpret_cast<PWaveHdr>(LParam);
    std::exception_ptr failure;
    {
        TLock lock(*this);
        try {
            switch (Msg) {
            case MM_WOM_OPEN: WomOpen(); break;
            case MM_WOM_CLOSE: WomClose(); break;
            case MM_WOM_DONE: WomDone(header); break;
            case MM_WIM_OPEN: WimOpen(); break;
            case MM_WIM_CLOSE: WimClose(); break;
            case MM_WIM_DATA: WimData(header); break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) ShowExceptionBox(failure);
    return true;
}

void TWaveAudioIO::NotifierWndProc(TMessage& Message)
{
    if (DispatchDeviceMessage(Message.Msg, Message.LParam))
        Message.Result = 0;
    else
        Message.Result =
            DefWindowProc(reinterpret_cast<HWND>(FNotifyTarget.load()), Message.Msg, Message.WParam, Message.LParam);
}

// Headers ---------------------------------------------------------------------------------------

void TWaveAudioIO::FreeAllHeaders()
{
    for (int i = FHeaders->Count() - 1; i >= 0; --i) {
        PWaveHdr h = static_cast<PWaveHdr>(FHeaders->Items(i));
        FHeaders->Delete(i);
        // Already out of the list: ResizeHeader's removal finds nothing and frees the rest.
        ResizeHeader(h, 0, nullptr);
    }
}

bool TWaveAudioIO::ResizeHeader(PWaveHdr& Header, DWORD Size, void* Buffer)
{
    const DWORD_PTR self = reinterpret_cast<DWORD_PTR>(this);
    if (Size == 0) {
        if (!Header) return true;
        FHeaders->Remove(Header);
        if (Header->dwUser == self) FreeMem(Header->lpData);
        FreeMem(Header);
        Header = nullptr;
        return true;
    }
    if (!Header) {
        PWaveHdr h = nullptr;
        try {
            h = static_cast<PWaveHdr>(GetMem(sizeof(WAVEHDR)));
            std::memset(h, 0, sizeof(WAVEHDR));
            FHeaders->Add(h);
        } catch (const std::bad_alloc&) {
            FreeMem(h);
            h = nullptr;
        } catch (const EOutOfMemory&) {
            FreeMem(h);
            h = nullptr;
        }
        if (!h) {
            Header = nullptr;
            CheckResult(MMSYSERR_NOMEM);
            return false;
        }
        Header = h;
    }
    if (Header->dwUser != self) {
        Header->lpData = nullptr;
        Header->dwBufferLength = 0;
    }
    void* block;
    if (!Buffer) {
        block = Header->lpData;
        if (Header->dwBufferLength != Size) {
            bool failed = false;
            try {
                ReallocMem(block, Size);
            } catch (const std::bad_alloc&) {
                failed = true;
            } catch (const EOutOfMemory&) {
                failed = true;
            }
            if (failed) {
                ResizeHeader(Header, 0, nullptr);
                CheckResult(MMSYSERR_NOMEM);
                return false;
            }
        }
    } else {
        if (Header->dwUser == self) FreeMem(Header->lpData);
        block = Buffer;
    }
    std::memset(Header, 0, sizeof(WAVEHDR));
    if (!Buffer) Header->dwUser = self;
    Header->lpData = static_cast<LPSTR>(block);
    Header->dwBufferLength = Size;
    return true;
}

// Waits -----------------------------------------------------------------------------------------

namespace {

// Takes one message of the notification window, or sleeps until something is posted.
// False after a WM_QUIT.
bool PumpNotifierWindow(HWND Wnd)
{
    MSG msg;
    if (PeekMessage(&msg, Wnd, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    } else {
        // The flags may also change on another thread, so the sleep is short.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

}  // namespace

void TWaveAudioIO::AwaitOpened()
{
    if (FNotifyTarget.load() == 0) return;
    if (FNotifyMode.load() == CALLBACK_THREAD) {
        // The target is a thread identifier, never a window, even once the thread has gone.
        // The open runs on another thread; the calling thread's messages keep flowing.
        // Not a wait on QueueReady: a thread that leaves its loop after a failed open resets
        // and closes that event while the flag may still read True, and a wait on it would
        // then never end; once set it would also spin the processor. A short poll does neither.
        HANDLE idle = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        while (FOpenPending.load()) WaitWithMessages(idle, 1);
        CloseHandle(idle);
        return;
    }
    while (FOpenPending.load()) {
        const UINT_PTR target = FNotifyTarget.load();
        if (target == 0) return;
        if (!PumpNotifierWindow(reinterpret_cast<HWND>(target))) return;
    }
}

void TWaveAudioIO::AwaitClosed()
{
    if (FNotifyTarget.load() == 0) return;
    if (FNotifyMode.load() == CALLBACK_THREAD) {
        if (FNotifyThread.load() == nullptr) return;  // left its loop: nothing will close
        const DWORD me = GetCurrentThreadId();
        while (FClosePending.load()) {
            HANDLE h = nullptr;
            {
                TSectionLock lock(FThreadsLock);
                if (!FThreads.empty() && FThreads.back().Id != me)
                    DuplicateHandle(GetCurrentProcess(), FThreads.back().Join, GetCurrentProcess(), &h, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS);
            }
            if (!h) return;
            WaitWithMessages(h, INFINITE);
            CloseHandle(h);
            // Once the thread has ended nothing is left to handle a close notification, so a
            // close still pending then will never finish here.
            return;
        }
        return;
    }
    // Waits only while a close was really issued: a refused close clears ClosePending.
    while (FClosePending.load()) {
        const UINT_PTR target = FNotifyTarget.load();
        if (target == 0) return;
        if (!PumpNotifierWindow(reinterpret_cast<HWND>(target))) return;
    }
}

DWORD TWaveAudioIO::TimeToMs(MMTIME& Time)
{
    switch (Time.wType) {
    case TIME_MS:
        return Time.u.ms;
    case TIME_SAMPLES:
        if (FDeviceFormat.nSamplesPerSec == 0) return 0;
        return static_cast<DWORD>(MulDiv(1000, static_cast<int>(Time.u.sample),
                                         static_cast<int>(FDeviceFormat.nSamplesPerSec)));
    case TIME_BYTES:
        if (FDeviceFormat.nAvgBytesPerSec == 0) return 0;
        return static_cast<DWORD>(
            MulDiv(1000, static_cast<int>(Time.u.cb), static_cast<int>(FDeviceFormat.nAvgBytesPerSec)));
    case TIME_SMPTE:
        return (DWORD{Time.u.smpte.hour} * 3600 + DWORD{Time.u.smpte.min} * 60 + DWORD{Time.u.smpte.sec}) * 1000;
    default:
        return 0;
    }
}
