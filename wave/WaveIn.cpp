/*
 * Records sound through the waveIn functions of winmm. OpenDevice checks the format, starts the
 * notifier and opens the device; WimOpen then starts the input. Blocks queued by PrimeHeaders come
 * back through WimData, which reports their data and queues them again. CloseDevice raises
 * FClosePending and resets the input, so that returning blocks are freed instead of requeued, and
 * the real close follows once no header is pending. FHandle, FPaused and the two pending flags are
 * shared by callers and notification handlers, and the device lock is held around opening,
 * closing, pausing and restarting.
 */
#include "wave/WaveIn.h"

#include <cstring>

TWaveAudioIn::TWaveAudioIn(TComponent* Owner) : TWaveAudioIO(Owner) {}

TPCMFormats FormatsFromCaps(DWORD dwFormats)
{
    TPCMFormats set;
    set.set(Mono8Bit8000Hz).set(Stereo8bit8000Hz).set(Mono16bit8000Hz).set(Stereo16bit8000Hz);
    // Bits 0 to 11 map to the values 5 to 16: a dwFormats of 0x5 has bits 0 and 2 set and adds the
    // formats 5 and 7.
    for (int k = 0; k < 12; ++k)
        if (dwFormats & (1u << k)) set.set(static_cast<std::size_t>(k + 5));
    return set;
}

void TWaveAudioIn::SetPCMFormat(TPCMFormat Value)
{
    // Comes before the handle test, so that storing the current value again is accepted even while
    // the device is open.
    if (Value == FPCMFormat.load()) return;
    if (HasHandle()) throw EWaveAudioInvalidOperation("Audio format cannot be changed while device is open");
    FPCMFormat.store(Value);
}

DWORD TWaveAudioIn::DeviceCount() { return waveInGetNumDevs(); }
bool TWaveAudioIn::GetPaused() { return FPaused.load(); }
bool TWaveAudioIn::HasHandle() { return FHandle.load() != nullptr; }

std::string TWaveAudioIn::ProductName()
{
    WAVEINCAPSA caps{};
    if (waveInGetDevCapsA(FDeviceNumber, &caps, sizeof caps) != MMSYSERR_NOERROR) return "";
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

TPCMFormats TWaveAudioIn::SupportedFormats()
{
    WAVEINCAPSA caps{};
    if (waveInGetDevCapsA(FDeviceNumber, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    return FormatsFromCaps(caps.dwFormats);
}

DWORD TWaveAudioIn::PositionMs()
{
    MMTIME time{};
    time.wType = TIME_MS;
    if (waveInGetPosition(FHandle.load(), &time, sizeof time) != MMSYSERR_NOERROR) return 0;
    // winmm may answer in another unit than the one asked for and say so in wType, so the whole
    // structure is converted rather than its ms field read.
    return TimeToMs(time);
}

void TWaveAudioIn::ResultText(MMRESULT Code, std::string& Text)
{
    char buffer[MAXERRORLENGTH] = {};
    Text = waveInGetErrorTextA(Code, buffer, MAXERRORLENGTH) == MMSYSERR_NOERROR ? std::string(buffer) : "";
}

void TWaveAudioIn::ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt)
{
    // A preset format wins over OnFormat. FreeIt tells OpenDevice whether to release the structure
    // with FreeMem; it starts out true there, so a handler that supplies memory of its own has to
    // set it to false.
    const TPCMFormat format = FPCMFormat.load();
    if (format != nonePCM) {
        FreeIt = true;
        pWaveFormat = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(pWaveFormat, format);
    } else if (OnFormat) {
        OnFormat(this, pWaveFormat, FreeIt);
    }
}

MMRESULT TWaveAudioIn::ProbeDevice(UINT DeviceID)
{
    WAVEINCAPSA caps{};
    return waveInGetDevCapsA(DeviceID, &caps, sizeof caps);
}

bool TWaveAudioIn::QueryFormat(PWaveFormatEx pWaveFormat)
{
    // A query opens nothing, hence the null handle. The result bypasses CheckResult, so an
    // unsupported format is a plain false here and not an error.
    return waveInOpen(nullptr, FDeviceNumber, pWaveFormat, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
}

bool TWaveAudioIn::OpenDevice()
{
    bool result = false;
    if (FOpenPending.load()) return false;
    if (FClosePending.load()) AwaitClosed();
    if (GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy open");
    Lock();
    FOpenPending.store(true);
    // Lets CloseDevice recognise a close called from inside this open, for example from OnFormat,
    // and refuse it instead of waiting for itself.
    FOpeningThread.store(GetCurrentThreadId());
    PWaveFormatEx pWaveFormat = nullptr;
    bool FreeIt = true;
    try {
        ObtainFormat(pWaveFormat, FreeIt);
        try {
            bool accepted = CheckResult(waveInOpen(nullptr, FDeviceNumber, pWaveFormat, 0, 0, WAVE_FORMAT_QUERY));
            // A format without a byte rate gives no buffer size: refuse it like a bad format,
            // so that no empty block ever reaches the system.
            if (accepted) {
                WAVEFORMATEX probe{};
                std::memcpy(&probe, pWaveFormat, 16);
                if (DurationToBufferSize(&probe, BufferLength()) == 0) accepted = CheckResult(WAVERR_BADFORMAT);
            }
            if (accepted) {
                // The first 16 bytes are the fields before cbSize. The source may be a structure
                // that ends there, so cbSize is not read but set to 0.
                std::memcpy(&FDeviceFormat, pWaveFormat, 16);
                FDeviceFormat.cbSize = 0;
                // Has to come before the real open, which passes the notify target and mode to the
                // system.
                StartNotifier();
                bool opened = false;
                try {
                    HWAVEIN h = nullptr;
                    const MMRESULT r = waveInOpen(&h, FDeviceNumber, pWaveFormat, FNotifyTarget.load(), 0,
                                                  FNotifyMode.load());
                    if (r == MMSYSERR_NOERROR) {
                        // Stored while the lock is still held: the notification handlers run under
                        // the same lock, so WimOpen finds the handle in place.
                        FHandle.store(h);
                        FCloseIssued.store(false);
                    }
                    opened = CheckResult(r);
                } catch (...) {
                    opened = false;
                }
                // Without an open device no close notification will come to end the notifier, so
                // it is stopped here, also when CheckResult raised.
                if (!opened) StopNotifier();
                result = opened;
            }
        } catch (...) {
            if (FreeIt && pWaveFormat) FreeMem(pWaveFormat);
            throw;
        }
        if (FreeIt && pWaveFormat) FreeMem(pWaveFormat);
    } catch (...) {
        FOpenPending.store(false);
        Unlock();
        throw;
    }
    FOpenPending.store(false);
    Unlock();
    return result;
}

bool TWaveAudioIn::CloseDevice()
{
    bool result = false;
    if (FClosePending.load()) return false;
    if (FOpenPending.load()) {
        // Our own open further up this thread's stack would never end while we waited for it.
        if (OpeningOnThisThread()) return false;
        AwaitOpened();
    }
    if (!GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy close");
    Lock();
    // Raised before the reset, because the reset hands back the queued blocks and WimData must
    // already see that they are not to be queued again.
    FClosePending.store(true);
    try {
        if (!CheckResult(waveInReset(FHandle.load()))) {
            FClosePending.store(false);
            result = false;
        } else if (PendingHeaders() == 0) {
            result = IssueClose(waveInClose(FHandle.load()));
        } else {
            // Blocks are still out: true means that the close is under way, and DeferredClose
            // issues it after the last one is freed.
            result = true;
        }
    } catch (...) {
        FClosePending.store(false);
        result = false;
    }
    Unlock();
    return result;
}

bool TWaveAudioIn::PauseDevice()
{
    if (GetPaused()) return false;
    Lock();
    try {
        // With no handle just the flag changes. WimOpen reads it later and leaves the input
        // stopped, so a pause can be set before the open.
        if (HasHandle() && !CheckResult(waveInStop(FHandle.load()))) {
            Unlock();
            return false;
        }
        FPaused.store(true);
        FirePaused();
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
    return true;
}

bool TWaveAudioIn::RestartDevice()
{
    if (!GetPaused()) return false;
    Lock();
    try {
        if (HasHandle() && !CheckResult(waveInStart(FHandle.load()))) {
            Unlock();
            return false;
        }
        FPaused.store(false);
        FireRestarted();
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
    return true;
}

void TWaveAudioIn::PrimeHeaders()
{
    // Counted once and then kept by hand: with a BufferCount of 2 and nothing pending, two blocks
    // are queued. The close flag is read again on each round, since a close can begin meanwhile.
    int count = PendingHeaders();
    PWaveHdr header = nullptr;
    try {
        while (count < BufferCount() && HasHandle() && !FClosePending.load()) {
            const DWORD bytes = BlockBytes();
            if (bytes == 0) break;
            header = nullptr;
            if (!ResizeHeader(header, bytes, nullptr)) break;
            if (!SubmitHeader(header)) {
                ResizeHeader(header, 0, nullptr);
                break;
            }
            // The device holds the block now; forgetting it keeps the handler below from freeing
            // memory that is being recorded into.
            header = nullptr;
            ++count;
        }
    } catch (...) {
        ResizeHeader(header, 0, nullptr);
    }
}

bool TWaveAudioIn::SubmitHeader(PWaveHdr Header)
{
    // A header that was already prepared stays so on failure; one prepared here is unprepared
    // again, so that the caller can free it.
    const bool wasPrepared = (Header->dwFlags & WHDR_PREPARED) != 0;
    if (!wasPrepared && !CheckResult(waveInPrepareHeader(FHandle.load(), Header, sizeof(WAVEHDR)))) return false;
    try {
        if (CheckResult(waveInAddBuffer(FHandle.load(), Header, sizeof(WAVEHDR)))) return true;
    } catch (...) {
        if (!wasPrepared) waveInUnprepareHeader(FHandle.load(), Header, sizeof(WAVEHDR));
        throw;
    }
    if (!wasPrepared) waveInUnprepareHeader(FHandle.load(), Header, sizeof(WAVEHDR));
    return false;
}

bool TWaveAudioIn::SubmitBlock(void* Buffer, DWORD BufferSize, bool TakeOwnership)
{
    PWaveHdr header = nullptr;
    if (!ResizeHeader(header, BufferSize, Buffer)) return false;
    // A dwUser holding this component marks the data as its own; WimData sets it to 0 when a
    // receiver keeps the block.
    if (TakeOwnership) header->dwUser = reinterpret_cast<DWORD_PTR>(this);
    try {
        if (SubmitHeader(header)) return true;
    } catch (...) {
    }
    ResizeHeader(header, 0, nullptr);
    return false;
}

// By default the data are ignored and FreeIt stays true, so the component keeps the block and can
// record into it again.
void TWaveAudioIn::BlockCaptured(void*, DWORD, bool&) {}

void TWaveAudioIn::WimOpen()
{
    TWaveAudioIO::WimOpen();
    // A close that came before this notification (or from OnActivate) has reset the device,
    // and may have closed its handle already: starting it now would fail, or leave a device
    // that is going away running, and mark the input paused for its next open.
    if (!GetPaused() && !FClosePending.load()) {
        const bool started = CheckResult(waveInStart(FHandle.load()));
        // A refused start leaves the input marked as paused, and RestartDevice, which returns at
        // once unless paused, can then try again.
        FPaused.store(!started);
    }
}

void TWaveAudioIn::WimClose()
{
    // Cleared first, so that HasHandle is already false while the base handler runs.
    FHandle.store(nullptr);
    TWaveAudioIO::WimClose();
}

void TWaveAudioIn::DeferredClose()
{
    // waveInClose is called to make the argument, before IssueClose itself runs. FCloseIssued must
    // therefore be tested here, or a later data message would close the handle a second time.
    if (FClosePending.load() && PendingHeaders() == 0 && !FCloseIssued.load())
        IssueClose(waveInClose(FHandle.load()));
}

void TWaveAudioIn::WimData(PWaveHdr Header)
{
    PWaveHdr header = Header;
    try {
        if (CheckResult(waveInUnprepareHeader(FHandle.load(), header, sizeof(WAVEHDR))) &&
            header->dwBytesRecorded > 0) {
            bool FreeIt = true;
            FireLevel(header->lpData, header->dwBytesRecorded);
            FireFilter(header->lpData, header->dwBytesRecorded);
            BlockCaptured(header->lpData, header->dwBytesRecorded, FreeIt);
            // The receiver has kept the data, so the header gives up its claim before it is
            // resized or freed below.
            if (!FreeIt) header->dwUser = 0;
        }
        bool queued = false;
        const DWORD bytes = BlockBytes();
        // The block in hand still counts as pending, hence <=. With a BufferCount of 2 and two
        // pending it is queued again; after the count is lowered to 1, the test 2 <= 1 fails and
        // it is freed.
        if (!FClosePending.load() && PendingHeaders() <= BufferCount() && bytes > 0 &&
            ResizeHeader(header, bytes, nullptr))
            queued = SubmitHeader(header);
        if (!queued) ResizeHeader(header, 0, nullptr);
        header = nullptr;
    } catch (...) {
        if (header) {
            if (header->dwFlags & WHDR_PREPARED) waveInUnprepareHeader(FHandle.load(), header, sizeof(WAVEHDR));
            ResizeHeader(header, 0, nullptr);
        }
        try {
            // A handler that raised must not hold up a pending close: this may have been the last
            // block. A second failure is dropped so that the first one is passed on.
            DeferredClose();
        } catch (...) {
        }
        throw;
    }
    DeferredClose();
}

bool TWaveAudioIn::AbandonDevice()
{
    HWAVEIN h = FHandle.load();
    // The reset comes first, because a block still queued can be neither unprepared nor left
    // behind by a successful close. The calls bypass CheckResult, so no error is reported during
    // the teardown.
    const bool released = waveInReset(h) == MMSYSERR_NOERROR;
    for (int i = 0; i < FHeaders->Count(); ++i)
        waveInUnprepareHeader(h, static_cast<PWaveHdr>(FHeaders->Items(i)), sizeof(WAVEHDR));
    waveInClose(h);
    FHandle.store(nullptr);
    return released;
}
