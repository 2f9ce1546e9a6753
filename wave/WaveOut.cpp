/*
 * Plays sound through the waveOut functions of winmm by a pull scheme. After the open,
 * PrimeHeaders posts a done message without a header; WomDone answers it by getting a block from
 * FillBlock or SupplyBlock, playing it and posting again until BufferCount blocks are out. From
 * then on each finished block returns to WomDone and is replaced. When the data end, or
 * CloseDevice is called, FClosePending is raised and the handle is closed once no header is
 * pending. Volume, pitch and rate are kept in fields under the device lock and sent to the device
 * when it is open and the options allow it.
 */
#include "wave/WaveOut.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "wave/WaveIn.h"

// Conversions -----------------------------------------------------------------------------------

DWORD JoinVolume(WORD Left, WORD Right)
{
    // Left goes into the low word and right into the high word. MulDiv rounds to nearest: 50 and
    // 100 percent become 0x8000 and 0xFFFF, joined as 0xFFFF8000. A percentage above 100 would
    // wrap under the mask (101 gives 654), which is why the setters clamp first.
    const DWORD low = static_cast<DWORD>(MulDiv(Left, 65535, 100)) & 0xFFFFu;
    const DWORD high = static_cast<DWORD>(MulDiv(Right, 65535, 100)) & 0xFFFFu;
    return (high << 16) | low;
}

void SplitVolume(DWORD DeviceVolume, WORD& Left, WORD& Right)
{
    // The inverse of JoinVolume, also rounded to nearest: 0x8000 is 32768, and 32768 * 100 / 65535
    // gives 50 again.
    Left = static_cast<WORD>(MulDiv(static_cast<int>(DeviceVolume & 0xFFFFu), 100, 65535));
    Right = static_cast<WORD>(MulDiv(static_cast<int>(DeviceVolume >> 16), 100, 65535));
}

DWORD FloatToFixed(double Value)
{
    // A factor no 16.16 word can hold (infinite, or not a number) is sent as 0, and a huge
    // one wraps like any other: casting it to an integer would be undefined.
    if (!std::isfinite(Value)) return 0;
    const double whole = std::trunc(Value);
    // Reduced modulo 65536 before the cast, so the value fits the integer type however large the
    // factor is: 65537.0 gives a high word of 1.
    const DWORD high = static_cast<DWORD>(static_cast<std::int64_t>(std::fmod(whole, 65536.0))) & 0xFFFFu;
    double f = Value - whole;
    DWORD low = 0;
    // Takes the fraction out one binary digit at a time, highest first; what is left after 16
    // digits is cut off. For 1.5 the first doubling gives 1.0 and sets a bit that ends up as
    // 0x8000, so the result is 0x00018000.
    for (int i = 0; i < 16; ++i) {
        low <<= 1;
        f *= 2;
        if (f >= 1.0) {
            low += 1;
            f -= std::trunc(f);
        }
    }
    return (high << 16) | low;
}

double FixedToFloat(DWORD Value)
{
    // The high word is signed and the low word always adds to it. Bit k is worth 1 / 2^(16 - k):
    // 0x00018000 gives 1 + 1/2 = 1.5, and 0xFFFF8000 gives -1 + 1/2 = -0.5.
    double result = static_cast<std::int16_t>(static_cast<WORD>(Value >> 16));
    for (int k = 15; k >= 0; --k)
        if (Value & (1u << k)) result += 1.0 / static_cast<double>(1u << (16 - k));
    return result;
}

// Construction and queries ----------------------------------------------------------------------

TWaveAudioOut::TWaveAudioOut(TComponent* Owner) : TWaveAudioIO(Owner) {}

DWORD TWaveAudioOut::DeviceCount() { return waveOutGetNumDevs(); }
bool TWaveAudioOut::GetPaused() { return FPaused.load(); }
bool TWaveAudioOut::HasHandle() { return FHandle.load() != nullptr; }

std::string TWaveAudioOut::ProductName()
{
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(FDeviceNumber, &caps, sizeof caps) != MMSYSERR_NOERROR) return "";
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

TPCMFormats TWaveAudioOut::SupportedFormats()
{
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(FDeviceNumber, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    return FormatsFromCaps(caps.dwFormats);
}

DWORD TWaveAudioOut::PositionMs()
{
    MMTIME time{};
    time.wType = TIME_MS;
    // The device counts from its last reset, so the target of the last SeekMs is added; it is also
    // the answer when the device gives no position.
    const DWORD base = static_cast<DWORD>(FSeekBase.load());
    if (waveOutGetPosition(FHandle.load(), &time, sizeof time) != MMSYSERR_NOERROR) return base;
    return base + TimeToMs(time);
}

void TWaveAudioOut::ResultText(MMRESULT Code, std::string& Text)
{
    char buffer[MAXERRORLENGTH] = {};
    Text = waveOutGetErrorTextA(Code, buffer, MAXERRORLENGTH) == MMSYSERR_NOERROR ? std::string(buffer) : "";
}

MMRESULT TWaveAudioOut::ProbeDevice(UINT DeviceID)
{
    WAVEOUTCAPSA caps{};
    return waveOutGetDevCapsA(DeviceID, &caps, sizeof caps);
}

bool TWaveAudioOut::QueryFormat(PWaveFormatEx pWaveFormat)
{
    return waveOutOpen(nullptr, FDeviceNumber, pWaveFormat, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
}

TWaveOutCapabilities TWaveAudioOut::OutputCaps()
{
    WAVEOUTCAPSA caps{};
    // An empty set on failure makes the callers treat the device as having no optional features,
    // so no setting is sent.
    if (waveOutGetDevCapsA(FDeviceNumber, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    TWaveOutCapabilities set;
    const DWORD s = caps.dwSupport;
    if (s & WAVECAPS_VOLUME) set.Include(wcVolume);
    // Separate channels count only together with volume control as such, so wcLeftRightVolume
    // implies wcVolume.
    if ((s & WAVECAPS_VOLUME) && (s & WAVECAPS_LRVOLUME)) set.Include(wcLeftRightVolume);
    if (s & WAVECAPS_PITCH) set.Include(wcPitch);
    if (s & WAVECAPS_PLAYBACKRATE) set.Include(wcPlaybackRate);
    if (s & WAVECAPS_SAMPLEACCURATE) set.Include(wcSampleAccurate);
    // The system flag says that playing blocks the caller; the set holds the opposite, so the test
    // is inverted.
    if (!(s & WAVECAPS_SYNC)) set.Include(wcAsynchronous);
    return set;
}

void TWaveAudioOut::ApplyOptions()
{
    // A setting goes out only if its option is on and the device supports it. The results are
    // ignored: a refused setting does not stop the playing.
    const TWaveOutCapabilities caps = OutputCaps();
    HWAVEOUT h = FHandle.load();
    if (FOptions.Contains(woSetVolume) && caps.Contains(wcVolume)) waveOutSetVolume(h, JoinVolume(FVolumeLeft, FVolumeRight));
    if (FOptions.Contains(woSetPitch) && caps.Contains(wcPitch)) waveOutSetPitch(h, FloatToFixed(FPitch));
    if (FOptions.Contains(woSetPlaybackRate) && caps.Contains(wcPlaybackRate))
        waveOutSetPlaybackRate(h, FloatToFixed(FPlaybackRate));
}

// Open, close, pause ----------------------------------------------------------------------------

bool TWaveAudioOut::OpenDevice()
{
    bool result = false;
    if (FOpenPending.load()) return false;
    // An output whose close is pending is still active and is refused rather than waited for.
    if (GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy open");
    if (FClosePending.load()) AwaitClosed();
    Lock();
    FOpenPending.store(true);
    FOpeningThread.store(GetCurrentThreadId());
    PWaveFormatEx pWaveFormat = nullptr;
    bool FreeIt = true;
    try {
        ObtainFormat(pWaveFormat, FreeIt);
        try {
            if (CheckResult(waveOutOpen(nullptr, FDeviceNumber, pWaveFormat, 0, 0, WAVE_FORMAT_QUERY))) {
                std::memcpy(&FDeviceFormat, pWaveFormat, 16);
                FDeviceFormat.cbSize = 0;
                // The notifier must exist before the real open, because its target and mode are
                // arguments of that call.
                StartNotifier();
                bool opened = false;
                try {
                    HWAVEOUT h = nullptr;
                    const MMRESULT r = waveOutOpen(&h, FDeviceNumber, pWaveFormat, FNotifyTarget.load(), 0,
                                                   FNotifyMode.load());
                    if (r == MMSYSERR_NOERROR) {
                        // Stored under the lock, which WomOpen also runs under, so the handler
                        // cannot run before the handle is known.
                        FHandle.store(h);
                        FCloseIssued.store(false);
                    }
                    opened = CheckResult(r);
                } catch (...) {
                    opened = false;
                }
                // A failed open brings no close notification, so the notifier just started is
                // ended here.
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

bool TWaveAudioOut::CloseDevice()
{
    bool result = false;
    if (FClosePending.load()) return false;
    if (FOpenPending.load()) {
        if (OpeningOnThisThread()) return false;
        AwaitOpened();
    }
    if (!GetActive()) throw EWaveAudioInvalidOperation("Device is aleardy close");
    Lock();
    // Raised before the reset: the reset returns the queued blocks, and WomDone must free them
    // instead of fetching new data.
    FClosePending.store(true);
    try {
        if (!CheckResult(waveOutReset(FHandle.load()))) {
            FClosePending.store(false);
            result = false;
        } else if (PendingHeaders() == 0) {
            result = IssueClose(waveOutClose(FHandle.load()));
        } else {
            // True reports a close under way; WomDone issues it through DeferredClose when the
            // last block has come back.
            result = true;
        }
    } catch (...) {
        // A close that raised is no longer pending; left set, the flag would make each later
        // CloseDevice return false at once.
        FClosePending.store(false);
        Unlock();
        throw;
    }
    Unlock();
    return result;
}

bool TWaveAudioOut::PauseDevice()
{
    if (GetPaused()) return false;
    Lock();
    try {
        // While closed, just the flag changes; WomOpen applies it to the device at the next open.
        if (HasHandle() && !CheckResult(waveOutPause(FHandle.load()))) {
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

bool TWaveAudioOut::RestartDevice()
{
    if (!GetPaused()) return false;
    Lock();
    try {
        if (HasHandle() && !CheckResult(waveOutRestart(FHandle.load()))) {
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

// Handlers --------------------------------------------------------------------------------------

void TWaveAudioOut::WomOpen()
{
    // A close that came before this notification has reset the device and may have closed its
    // handle: it takes no settings and no pause any more, and a pause refused on a closed
    // handle must not report an error or cost the next open its paused state.
    if (!FClosePending.load()) {
        // Settings and pause are applied before the base handler runs, so they are in place for
        // whatever it sets off.
        ApplyOptions();
        if (GetPaused()) {
            const bool paused = CheckResult(waveOutPause(FHandle.load()));
            // The flag follows the device: if the pause is refused, the output counts as running.
            FPaused.store(paused);
        }
    }
    TWaveAudioIO::WomOpen();
}

void TWaveAudioOut::WomClose()
{
    FHandle.store(nullptr);
    // A seek position belongs to one open; the next one counts from 0 again.
    FSeekBase.store(0);
    TWaveAudioIO::WomClose();
}

void TWaveAudioOut::PrimeHeaders()
{
    // One message is enough to start, since WomDone posts the next. With a BufferCount of 2 the
    // first message plays one block and posts again (1 < 2); the second plays another and stops
    // posting (2 < 2 fails).
    if (PendingHeaders() == 0 && HasHandle() && !FClosePending.load()) PostToNotifier(MM_WOM_DONE, 0);
}

void TWaveAudioOut::FreePlayHeader(PWaveHdr& Header)
{
    // Null is accepted, so WomDone can call this on paths where the header is already gone.
    if (!Header) return;
    // The system must let go of a prepared header before its memory is released.
    if (Header->dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(FHandle.load(), Header, sizeof(WAVEHDR));
    ResizeHeader(Header, 0, nullptr);
}

void TWaveAudioOut::DeferredClose()
{
    // waveOutClose runs as the argument, before IssueClose is entered, so the test of FCloseIssued
    // here is what prevents a second close of the same handle.
    if (FClosePending.load() && PendingHeaders() == 0 && !FCloseIssued.load())
        IssueClose(waveOutClose(FHandle.load()));
}

// Both defaults supply nothing, which WomDone takes as the end of the data: a class that overrides
// neither closes after its first pull.
DWORD TWaveAudioOut::FillBlock(void*, DWORD, DWORD&) { return 0; }
DWORD TWaveAudioOut::SupplyBlock(void*&, DWORD&, bool&) { return 0; }

// Handles a finished block, or a null Header posted to ask for one more. The old header is reused
// for the new data where possible; the close is tried at the end of either way out.
void TWaveAudioOut::WomDone(PWaveHdr Header)
{
    PWaveHdr header = Header;
    try {
        if (header) CheckResult(waveOutUnprepareHeader(FHandle.load(), header, sizeof(WAVEHDR)));
        // The finished block still counts as pending, so more than BufferCount means that the
        // count was lowered: with 3 pending and a count of 2 this one is dropped.
        if (FClosePending.load() || PendingHeaders() > BufferCount()) {
            FreePlayHeader(header);
        } else {
            DWORD NumLoops = 0;
            if (FOwnBlocks) {
                DWORD n = 0;
                const DWORD bytes = BlockBytes();
                if (bytes == 0) {
                    // No own block can be made for this format: the data count as ended.
                    FreePlayHeader(header);
                } else if (ResizeHeader(header, bytes, nullptr)) {
                    n = FillBlock(header->lpData, header->dwBufferLength, NumLoops);
                    // Cuts the header to what was filled, so the unused tail is not played: 4000
                    // bytes in a block of 16000 leave a header of 4000. With 0 the header is
                    // freed.
                    if (n < header->dwBufferLength) ResizeHeader(header, n, nullptr);
                }
                // Nothing filled means the end of the data. A block that could not be allocated
                // leaves n at 0 too and ends the playing in the same way.
                FClosePending.store(n == 0);
            } else {
                void* SupplyBuffer = nullptr;
                bool FreeIt = true;
                bool Silence = false;
                DWORD n = SupplyBlock(SupplyBuffer, NumLoops, FreeIt);
                // A size without a buffer asks for silence; n is then a duration in the unit of
                // BufferLength, not a number of bytes.
                if (!SupplyBuffer && n != 0) {
                    Silence = true;
                    // Other blocks are still playing and will pull again when they finish, so no
                    // silence is needed and this header is dropped. Otherwise a silent block is
                    // played, because without one no further done message would come.
                    if (PendingHeaders() > 1) {
                        n = 0;
                    } else {
                        FreeIt = true;
                        n = DurationToBufferSize(&FDeviceFormat, static_cast<LONG>(n));
                        // A format without a byte rate gives no silence: that ends the data.
                        if (n == 0) Silence = false;
                    }
                }
                bool held = false;
                if (n == 0) {
                    FreePlayHeader(header);
                } else {
                    // Resizing changes the buffer, which must not happen while the header is
                    // prepared.
                    if (header && (header->dwFlags & WHDR_PREPARED))
                        waveOutUnprepareHeader(FHandle.load(), header, sizeof(WAVEHDR));
                    try {
                        held = ResizeHeader(header, n, SupplyBuffer);
                    } catch (...) {
                        // The header did not take the block, so the block is released here before
                        // the error goes on.
                        if (SupplyBuffer && FreeIt) FreeMem(SupplyBuffer);
                        throw;
                    }
                }
                // A given block that no header took would belong to nobody: free it here.
                if (SupplyBuffer && FreeIt && !held) FreeMem(SupplyBuffer);
                if (header && FreeIt) {
                    // Marks the data as the component's to free. A supplier that cleared FreeIt
                    // keeps its buffer, and the mark is not set.
                    header->dwUser = reinterpret_cast<DWORD_PTR>(this);
                    if (Silence) FillPCMSilence(header->lpData, header->dwBufferLength, &FDeviceFormat);
                }
                // Skipped silence also has n at 0, but it is a wait and not the end of the data,
                // so Silence keeps the device open.
                FClosePending.store(n == 0 && !Silence);
            }
            if (!FClosePending.load() && header) {
                if (NumLoops != 0) {
                    // One block is both the start and the end of its loop, so dwLoops repeats just
                    // this block.
                    header->dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
                    header->dwLoops = NumLoops;
                }
                if (!PlayHeader(header)) FreePlayHeader(header);
                // Either the device has the block or it is already freed, so an error in the post
                // below must not free it again.
                header = nullptr;
                if (PendingHeaders() < BufferCount()) PostToNotifier(MM_WOM_DONE, 0);
            } else {
                FreePlayHeader(header);
            }
        }
        header = nullptr;
    } catch (...) {
        try {
            FreePlayHeader(header);
            // The failed block may have been the last one a pending close was waiting for. Errors
            // here are swallowed so that the original one is passed on.
            DeferredClose();
        } catch (...) {
        }
        throw;
    }
    DeferredClose();
}

// Playing ---------------------------------------------------------------------------------------

bool TWaveAudioOut::PlayHeader(PWaveHdr Header)
{
    // Only a preparation made here is undone on failure, which leaves the header as the caller
    // passed it in.
    const bool wasPrepared = (Header->dwFlags & WHDR_PREPARED) != 0;
    if (!wasPrepared && !CheckResult(waveOutPrepareHeader(FHandle.load(), Header, sizeof(WAVEHDR)))) return false;
    try {
        // The filter may change the samples, so it runs before the level is taken: the level is
        // that of the sound actually sent.
        FireFilter(Header->lpData, Header->dwBufferLength);
        FireLevel(Header->lpData, Header->dwBufferLength);
        if (CheckResult(waveOutWrite(FHandle.load(), Header, sizeof(WAVEHDR)))) return true;
    } catch (...) {
        if (!wasPrepared) waveOutUnprepareHeader(FHandle.load(), Header, sizeof(WAVEHDR));
        throw;
    }
    if (!wasPrepared) waveOutUnprepareHeader(FHandle.load(), Header, sizeof(WAVEHDR));
    return false;
}

bool TWaveAudioOut::PlayBlock(void* Buffer, DWORD BufferSize, DWORD Loops, bool TakeOwnership)
{
    // False leaves Buffer with the caller: it comes back for an empty block, for a header that
    // could not be made, and for a failed play without TakeOwnership.
    if (BufferSize == 0) return false;
    PWaveHdr header = nullptr;
    if (!ResizeHeader(header, BufferSize, Buffer)) return false;
    if (TakeOwnership) header->dwUser = reinterpret_cast<DWORD_PTR>(this);
    if (Loops != 0) {
        // A block of its own loop: without the end mark the loop would never close.
        header->dwLoops = Loops;
        header->dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    }
    bool played = false;
    try {
        played = PlayHeader(header);
    } catch (...) {
        played = false;
    }
    if (played) return true;
    ResizeHeader(header, 0, nullptr);
    // The header is gone by now. A caller that gave the block away gets true even though nothing
    // played, so it does not free the block itself.
    return TakeOwnership;
}

void TWaveAudioOut::SeekMs(LONG Milliseconds)
{
    Lock();
    try {
        // The reset below sets the device position to 0, so PositionMs becomes this base plus the
        // time played since: after SeekMs(30000) and 250 ms of sound it gives 30250.
        FSeekBase.store(Milliseconds);
        if (HasHandle()) {
            waveOutReset(FHandle.load());
            // A reset can end the pause on the device, so it is asked for again, and the flag
            // takes over the answer.
            if (GetPaused()) {
                const bool paused = CheckResult(waveOutPause(FHandle.load()));
                FPaused.store(paused);
            }
        }
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
}

bool TWaveAudioOut::AbandonDevice()
{
    HWAVEOUT h = FHandle.load();
    // Reset, unprepare, close: queued blocks would make the later steps fail. The calls bypass
    // CheckResult, so nothing is reported as an error here.
    const bool released = waveOutReset(h) == MMSYSERR_NOERROR;
    for (int i = 0; i < FHeaders->Count(); ++i)
        waveOutUnprepareHeader(h, static_cast<PWaveHdr>(FHeaders->Items(i)), sizeof(WAVEHDR));
    waveOutClose(h);
    FHandle.store(nullptr);
    return released;
}

// Settings --------------------------------------------------------------------------------------

namespace {

WORD Clamped(WORD Percent) { return Percent > 100 ? WORD{100} : Percent; }

// Holds the device lock for a scope, so the early returns of the accessors below release it too. A
// return value is built before the destructor unlocks. The lock may be taken again by a thread
// that already holds it.
struct Locked {
    TWaveAudioIO* Device;
    explicit Locked(TWaveAudioIO* D) : Device(D) { Device->Lock(); }
    ~Locked() { Device->Unlock(); }
};

}  // namespace

bool TWaveAudioOut::ReadDeviceVolume(WORD& Left, WORD& Right)
{
    const TWaveOutCapabilities caps = OutputCaps();
    // On false both arguments keep their values, so the getters, which pass in the fields, fall
    // back on the last volume known.
    if (!HasHandle() || !caps.Contains(wcVolume)) return false;
    DWORD volume = 0;
    if (waveOutGetVolume(FHandle.load(), &volume) != MMSYSERR_NOERROR) return false;
    SplitVolume(volume, Left, Right);
    // Such a device reports its one level in the low word; the high word says nothing about the
    // right side.
    if (!caps.Contains(wcLeftRightVolume)) Right = Left;
    return true;
}

bool TWaveAudioOut::WriteDeviceVolume(WORD& Left, WORD& Right)
{
    const TWaveOutCapabilities caps = OutputCaps();
    if (!FOptions.Contains(woSetVolume) || !HasHandle() || !caps.Contains(wcVolume)) return false;
    if (!caps.Contains(wcLeftRightVolume)) {
        // A device with one level gets the mean, and it is written back through the references
        // into the fields. With both sides at 100, SetVolumeLeft(50) leaves both at 75.
        const WORD mean = static_cast<WORD>((DWORD{Left} + DWORD{Right}) / 2);
        Left = mean;
        Right = mean;
    }
    return waveOutSetVolume(FHandle.load(), JoinVolume(Left, Right)) == MMSYSERR_NOERROR;
}

TWaveOutOptions TWaveAudioOut::Options()
{
    Locked l(this);
    return FOptions;
}

void TWaveAudioOut::SetOptions(TWaveOutOptions Value)
{
    Locked l(this);
    if (Value == FOptions) return;
    FOptions = Value;
    // Sends the settings whose options are now on. Turning an option off sends nothing, so the
    // device keeps the value it had.
    if (HasHandle()) ApplyOptions();
}

WORD TWaveAudioOut::GetVolume()
{
    Locked l(this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    // One figure for both sides, rounded down: 40 and 81 give 60.
    return static_cast<WORD>((DWORD{FVolumeLeft} + DWORD{FVolumeRight}) / 2);
}

void TWaveAudioOut::SetVolume(WORD Value)
{
    Locked l(this);
    // The fields are set even while the device is closed; WomOpen sends them through ApplyOptions
    // if woSetVolume is on.
    FVolumeLeft = Clamped(Value);
    FVolumeRight = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

WORD TWaveAudioOut::GetVolumeLeft()
{
    Locked l(this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    return FVolumeLeft;
}

void TWaveAudioOut::SetVolumeLeft(WORD Value)
{
    Locked l(this);
    // The right side is sent along unchanged, since the device takes both sides in one value.
    FVolumeLeft = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

WORD TWaveAudioOut::GetVolumeRight()
{
    Locked l(this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    return FVolumeRight;
}

void TWaveAudioOut::SetVolumeRight(WORD Value)
{
    Locked l(this);
    FVolumeRight = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

double TWaveAudioOut::GetPitch()
{
    Locked l(this);
    // Three cases: while closed, the stored factor; open without pitch control, the neutral 1.0;
    // otherwise the device's own value, or the stored one if it cannot be read.
    if (!HasHandle()) return FPitch;
    if (!OutputCaps().Contains(wcPitch)) return 1.0;
    DWORD value = 0;
    if (waveOutGetPitch(FHandle.load(), &value) != MMSYSERR_NOERROR) return FPitch;
    return FixedToFloat(value);
}

void TWaveAudioOut::SetPitch(double Value)
{
    Locked l(this);
    // NaN equals nothing, itself included, so once stored it would defeat the comparison with the
    // current value.
    if (std::isnan(Value) || Value == FPitch) return;
    FPitch = Value;
    // While closed or with the option off the factor is just kept; ApplyOptions sends it when the
    // device opens or the option is turned on.
    if (HasHandle() && FOptions.Contains(woSetPitch) && OutputCaps().Contains(wcPitch))
        waveOutSetPitch(FHandle.load(), FloatToFixed(FPitch));
}

double TWaveAudioOut::GetPlaybackRate()
{
    Locked l(this);
    if (!HasHandle()) return FPlaybackRate;
    // Without rate control the device plays at normal speed whatever factor is stored, so 1.0 is
    // reported.
    if (!OutputCaps().Contains(wcPlaybackRate)) return 1.0;
    DWORD value = 0;
    if (waveOutGetPlaybackRate(FHandle.load(), &value) != MMSYSERR_NOERROR) return FPlaybackRate;
    return FixedToFloat(value);
}

void TWaveAudioOut::SetPlaybackRate(double Value)
{
    Locked l(this);
    // An unchanged factor is not sent to the device again.
    if (std::isnan(Value) || Value == FPlaybackRate) return;
    FPlaybackRate = Value;
    if (HasHandle() && FOptions.Contains(woSetPlaybackRate) && OutputCaps().Contains(wcPlaybackRate))
        waveOutSetPlaybackRate(FHandle.load(), FloatToFixed(FPlaybackRate));
}

bool TWaveAudioOut::IsPitchStored()
{
    Locked l(this);
    // Looks at the stored factor and not at GetPitch, which could answer with the device's value
    // instead of the one that was set.
    return FPitch != 1.0;
}

bool TWaveAudioOut::IsPlaybackRateStored()
{
    Locked l(this);
    return FPlaybackRate != 1.0;
}
