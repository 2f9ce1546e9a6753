#include "wave/WaveOut.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/rtl/Finally.h"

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

namespace {

const TWaveDeviceCalls kOutputCalls =
    MakeWaveDeviceCalls<HWAVEOUT, WAVEOUTCAPSA, waveOutGetNumDevs, waveOutGetDevCapsA, waveOutGetErrorTextA,
                        waveOutOpen, waveOutReset, waveOutClose, waveOutPrepareHeader, waveOutUnprepareHeader,
                        waveOutWrite, waveOutRestart, waveOutPause, waveOutGetPosition>();

}  // namespace

TWaveAudioOut::TWaveAudioOut(TComponent* Owner) : TWaveAudioIO(Owner, kOutputCalls) {}

DWORD TWaveAudioOut::PositionMs()
{
    const DWORD base = static_cast<DWORD>(FSeekBase.load());
    return base + TWaveAudioIO::PositionMs();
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
    const TWaveOutCapabilities caps = OutputCaps();
    HWAVEOUT h = Handle();
    if (FOptions.Contains(woSetVolume) && caps.Contains(wcVolume)) waveOutSetVolume(h, JoinVolume(FVolumeLeft, FVolumeRight));
    if (FOptions.Contains(woSetPitch) && caps.Contains(wcPitch)) waveOutSetPitch(h, FloatToFixed(FPitch));
    if (FOptions.Contains(woSetPlaybackRate) && caps.Contains(wcPlaybackRate))
        waveOutSetPlaybackRate(h, FloatToFixed(FPlaybackRate));
}

// Handlers --------------------------------------------------------------------------------------

void TWaveAudioOut::WomOpen()
{
    // A close that came before this notification has reset the device and may have closed its
    // handle: it takes no settings and no pause any more, and a pause refused on a closed
    // handle must not report an error or cost the next open its paused state.
    if (!FClosePending.load()) {
        ApplyOptions();
        if (GetPaused()) {
            const bool paused = CheckResult(waveOutPause(Handle()));
            FPaused.store(paused);
        }
    }
    TWaveAudioIO::WomOpen();
}

void TWaveAudioOut::WomClose()
{
    FDeviceHandle.store(nullptr);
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

// Both defaults supply nothing, which WomDone takes as the end of the data: a class that overrides
// neither closes after its first pull.
DWORD TWaveAudioOut::FillBlock(void*, DWORD, DWORD&) { return 0; }
DWORD TWaveAudioOut::SupplyBlock(void*&, DWORD&, bool&) { return 0; }

void TWaveAudioOut::WomDone(PWaveHdr Header)
{
    Finally closeWhenDrained([this] { CloseWhenDrained(); });
    // Every header this step holds is written to the device again or freed before it ends.
    PWaveHdr header = Header;
    Finally freeInHand([&] { FreeHeader(header); });
    if (header) CheckResult(Unprepare(header));
    // No new block while a close is pending, nor beyond the buffer count.
    if (FClosePending.load() || PendingHeaders() > BufferCount()) return;
    DWORD NumLoops = 0;
    if (FOwnBlocks)
        PullOwnBlock(header, NumLoops);
    else
        PullSuppliedBlock(header, NumLoops);
    if (!FClosePending.load() && header) PlayPulled(header, NumLoops);
}

void TWaveAudioOut::PullOwnBlock(PWaveHdr& Header, DWORD& NumLoops)
{
    DWORD n = 0;
    const DWORD bytes = BlockBytes();
    if (bytes == 0) {
        // No own block can be made for this format: the data count as ended.
        FreeHeader(Header);
    } else if (ResizeHeader(Header, bytes, nullptr)) {
        n = FillBlock(Header->lpData, Header->dwBufferLength, NumLoops);
        if (n < Header->dwBufferLength) ResizeHeader(Header, n, nullptr);
    }
    FClosePending.store(n == 0);
}

void TWaveAudioOut::PullSuppliedBlock(PWaveHdr& Header, DWORD& NumLoops)
{
    void* SupplyBuffer = nullptr;
    bool FreeIt = true;
    bool Silence = false;
    DWORD n = SupplyBlock(SupplyBuffer, NumLoops, FreeIt);
    if (!SupplyBuffer && n != 0) {
        n = SilenceBytes(n, Silence);
        FreeIt = true;
    }
    bool held = false;
    // A given block that no header took would belong to nobody: free it here.
    Finally freeUnheld([&] {
        if (SupplyBuffer && FreeIt && !held) FreeMem(SupplyBuffer);
    });
    if (n == 0) {
        FreeHeader(Header);
    } else {
        if (Header && (Header->dwFlags & WHDR_PREPARED)) Unprepare(Header);
        held = ResizeHeader(Header, n, SupplyBuffer);
    }
    if (Header && FreeIt) {
        Header->dwUser = reinterpret_cast<DWORD_PTR>(this);
        if (Silence) FillPCMSilence(Header->lpData, Header->dwBufferLength, &FDeviceFormat);
    }
    FClosePending.store(n == 0 && !Silence);
}

DWORD TWaveAudioOut::SilenceBytes(DWORD Milliseconds, bool& Silence)
{
    // Skipped while other blocks are still queued, which does not end the data.
    Silence = true;
    if (PendingHeaders() > 1) return 0;
    const DWORD bytes = DurationToBufferSize(&FDeviceFormat, static_cast<LONG>(Milliseconds));
    // A format without a byte rate gives no silence: that ends the data.
    if (bytes == 0) Silence = false;
    return bytes;
}

void TWaveAudioOut::PlayPulled(PWaveHdr& Header, DWORD NumLoops)
{
    if (NumLoops != 0) {
        Header->dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        Header->dwLoops = NumLoops;
    }
    if (PlayHeader(Header))
        Header = nullptr;  // the device gives it back
    else
        FreeHeader(Header);
    if (PendingHeaders() < BufferCount()) PostToNotifier(MM_WOM_DONE, 0);
}

// Playing ---------------------------------------------------------------------------------------

bool TWaveAudioOut::PlayHeader(PWaveHdr Header) { return QueueHeader(Header); }

void TWaveAudioOut::HeaderQueuing(PWaveHdr Header)
{
    FireFilter(Header->lpData, Header->dwBufferLength);
    FireLevel(Header->lpData, Header->dwBufferLength);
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
    TLock lock(*this);
    FSeekBase.store(Milliseconds);
    if (!HasHandle()) return;
    waveOutReset(Handle());
    if (GetPaused()) {
        const bool paused = CheckResult(waveOutPause(Handle()));
        FPaused.store(paused);
    }
}

// Settings --------------------------------------------------------------------------------------

namespace {

WORD Clamped(WORD Percent) { return Percent > 100 ? WORD{100} : Percent; }

}  // namespace

bool TWaveAudioOut::ReadDeviceVolume(WORD& Left, WORD& Right)
{
    const TWaveOutCapabilities caps = OutputCaps();
    if (!HasHandle() || !caps.Contains(wcVolume)) return false;
    DWORD volume = 0;
    if (waveOutGetVolume(Handle(), &volume) != MMSYSERR_NOERROR) return false;
    SplitVolume(volume, Left, Right);
    if (!caps.Contains(wcLeftRightVolume)) Right = Left;
    return true;
}

bool TWaveAudioOut::WriteDeviceVolume(WORD& Left, WORD& Right)
{
    const TWaveOutCapabilities caps = OutputCaps();
    if (!FOptions.Contains(woSetVolume) || !HasHandle() || !caps.Contains(wcVolume)) return false;
    if (!caps.Contains(wcLeftRightVolume)) {
        const WORD mean = static_cast<WORD>((DWORD{Left} + DWORD{Right}) / 2);
        Left = mean;
        Right = mean;
    }
    return waveOutSetVolume(Handle(), JoinVolume(Left, Right)) == MMSYSERR_NOERROR;
}

TWaveOutOptions TWaveAudioOut::Options()
{
    TLock lock(*this);
    return FOptions;
}

void TWaveAudioOut::SetOptions(TWaveOutOptions Value)
{
    TLock lock(*this);
    if (Value == FOptions) return;
    FOptions = Value;
    if (HasHandle()) ApplyOptions();
}

WORD TWaveAudioOut::GetVolume()
{
    TLock lock(*this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    return static_cast<WORD>((DWORD{FVolumeLeft} + DWORD{FVolumeRight}) / 2);
}

void TWaveAudioOut::SetVolume(WORD Value)
{
    TLock lock(*this);
    FVolumeLeft = Clamped(Value);
    FVolumeRight = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

WORD TWaveAudioOut::GetVolumeLeft()
{
    TLock lock(*this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    return FVolumeLeft;
}

void TWaveAudioOut::SetVolumeLeft(WORD Value)
{
    TLock lock(*this);
    FVolumeLeft = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

WORD TWaveAudioOut::GetVolumeRight()
{
    TLock lock(*this);
    ReadDeviceVolume(FVolumeLeft, FVolumeRight);
    return FVolumeRight;
}

void TWaveAudioOut::SetVolumeRight(WORD Value)
{
    TLock lock(*this);
    FVolumeRight = Clamped(Value);
    WriteDeviceVolume(FVolumeLeft, FVolumeRight);
}

double TWaveAudioOut::GetPitch()
{
    TLock lock(*this);
    if (!HasHandle()) return FPitch;
    if (!OutputCaps().Contains(wcPitch)) return 1.0;
    DWORD value = 0;
    if (waveOutGetPitch(Handle(), &value) != MMSYSERR_NOERROR) return FPitch;
    return FixedToFloat(value);
}

void TWaveAudioOut::SetPitch(double Value)
{
    TLock lock(*this);
    if (std::isnan(Value) || Value == FPitch) return;
    FPitch = Value;
    if (HasHandle() && FOptions.Contains(woSetPitch) && OutputCaps().Contains(wcPitch))
        waveOutSetPitch(Handle(), FloatToFixed(FPitch));
}

double TWaveAudioOut::GetPlaybackRate()
{
    TLock lock(*this);
    if (!HasHandle()) return FPlaybackRate;
    if (!OutputCaps().Contains(wcPlaybackRate)) return 1.0;
    DWORD value = 0;
    if (waveOutGetPlaybackRate(Handle(), &value) != MMSYSERR_NOERROR) return FPlaybackRate;
    return FixedToFloat(value);
}

void TWaveAudioOut::SetPlaybackRate(double Value)
{
    TLock lock(*this);
    if (std::isnan(Value) || Value == FPlaybackRate) return;
    FPlaybackRate = Value;
    if (HasHandle() && FOptions.Contains(woSetPlaybackRate) && OutputCaps().Contains(wcPlaybackRate))
        waveOutSetPlaybackRate(Handle(), FloatToFixed(FPlaybackRate));
}

bool TWaveAudioOut::IsPitchStored()
{
    TLock lock(*this);
    return FPitch != 1.0;
}

bool TWaveAudioOut::IsPlaybackRateStored()
{
    TLock lock(*this);
    return FPlaybackRate != 1.0;
}
