// The wave output device component, with its volume, pitch and playback-rate settings.
#pragma once

#include "wave/WaveIO.h"

enum TWaveOutCapability : std::uint8_t {
    wcVolume,
    wcLeftRightVolume,
    wcPitch,
    wcPlaybackRate,
    wcSampleAccurate,
    wcAsynchronous
};

// A set of TWaveOutCapability, one bit per value in value order.
class TWaveOutCapabilities {
public:
    constexpr TWaveOutCapabilities() = default;
    constexpr TWaveOutCapabilities(std::initializer_list<TWaveOutCapability> Caps)
    {
        for (TWaveOutCapability c : Caps) Include(c);
    }
    constexpr bool Contains(TWaveOutCapability Cap) const { return (FBits & (1u << Cap)) != 0; }
    constexpr void Include(TWaveOutCapability Cap) { FBits = static_cast<std::uint8_t>(FBits | (1u << Cap)); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr std::uint8_t Bits() const { return FBits; }
    constexpr bool operator==(const TWaveOutCapabilities&) const = default;

private:
    std::uint8_t FBits = 0;
};

class TWaveAudioOut : public TWaveAudioIO {
public:
    explicit TWaveAudioOut(TComponent* Owner);

    HWAVEOUT Handle() const { return static_cast<HWAVEOUT>(FDeviceHandle.load()); }
    bool OwnBlocks() const { return FOwnBlocks; }
    void SetOwnBlocks(bool Value) { FOwnBlocks = Value; }
    LONG SeekBase() const { return FSeekBase.load(); }

    // Settings. The writers and readers take the device lock, so that the open handler on a
    // notification thread never sees a half-written value.
    TWaveOutOptions Options();
    void SetOptions(TWaveOutOptions Value);
    WORD GetVolume();
    void SetVolume(WORD Value);
    WORD GetVolumeLeft();
    void SetVolumeLeft(WORD Value);
    WORD GetVolumeRight();
    void SetVolumeRight(WORD Value);
    double GetPitch();
    void SetPitch(double Value);
    double GetPlaybackRate();
    void SetPlaybackRate(double Value);
    bool IsPitchStored();
    bool IsPlaybackRateStored();

    void WomOpen() override;
    void WomClose() override;
    void WomDone(PWaveHdr Header) override;
    // SeekBase plus the device's position.
    DWORD PositionMs() override;
    void PrimeHeaders() override;
    virtual bool ReadDeviceVolume(WORD& Left, WORD& Right);
    virtual bool WriteDeviceVolume(WORD& Left, WORD& Right);
    virtual void SeekMs(LONG Milliseconds);
    virtual bool PlayHeader(PWaveHdr Header);
    // True when the block was taken: written to the device, or, with TakeOwnership, held by a
    // header and freed at once because it could not be played. False leaves the block the
    // caller's (a size of 0, no header could be made, or a block not owned that failed).
    virtual bool PlayBlock(void* Buffer, DWORD BufferSize, DWORD Loops, bool TakeOwnership);
    virtual DWORD FillBlock(void* Buffer, DWORD BufferSize, DWORD& NumLoops);
    virtual DWORD SupplyBlock(void*& Buffer, DWORD& NumLoops, bool& FreeIt);

    TWaveOutCapabilities OutputCaps();
    void ApplyOptions();

protected:
    ~TWaveAudioOut() override = default;

    // Its close may wait for queued blocks to play out: an open is refused, not made to wait.
    bool OpenWaitsForPendingClose() const override { return false; }
    // Pushed blocks play in any format, and the pull path ends its data when it can make none.
    bool RefusesFormatWithoutBlocks() const override { return false; }
    // Its caller is to hear that the output could not be switched off and still plays.
    bool AbsorbsCloseFailure() const override { return false; }
    // The filter sees each block about to be played, and the level is measured on what it left.
    void HeaderQueuing(PWaveHdr Header) override;

    WORD FVolumeLeft = 75;
    WORD FVolumeRight = 75;
    double FPitch = 1.0;
    double FPlaybackRate = 1.0;
    TWaveOutOptions FOptions;
    bool FOwnBlocks = true;
    std::atomic<LONG> FSeekBase{0};

private:
    // The cases of a pull step (WomDone).
    void PullOwnBlock(PWaveHdr& Header, DWORD& NumLoops);
    void PullSuppliedBlock(PWaveHdr& Header, DWORD& NumLoops);
    DWORD SilenceBytes(DWORD Milliseconds, bool& Silence);
    void PlayPulled(PWaveHdr& Header, DWORD NumLoops);
};

DWORD JoinVolume(WORD Left, WORD Right);
DWORD FloatToFixed(double Value);
void SplitVolume(DWORD DeviceVolume, WORD& Left, WORD& Right);
double FixedToFloat(DWORD Value);
