/*
 * Converts PCM frames between 8 and 16 bits, mono and stereo, and different sample rates. With
 * equal rates Convert hands the frames to Remix, which copies them or runs one of the loops in a
 * table built at compile time. Otherwise Resample brings the source into the form its soxr handle
 * was created for, runs the filter and spreads the result over the destination layout. Lengths are
 * counted in whole frames and turned back into bytes at the end. The soxr handle is kept between
 * calls and changed by each, so resampling calls on one converter must not overlap.
 */
#include "platform/acm/PcmConverter.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace acm {

// Samples are copied to and from the buffers without swapping bytes.
static_assert(std::endian::native == std::endian::little, "wave data is little-endian, as the host");

std::optional<PcmLayout> PcmLayoutOf(const WAVEFORMATEX& Format)
{
    if (Format.wFormatTag != WAVE_FORMAT_PCM)
        return std::nullopt;
    if (Format.nChannels != 1 && Format.nChannels != 2)
        return std::nullopt;
    if (Format.wBitsPerSample != 8 && Format.wBitsPerSample != 16)
        return std::nullopt;
    if (Format.nSamplesPerSec == 0)
        return std::nullopt;
    PcmLayout l{Format.nChannels, Format.wBitsPerSample, Format.nSamplesPerSec};
    // A record whose sizes disagree with its layout would give data that its own header misdescribes.
    if (Format.nBlockAlign != l.BlockAlign())
        return std::nullopt;
    // Compared in 64 bits, so a product that wraps cannot match: blocks of 4 at 0x40000000 Hz
    // would come to 0 in 32 bits. A correct 16-bit stereo record at 44100 Hz states 176400.
    if (std::uint64_t{Format.nAvgBytesPerSec} != std::uint64_t{l.BlockAlign()} * l.Rate)
        return std::nullopt;
    return l;
}

namespace {

// Samples travel between layouts on a 16-bit scale.
template <unsigned Bits>
int ReadSample(const BYTE* p)
{
    if constexpr (Bits == 8) {
        // 8-bit samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
        // 32512.
        return (int(p[0]) - 128) * 256;
    } else {
        std::int16_t v;
        // The buffer may start at an odd address, so the sample is copied out rather than read
        // through a cast pointer.
        std::memcpy(&v, p, 2);
        return v;
    }
}

template <unsigned Bits>
void WriteSample(BYTE* p, int v)
{
    if constexpr (Bits == 8) {
        // The top needs the clamp: 32767 + 128 shifted by 8 is 128, which is cut to 127 and stored
        // as 255.
        int q = std::clamp((v + 128) >> 8, -128, 127);  // to nearest, so 8 -> 16 -> 8 is exact
        p[0] = BYTE(q + 128);
    } else {
        // Needs no clamp, as callers pass 16-bit samples or the mean of two, which stays in range.
        auto s = std::int16_t(v);
        std::memcpy(p, &s, 2);
    }
}

// The parameters are bits and channels of the source, then of the destination. Being constants,
// they leave no layout test inside the loop. A mono source fills both sides of a stereo
// destination.
template <unsigned SB, unsigned SC, unsigned DB, unsigned DC>
void RemixFrames(const BYTE* s, std::size_t n, BYTE* d)
{
    constexpr unsigned SS = SB / 8, DS = DB / 8;
    for (std::size_t i = 0; i < n; ++i, s += SC * SS, d += DC * DS) {
        int a = ReadSample<SB>(s);
        int b = a;
        if constexpr (SC == 2)
            b = ReadSample<SB>(s + SS);
        if constexpr (DC == 1) {
            // The sum is formed in int, so two full-scale samples do not overflow; the shift
            // rounds down, so 3 and -4 give -1.
            WriteSample<DB>(d, SC == 2 ? (a + b) >> 1 : a);
        } else {
            WriteSample<DB>(d, a);
            WriteSample<DB>(d + DS, b);
        }
    }
}

using RemixFn = void (*)(const BYTE*, std::size_t, BYTE*);

constexpr unsigned LayoutIndex(unsigned Bits, unsigned Channels)
{
    // Numbers the layouts 0 to 3: 8-bit mono, 8-bit stereo, 16-bit mono, 16-bit stereo.
    return (Bits == 16 ? 2u : 0u) | (Channels == 2 ? 1u : 0u);
}

template <unsigned I>
constexpr RemixFn RemixFor()
{
    // The upper two bits are the source layout and the lower two the destination, which must match
    // the index built in Remix. Entry 13, binary 1101, goes from 16-bit stereo to 8-bit stereo.
    constexpr unsigned s = I >> 2, d = I & 3;
    return &RemixFrames<(s & 2) ? 16 : 8, (s & 1) ? 2 : 1, (d & 2) ? 16 : 8, (d & 1) ? 2 : 1>;
}

template <unsigned... I>
constexpr std::array<RemixFn, sizeof...(I)> MakeRemixTable(std::integer_sequence<unsigned, I...>)
{
    return {RemixFor<I>()...};
}

constexpr auto kRemix = MakeRemixTable(std::make_integer_sequence<unsigned, 16>{});

bool Aligned2(const void* p)
{
    return (reinterpret_cast<std::uintptr_t>(p) & 1) == 0;
}

// The product is formed in 128 bits and the result capped at the 64-bit maximum. 1000 frames from
// 44100 to 48000 Hz are 1088.4, hence 1089.
std::uint64_t ResampledFrames(std::uint64_t Frames, DWORD From, DWORD To)
{
    // Rounded up: the resampler gives the nearest whole count, never more.
    unsigned __int128 n = (static_cast<unsigned __int128>(Frames) * To + From - 1) / From;
    return n > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(n);
}

}  // namespace

struct PcmConverter::Resampler {
    soxr_t Handle = nullptr;
    unsigned Channels = 0;  // the fewer of the two layouts': a mono side is resampled as mono
    bool InInt16 = false;   // source handed over as it lies
    bool OutInt16 = false;  // 16-bit output rounded and clipped by the resampler

    ~Resampler()
    {
        if (Handle)
            soxr_delete(Handle);
    }
};

std::unique_ptr<PcmConverter> PcmConverter::Create(const PcmLayout& Src, const PcmLayout& Dst)
{
    std::unique_ptr<PcmConverter> c(new PcmConverter(Src, Dst));
    if (!c->ChangesRate())
        return c;
    auto r = std::make_unique<Resampler>();
    r->Channels = std::min(Src.Channels, Dst.Channels);
    // Samples can be passed on untouched only if they are 16-bit and need no mixing; otherwise
    // Resample builds floats first.
    r->InInt16 = Src.Bits == 16 && Src.Channels == r->Channels;
    r->OutInt16 = Dst.Bits == 16;
    soxr_io_spec_t io = soxr_io_spec(r->InInt16 ? SOXR_INT16_I : SOXR_FLOAT32_I,
                                     r->OutInt16 ? SOXR_INT16_I : SOXR_FLOAT32_I);
    // No dither: the output is deterministic, and rounding alone keeps a 16-bit result far above
    // the noise floor that any caller of ours asks for.
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    r->Handle = soxr_create(Src.Rate, Dst.Rate, r->Channels, &err, &io, &q, &rt);
    // A refusal by soxr becomes a null converter, which callers report as no conversion possible;
    // r frees a handle if there is one.
    if (err || !r->Handle)
        return nullptr;
    c->FResampler = std::move(r);
    return c;
}

PcmConverter::PcmConverter(const PcmLayout& Src, const PcmLayout& Dst) : FSrc(Src), FDst(Dst) {}

PcmConverter::~PcmConverter() = default;

std::uint64_t PcmConverter::MaxOutputBytes(std::uint64_t SrcBytes) const
{
    std::uint64_t frames = SrcBytes / FSrc.BlockAlign();
    if (ChangesRate())
        frames = ResampledFrames(frames, FSrc.Rate, FDst.Rate);
    // Tested by division, because the product itself could wrap and look like a small size.
    if (frames > std::numeric_limits<std::uint64_t>::max() / FDst.BlockAlign())
        return std::numeric_limits<std::uint64_t>::max();
    return frames * FDst.BlockAlign();
}

std::size_t PcmConverter::Remix(const BYTE* Src, std::size_t Frames, BYTE* Dst) const
{
    if (Frames == 0)
        return 0;  // empty buffers may be null
    if (FSrc.Bits == FDst.Bits && FSrc.Channels == FDst.Channels) {
        std::memcpy(Dst, Src, Frames * FSrc.BlockAlign());
    } else {
        // Shift binds tighter than the bitwise or, so the source index lands in the upper two
        // bits.
        kRemix[LayoutIndex(FSrc.Bits, FSrc.Channels) << 2 | LayoutIndex(FDst.Bits, FDst.Channels)](
            Src, Frames, Dst);
    }
    return Frames;
}

bool PcmConverter::Convert(const BYTE* Src, DWORD SrcLength, BYTE* Dst, DWORD DstLength,
                           DWORD& SrcUsed, DWORD& DstUsed)
{
    SrcUsed = 0;
    DstUsed = 0;
    std::size_t frames = SrcLength / FSrc.BlockAlign();
    std::size_t room = DstLength / FDst.BlockAlign();
    std::size_t used = 0, made = 0;
    if (!ChangesRate()) {
        // One frame in gives one out, so the shorter side decides. 1001 bytes of 8-bit mono into
        // 1000 bytes of 16-bit mono convert 500 frames: 500 bytes used, 1000 made.
        used = made = Remix(Src, std::min(frames, room), Dst);
    } else if (frames > 0 && room > 0) {
        // On failure both byte counts stay 0, although the work may have begun.
        if (!Resample(Src, frames, Dst, room, used, made))
            return false;
    }
    SrcUsed = DWORD(used * FSrc.BlockAlign());
    DstUsed = DWORD(made * FDst.BlockAlign());
    return true;
}

bool PcmConverter::Resample(const BYTE* Src, std::size_t Frames, BYTE* Dst, std::size_t DstFrames,
                            std::size_t& FramesUsed, std::size_t& FramesOut)
{
    Resampler& r = *FResampler;
    const unsigned ch = r.Channels;

    std::vector<std::int16_t> in16;
    std::vector<float> inF;
    const void* in = Src;
    if (r.InInt16) {
        // soxr reads this buffer as 16-bit integers, so an odd address calls for an aligned copy.
        if (!Aligned2(Src)) {
            in16.resize(Frames * ch);
            std::memcpy(in16.data(), Src, Frames * ch * 2);
            in = in16.data();
        }
    } else {
        // Floats are scaled to the range from -1 to 1. In the mixing case the factor also halves
        // the sum: 16384 and 0 give 0.25.
        inF.resize(Frames * ch);
        const unsigned sb = FSrc.BlockAlign(), ss = FSrc.Bits / 8;
        const BYTE* s = Src;
        for (std::size_t i = 0; i < Frames; ++i, s += sb) {
            auto read = [&](const BYTE* p) {
                return float(FSrc.Bits == 8 ? ReadSample<8>(p) : ReadSample<16>(p));
            };
            if (FSrc.Channels == ch) {
                for (unsigned c = 0; c < ch; ++c)
                    inF[i * ch + c] = read(s + c * ss) * (1.0f / 32768.0f);
            } else {  // stereo into a mono destination: mix before resampling, half the work
                inF[i] = (read(s) + read(s + ss)) * (0.5f / 32768.0f);
            }
        }
        in = inF.data();
    }

    // Bounded by the room and by the length of the resampled signal, so a generous destination
    // does not enlarge the working buffer.
    const std::size_t want = std::min<std::uint64_t>(DstFrames, ResampledFrames(Frames, FSrc.Rate, FDst.Rate));
    // The resampler may touch a few bytes past the end of the output it is given (its wide copies
    // read back what they write), so it always writes into a block of ours with room to spare.
    constexpr std::size_t kSlack = 16;
    std::vector<std::int16_t> out16;
    std::vector<float> outF;
    void* out;
    if (r.OutInt16) {
        out16.resize(want * ch + kSlack);
        out = out16.data();
    } else {
        outF.resize(want * ch + kSlack);
        out = outF.data();
    }
    // Bytes per frame on either side of the resampler, used to step through the buffers; these
    // follow its layout, not FSrc or FDst.
    const std::size_t inSize = (r.InInt16 ? 2 : 4) * ch, outSize = (r.OutInt16 ? 2 : 4) * ch;

    // Forgets the signal of the previous call, so every call converts a complete signal of its
    // own.
    soxr_clear(r.Handle);
    std::size_t used = 0, made = 0;
    // One call may take or give only part of what is offered, so both counts advance until the
    // input is used up or the output is full. If the output fills first, FramesUsed may fall short
    // of Frames.
    while (used < Frames && made < want) {
        std::size_t idone = 0, odone = 0;
        if (soxr_process(r.Handle, static_cast<const BYTE*>(in) + used * inSize, Frames - used, &idone,
                         static_cast<BYTE*>(out) + made * outSize, want - made, &odone))
            return false;
        used += idone;
        made += odone;
        // Without progress on either side the loop would never end.
        if (idone == 0 && odone == 0)
            break;
    }
    while (made < want) {  // the end of the signal: drain what the filter still holds
        std::size_t odone = 0;
        // Null input tells soxr that the signal is over, so it releases the tail its filter has
        // held back.
        if (soxr_process(r.Handle, nullptr, 0, nullptr, static_cast<BYTE*>(out) + made * outSize,
                         want - made, &odone))
            return false;
        if (odone == 0)
            break;
        made += odone;
    }

    if (r.OutInt16 && FDst.Channels == ch) {
        std::memcpy(Dst, out16.data(), made * ch * 2);
    } else {
        const unsigned db = FDst.BlockAlign(), ds = FDst.Bits / 8;
        BYTE* d = Dst;
        for (std::size_t i = 0; i < made; ++i, d += db) {
            for (unsigned c = 0; c < FDst.Channels; ++c) {
                // A signal resampled as mono goes to each destination channel alike.
                const std::size_t k = i * ch + (ch == 1 ? 0 : c);
                // An 8-bit destination arrives as floats: 1.0 scales to 128, is clamped to 127 and
                // stored as 255, while -1.0 is stored as 0.
                if (r.OutInt16)
                    WriteSample<16>(d + c * ds, out16[k]);
                else
                    d[c] = BYTE(std::clamp(std::lrint(outF[k] * 128.0f), -128L, 127L) + 128);
            }
        }
    }
    FramesUsed = used;
    FramesOut = made;
    return true;
}

}  // namespace acm
