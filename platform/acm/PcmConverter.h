// The converter behind the compression-manager streams: PCM to PCM, 8 or 16 bits, one or two
// channels, any rate. Not part of the public interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/Types.h"
#include "platform/winmm/WaveFormat.h"

namespace acm {

struct PcmLayout {
    unsigned Channels = 0;
    unsigned Bits = 0;
    DWORD Rate = 0;

    unsigned BlockAlign() const { return Channels * Bits / 8; }
};

// The layout of a record that we convert from and to: a PCM tag, 1 or 2 channels, 8 or 16
// bits, a rate above 0, and block alignment and byte rate that agree with them.
std::optional<PcmLayout> PcmLayoutOf(const WAVEFORMATEX& Format);

class PcmConverter {
public:
    // Null when no conversion exists between the two layouts (the resampler refuses the rates).
    static std::unique_ptr<PcmConverter> Create(const PcmLayout& Src, const PcmLayout& Dst);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    bool ChangesRate() const { return FSrc.Rate != FDst.Rate; }
    // Bytes that a whole conversion of SrcBytes can produce at most; may exceed 32 bits.
    std::uint64_t MaxOutputBytes(std::uint64_t SrcBytes) const;
    // Converts the whole blocks of the source as one complete signal, writing no more than
    // DstLength bytes. False when the resampler failed. May throw std::bad_alloc.
    bool Convert(const BYTE* Src, DWORD SrcLength, BYTE* Dst, DWORD DstLength, DWORD& SrcUsed,
                 DWORD& DstUsed);

private:
    PcmConverter(const PcmLayout& Src, const PcmLayout& Dst);
    std::size_t Remix(const BYTE* Src, std::size_t Frames, BYTE* Dst) const;
    bool Resample(const BYTE* Src, std::size_t Frames, BYTE* Dst, std::size_t DstFrames,
                  std::size_t& FramesUsed, std::size_t& FramesOut);

    PcmLayout FSrc;
    PcmLayout FDst;
    struct Resampler;
    std::unique_ptr<Resampler> FResampler;
};

}  // namespace acm
