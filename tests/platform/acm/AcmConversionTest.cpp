// What comes out of a conversion: exact sample mapping at one rate, and a resampled sine that
// keeps its frequency and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/acm/AudioCompression.h"
#include "tests/support/Pcm.h"
#include "tests/support/Signal.h"

using test_support::Pcm;

namespace {

// Takes one complete signal through the whole stream life: open, size, prepare, convert,
// unprepare, close. The checks are non-fatal, so a failing step is reported and the later ones
// still run. The size query gives an upper bound for the output, and the vector is cut afterwards
// to the bytes really written.
std::vector<BYTE> Convert(const WAVEFORMATEX& src, std::vector<BYTE> in, const WAVEFORMATEX& dst)
{
    HACMSTREAM h = nullptr;
    EXPECT_EQ(acmStreamOpen(&h, nullptr, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME), 0u);
    DWORD n = 0;
    EXPECT_EQ(acmStreamSize(h, DWORD(in.size()), &n, ACM_STREAMSIZEF_SOURCE), 0u);
    std::vector<BYTE> out(n);
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = in.data();
    hdr.cbSrcLength = DWORD(in.size());
    hdr.pbDst = out.data();
    hdr.cbDstLength = n;
    EXPECT_EQ(acmStreamPrepareHeader(h, &hdr, 0), 0u);
    // START and END together declare that this one buffer is the entire signal, which a stream
    // that changes the rate insists on.
    EXPECT_EQ(acmStreamConvert(h, &hdr, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END), 0u);
    EXPECT_EQ(acmStreamUnprepareHeader(h, &hdr, 0), 0u);
    EXPECT_EQ(acmStreamClose(h, 0), 0u);
    // Has to come before the resize: a used length above n would otherwise just lengthen the
    // vector with zeros.
    EXPECT_LE(hdr.cbDstLengthUsed, n);
    out.resize(hdr.cbDstLengthUsed);
    return out;
}

// Packs the values as 16-bit samples in the machine's own byte order. Values must fit 16 bits,
// since the cast would drop the upper ones.
std::vector<BYTE> Words(std::initializer_list<int> v)
{
    std::vector<BYTE> b(v.size() * 2);
    std::size_t i = 0;
    for (int x : v) {
        auto s = std::int16_t(x);
        std::memcpy(&b[2 * i++], &s, 2);
    }
    return b;
}

}  // namespace

TEST(AcmPcmMapping, MapsSamplesExactlyAtOneRate)
{
    struct Case {
        const char* what;
        WAVEFORMATEX src;
        std::vector<BYTE> in;
        WAVEFORMATEX dst;
        std::vector<BYTE> out;
    };
    // Widening is (x - 128) * 256, so 129 gives 256. Narrowing adds 128, divides by 256 rounding
    // down and adds 128 again: -129 gives 127, -128 gives 128, and 32767 would reach 256 but clips
    // to 255. Mixing to mono rounds the mean down, so -1 and 0 give -1. The 8-bit pair 0 and 255
    // is averaged after widening: (-32768 + 32512) / 2 = -128, a value that averaging in 8 bits
    // could not produce.
    const Case cases[] = {
        {"8 to 16 bits", Pcm(1, 8, 8000), {0, 1, 127, 128, 129, 255}, Pcm(1, 16, 8000),
         Words({-32768, -32512, -256, 0, 256, 32512})},
        // To the nearest step, halves up; the top of the range clips instead of wrapping.
        {"16 to 8 bits", Pcm(1, 16, 8000), Words({-32768, -129, -128, 127, 128, 32383, 32384, 32767}),
         Pcm(1, 8, 8000), {0, 127, 128, 128, 129, 254, 255, 255}},
        {"stereo to mono", Pcm(2, 16, 11025), Words({1000, 2000, -1, 0, 32767, 32767, -32768, -32768, 32767, -32768}),
         Pcm(1, 16, 11025), Words({1500, -1, 32767, -32768, -1})},
        {"mono to stereo", Pcm(1, 16, 22050), Words({5, -7}), Pcm(2, 16, 22050), Words({5, 5, -7, -7})},
        {"8-bit stereo to 16-bit mono", Pcm(2, 8, 48000), {0, 255, 200, 100}, Pcm(1, 16, 48000),
         Words({-128, 150 * 256 - 32768})},
        {"16-bit mono to 8-bit stereo", Pcm(1, 16, 44100), Words({-32768, 256}), Pcm(2, 8, 44100), {0, 0, 129, 129}},
        {"same layout", Pcm(2, 16, 8000), Words({1, 2, 3, 4}), Pcm(2, 16, 8000), Words({1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BYTE> in = c.in;
        EXPECT_EQ(Convert(c.src, c.in, c.dst), c.out);
        EXPECT_EQ(in, c.in);
    }
}

// Widening yields exact multiples of 256, so narrowing has nothing to round: 200 becomes 18432 and
// returns as 200.
TEST(AcmPcmMapping, EightBitsSurviveARoundTripThroughSixteen)
{
    for (WORD ch : {1, 2}) {
        std::vector<BYTE> all(256 * ch);
        // In stereo the left channel counts up while the right holds the complement, so frame 3 is
        // 3 and 252. Both channels run through all 256 values, and a swap or mix would alter the
        // data.
        for (int i = 0; i < 256 * ch; ++i)
            all[i] = BYTE(ch == 1 ? i : (i / 2) ^ (i & 1 ? 0xFF : 0));
        auto wide = Convert(Pcm(ch, 8, 8000), all, Pcm(ch, 16, 8000));
        EXPECT_EQ(Convert(Pcm(ch, 16, 8000), wide, Pcm(ch, 8, 8000)), all);
    }
}

struct RateCase {
    DWORD from, to;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RateCase; without it a failure would print the raw bytes.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.from << " Hz to " << c.to << " Hz";
}

class AcmResampling : public ::testing::TestWithParam<RateCase> {};

TEST_P(AcmResampling, KeepsFrequencyAndLevelOfASine)
{
    const auto [from, to] = GetParam();
    // Scaling the tones by the lower rate keeps them under half of either rate. For 8000 Hz they
    // lie at 800 and 1360 Hz, against a limit of 4000.
    const double low = std::min(from, to);
    // Two tones well inside both bands, different per channel so that a swap or a mix shows.
    const auto left = signal_test::Sine(0.1 * low, 0.5), right = signal_test::Sine(0.17 * low, 0.4, 1.0);
    const signal_test::Wave mix = [&](double t) { return (left(t) + right(t)) / 2; };
    struct Layout {
        WORD srcCh, srcBits, dstCh, dstBits;
    };
    for (auto l : {Layout{1, 16, 1, 16}, Layout{2, 16, 2, 16}, Layout{2, 16, 1, 16}, Layout{1, 16, 2, 16},
                   Layout{2, 8, 2, 16}, Layout{2, 16, 2, 8}, Layout{1, 8, 2, 8}}) {
        SCOPED_TRACE(std::to_string(l.srcCh) + "ch " + std::to_string(l.srcBits) + " bit -> " +
                     std::to_string(l.dstCh) + "ch " + std::to_string(l.dstBits) + " bit");
        const WAVEFORMATEX src = Pcm(l.srcCh, l.srcBits, from), dst = Pcm(l.dstCh, l.dstBits, to);
        // About half a second; the extra 7 frames keep the length from being a round number, so
        // that the rounding of the output length matters.
        const std::size_t frames = from / 2 + 7;
        const auto in = signal_test::Render(src, frames, {left, right});
        const auto out = Convert(src, in, dst);

        const std::size_t outFrames = out.size() / dst.nBlockAlign;
        EXPECT_EQ(out.size() % dst.nBlockAlign, 0u);
        // The length is rounded to the nearest frame: 44100 to 48000 Hz turns 22057 frames into
        // 24007.6, hence 24008.
        EXPECT_EQ(outFrames, std::size_t(std::floor(double(frames) * to / from + 0.5)));
        // 8 bits anywhere on the way bound the result to their own noise floor.
        const bool wide = l.srcBits == 16 && l.dstBits == 16;
        for (unsigned c = 0; c < l.dstCh; ++c) {
            // A mono source is expected to carry the left tone into every output channel, a stereo
            // source going to mono the mean of both, and stereo to stereo keeps each channel in
            // place.
            const signal_test::Wave& ideal = l.srcCh == 1 ? left : l.dstCh == 1 ? mix : (c == 0 ? left : right);
            auto m = signal_test::Measure(dst, out.data(), outFrames, c, ideal);
            EXPECT_GE(m.SnrDb, wide ? 80.0 : 38.0) << "channel " << c;
            EXPECT_NEAR(m.LevelDb, 0.0, wide ? 0.01 : 0.1) << "channel " << c;
        }
    }
}

// The pairs go up and down, with simple ratios such as 1:2 and awkward ones such as 147:160 for
// 44100 to 48000. 7919 is prime and shares no factor with 44100, so that ratio cannot be reduced
// at all.
INSTANTIATE_TEST_SUITE_P(Rates, AcmResampling,
                         ::testing::Values(RateCase{44100, 48000}, RateCase{48000, 44100}, RateCase{8000, 48000},
                                           RateCase{48000, 8000}, RateCase{11025, 22050}, RateCase{22050, 11025},
                                           RateCase{44100, 8000}, RateCase{8000, 11025},
                                           // rates outside the table of twenty
                                           RateCase{7919, 44100}, RateCase{44100, 12345}, RateCase{96000, 32000}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the text from PrintTo, with its spaces, would not do.
                             return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to);
                         });
