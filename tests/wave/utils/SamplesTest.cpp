/*
 * Checks peak level, reversal, silence, volume and mixing on blocks of 8-bit and 16-bit PCM
 * values. The expected numbers treat bytes as unsigned around 128 and 16-bit values as signed and
 * little-endian, with divisions cut toward zero. Most blocks live in a GuardedBlock that ends at
 * an inaccessible page, so an access past the end crashes the test and cannot go unnoticed. P8 and
 * P16 are stereo formats, yet the operations see a run of single values and not frames. An odd
 * last byte in a 16-bit block belongs to no value and stays as it is.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "tests/support/Pcm.h"
#include "wave/WaveUtils.h"

namespace {

using Bytes = std::vector<BYTE>;

// Every case here is stereo at 8 kHz: only the sample width and the tag vary.
WAVEFORMATEX Stereo8k(WORD bits, WORD tag = WAVE_FORMAT_PCM)
{
    WAVEFORMATEX w = test_support::Pcm(2, bits, 8000);
    // Replaced last, so a format with a foreign tag differs from a PCM one in nothing else.
    w.wFormatTag = tag;
    return w;
}

const WAVEFORMATEX P8 = Stereo8k(8);
const WAVEFORMATEX P16 = Stereo8k(16);

Bytes Values16(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v) {
        // Going through the unsigned type keeps the bit pattern and makes the shift below plain:
        // -2 becomes 0xFFFE and is stored as FE FF, low byte first.
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
        b.push_back(static_cast<BYTE>(u));
        b.push_back(static_cast<BYTE>(u >> 8));
    }
    return b;
}

// A block whose last byte is the last one before an inaccessible page and whose first is right
// after one: touching anything outside it ends the test with a crash.
class GuardedBlock {
public:
    explicit GuardedBlock(const Bytes& content) : FSize(content.size())
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 5 gives 4096 and 4096 stays 4096. An
        // empty block gives 0, so it has no accessible page at all.
        const std::size_t inner = (FSize + page - 1) / page * page;
        FLength = inner + 2 * page;
        // Everything is reserved as inaccessible first. Opening the inner part afterwards leaves
        // one closed page on either side.
        FBase = static_cast<BYTE*>(mmap(nullptr, FLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (FBase == MAP_FAILED)
            throw std::runtime_error("mmap");
        mprotect(FBase + page, inner, PROT_READ | PROT_WRITE);
        // Pushes the content against the upper closed page: 5 bytes start at offset 4091 of a
        // 4096-byte inner part. An empty block points straight at the closed page, so touching it
        // at all crashes.
        FData = FBase + page + inner - FSize;
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (FSize)
            std::memcpy(FData, content.data(), FSize);
    }
    ~GuardedBlock() { munmap(FBase, FLength); }
    BYTE* Data() { return FData; }
    DWORD Size() const { return static_cast<DWORD>(FSize); }
    Bytes Content() const { return Bytes(FData, FData + FSize); }

private:
    std::size_t FSize, FLength;
    BYTE* FBase;
    BYTE* FData;
};

// Works on its own copy and returns it, so a test can put one peak behind a run of equal bytes in
// a single expression.
Bytes Cat8(Bytes b, BYTE last)
{
    b.push_back(last);
    return b;
}

// ---------------------------------------------------------------------------------------------

TEST(SampleFormats, RefusedFormatsLeaveTheBlockAlone)
{
    // Two rows have a supported width with a foreign tag, three have the PCM tag with an
    // unsupported width, so each condition has to refuse by itself.
    const WAVEFORMATEX refused[] = {Stereo8k(8, 2), Stereo8k(16, 3), Stereo8k(24), Stereo8k(0), Stereo8k(32)};
    const Bytes original = {1, 2, 3, 4, 5, 6};
    for (const WAVEFORMATEX& w : refused) {
        SCOPED_TRACE(w.wBitsPerSample);
        Bytes b = original;
        // -1 keeps a refusal apart from 0, the level of a silent or empty block.
        EXPECT_EQ(MeasurePeakPercent(b.data(), 6, &w), -1);
        EXPECT_FALSE(ReversePCMSamples(b.data(), 6, &w));
        EXPECT_FALSE(FillPCMSilence(b.data(), 6, &w));
        EXPECT_FALSE(ScalePCMVolume(b.data(), 6, &w, 100));
        // The filler shows whether a refused mix has written anything to the output.
        Bytes out(6, 0xEE);
        TMixBuffer in{b.data(), 6};
        EXPECT_FALSE(MixPCMBuffers(&in, 1, &w, out.data(), 6));
        EXPECT_EQ(b, original);
        EXPECT_EQ(out, Bytes(6, 0xEE));
    }
}

TEST(SampleFormats, EmptyBlocksAreAcceptedAndUntouched)
{
    for (const WAVEFORMATEX* w : {&P8, &P16}) {
        // No byte of this block can be touched, so even one stray read ahead of the length check
        // would crash.
        GuardedBlock g({});
        EXPECT_EQ(MeasurePeakPercent(g.Data(), 0, w), 0);
        EXPECT_TRUE(ReversePCMSamples(g.Data(), 0, w));
        EXPECT_TRUE(FillPCMSilence(g.Data(), 0, w));
        EXPECT_TRUE(ScalePCMVolume(g.Data(), 0, w, 100));
        TMixBuffer in{g.Data(), 0};
        EXPECT_TRUE(MixPCMBuffers(&in, 1, w, g.Data(), 0));
    }
}

TEST(PeakLevel, EightBitCountsOnlyThePositiveHalfWave)
{
    // The levels fit (peak - 128) * 100 / 127, cut toward zero. 192 gives 6400 / 127 = 50, 129
    // gives 100 / 127 = 0 and 130 gives 200 / 127 = 1. Bytes up to 128 count as 0, however far
    // below they lie.
    const struct {
        Bytes block;
        LONG level;
    } cases[] = {
        {Bytes(16, 127), 0},
        {Bytes(16, 0), 0},
        {Cat8(Bytes(40, 128), 255), 100},
        {Cat8(Bytes(3, 128), 192), 50},
        {Cat8(Bytes(3, 0), 129), 0},
        {Cat8(Bytes(3, 0), 130), 1},
        {Bytes(1000, 128), 0},
    };
    for (const auto& c : cases) {
        GuardedBlock g(c.block);
        EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P8), c.level);
    }
}

TEST(PeakLevel, EightBitFindsThePeakAnywhereInALongBlock)
{
    // The peak sits in every position class of a block longer than any internal stride.
    for (std::size_t at : {0u, 1u, 63u, 64u, 65u, 200u, 257u, 999u}) {
        // The background of 100 lies below the zero level and measures 0, so the 100 percent can
        // come from the single 255 alone.
        Bytes b(1000, 100);
        b[at] = 255;
        GuardedBlock g(b);
        EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P8), 100) << at;
    }
}

TEST(PeakLevel, SixteenBitCountsOnlyPositiveValues)
{
    // Here the divisor is 32767: 328 gives 32800 / 32767 = 1, while 327 still gives 0. -20000 is
    // farther from zero than 16384 but does not count.
    const struct {
        Bytes block;
        LONG level;
    } cases[] = {
        {Values16({-32768, -32768, -32768}), 0},
        {Values16({-1, 328, -32768}), 1},
        {Values16({327}), 0},
        {Values16({0, 16384, -20000}), 50},
        {Values16({32767}), 100},
    };
    for (const auto& c : cases) {
        GuardedBlock g(c.block);
        EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P16), c.level);
    }
    // Positions at the start, around 32 and at the very end of 500 values, so a value skipped by a
    // loop that works in larger steps would be missed.
    for (std::size_t at : {0u, 31u, 32u, 33u, 99u, 498u, 499u}) {
        Bytes b(1000);
        for (std::size_t i = 0; i < 500; ++i)
            std::memcpy(&b[2 * i], "\xfb\xff", 2);
        // The background set above is -5 in each value; this puts 32767, the highest value, at one
        // place.
        std::memcpy(&b[2 * at], "\xff\x7f", 2);
        GuardedBlock g(b);
        EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P16), 100) << at;
    }
}

TEST(PeakLevel, SixteenBitIgnoresAnOddTrailingByte)
{
    // The lone byte would read as a huge value if it were paired with what lies beyond the block.
    Bytes b = Values16({100, 200});
    b.push_back(0x7F);
    GuardedBlock g(b);
    // The larger value gives 200 * 100 / 32767 = 0. Completing the lone byte to a value would need
    // a read from the closed page.
    EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P16), 0);
}

TEST(Reversal, ReversesValuesNotBytesNorFrames)
{
    {
        // An odd count: the middle value stays in place.
        GuardedBlock g({1, 2, 3, 4, 5});
        ASSERT_TRUE(ReversePCMSamples(g.Data(), g.Size(), &P8));
        EXPECT_EQ(g.Content(), (Bytes{5, 4, 3, 2, 1}));
    }
    {
        GuardedBlock g({1, 2, 3, 4});
        ASSERT_TRUE(ReversePCMSamples(g.Data(), g.Size(), &P8));
        EXPECT_EQ(g.Content(), (Bytes{4, 3, 2, 1}));
    }
    {
        // Each pair of bytes must move as a unit; reversing the bytes themselves would swap low
        // and high.
        GuardedBlock g(Values16({10, 20, 30}));
        ASSERT_TRUE(ReversePCMSamples(g.Data(), g.Size(), &P16));
        EXPECT_EQ(g.Content(), Values16({30, 20, 10}));
    }
    {
        // Interleaved stereo L1 R1 L2 R2 becomes R2 L2 R1 L1.
        GuardedBlock g(Values16({1, -1, 2, -2}));
        ASSERT_TRUE(ReversePCMSamples(g.Data(), g.Size(), &P16));
        EXPECT_EQ(g.Content(), Values16({-2, 2, -1, 1}));
    }
    {
        // One value has no partner to swap with and must come out unchanged.
        GuardedBlock g({9});
        ASSERT_TRUE(ReversePCMSamples(g.Data(), 1, &P8));
        EXPECT_EQ(g.Content(), Bytes{9});
    }
}

TEST(Reversal, SixteenBitLeavesAnOddTrailingByte)
{
    Bytes b = Values16({10, 20, 30});
    b.push_back(0xAB);
    GuardedBlock g(b);
    ASSERT_TRUE(ReversePCMSamples(g.Data(), g.Size(), &P16));
    Bytes expected = Values16({30, 20, 10});
    // The lone byte stays last. A reversal of the whole block would have brought it to the front.
    expected.push_back(0xAB);
    EXPECT_EQ(g.Content(), expected);
}

TEST(Silence, EightBitIs7FAndSixteenBitIsZero)
{
    {
        GuardedBlock g({1, 2, 3, 4});
        ASSERT_TRUE(FillPCMSilence(g.Data(), g.Size(), &P8));
        // 0x7F is 127, one step below the 128 that scaling and mixing use as zero level. It
        // measures as 0 all the same, because only values above 128 count.
        EXPECT_EQ(g.Content(), Bytes(4, 0x7F));
        EXPECT_EQ(MeasurePeakPercent(g.Data(), g.Size(), &P8), 0);
    }
    {
        GuardedBlock g({1, 2, 3, 4, 5});
        ASSERT_TRUE(FillPCMSilence(g.Data(), g.Size(), &P16));
        EXPECT_EQ(g.Content(), (Bytes{0, 0, 0, 0, 5}));  // whole values only
    }
}

struct ScaleCase {
    int x;
    LONG percent;
    int expected;
};

TEST(Scaling, SixteenBitScalesAndClampsSymmetrically)
{
    // The change x * percent / 100 is cut toward zero first and then added. 3 by -50 gives 3 - 1 =
    // 2, whereas 3 * 50 / 100 in one step would give 1. The clamp is symmetric, so -32768 becomes
    // -32767 even at 0 percent.
    const ScaleCase cases[] = {
        {1000, 100, 2000},  {20000, 100, 32767},  {-20000, 100, -32767}, {3, -50, 2},
        {-3, -50, -2},      {-32768, 0, -32767},  {32767, 0, 32767},     {1234, -100, 0},
        {-1234, -100, 0},   {99, 1, 99},          {100, 1, 101},         {-100, 1, -101},
        // x * Percent far beyond 32 bits: formed in 64 bits, then clamped.
        {1000, INT_MAX, 32767}, {-1000, INT_MAX, -32767}, {1000, INT_MIN, -32767}, {-32768, INT_MIN, 32767},
        {32767, 65536, 32767},  {0, INT_MAX, 0},
    };
    for (const ScaleCase& c : cases) {
        GuardedBlock g(Values16({c.x}));
        ASSERT_TRUE(ScalePCMVolume(g.Data(), g.Size(), &P16, c.percent));
        EXPECT_EQ(g.Content(), Values16({c.expected})) << c.x << " by " << c.percent;
    }
}

TEST(Scaling, EightBitScalesTheDistanceFromTheZeroLevel)
{
    // The same rule applied to the distance from 128, with the result limited to 0..255. 160 by
    // 100 is 32 above, doubled to 64, hence 192; 192 by 100 would reach 256 and stops at 255. 125
    // by -50 is -3 + 1 = -2, hence 126.
    const ScaleCase cases[] = {
        {160, 100, 192}, {96, 100, 64},  {192, 100, 255}, {128, 100, 128}, {0, 100, 0},     {131, -50, 130},
        {125, -50, 126}, {255, -100, 128}, {0, -100, 128}, {200, 0, 200},  {200, INT_MAX, 255}, {50, INT_MAX, 0},
        {200, INT_MIN, 0}, {50, INT_MIN, 255},
    };
    for (const ScaleCase& c : cases) {
        GuardedBlock g({static_cast<BYTE>(c.x)});
        ASSERT_TRUE(ScalePCMVolume(g.Data(), 1, &P8, c.percent));
        EXPECT_EQ(g.Data()[0], c.expected) << c.x << " by " << c.percent;
    }
}

// Every byte value, wherever it stands in the block, is scaled on its own.
TEST(Scaling, EightBitScalesEveryByteValue)
{
    // Filled in descending order, so a value differs from its index and a mix-up of the two would
    // show.
    Bytes all(256);
    for (int v = 0; v < 256; ++v)
        all[v] = static_cast<BYTE>(255 - v);
    struct {
        LONG percent;
        // Doubling the distance from 128 is 128 + 2 * (x - 128) = 2 * x - 128. At -100 percent the
        // distance vanishes and 128 is left for any input.
        int (*expected)(int);
    } cases[] = {
        {0, [](int x) { return x; }},
        {100, [](int x) { return std::clamp(2 * x - 128, 0, 255); }},
        {-100, [](int) { return 128; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.percent);
        GuardedBlock g(all);
        ASSERT_TRUE(ScalePCMVolume(g.Data(), g.Size(), &P8, c.percent));
        for (int v = 0; v < 256; ++v)
            EXPECT_EQ(g.Data()[v], c.expected(all[v])) << all[v];
    }
}

TEST(Scaling, SixteenBitLeavesAnOddTrailingByte)
{
    Bytes b = Values16({1000});
    // 0x40 must come out as it went in: the block holds one value of two bytes, and this byte is
    // not scaled.
    b.push_back(0x40);
    GuardedBlock g(b);
    ASSERT_TRUE(ScalePCMVolume(g.Data(), g.Size(), &P16, 100));
    Bytes expected = Values16({2000});
    expected.push_back(0x40);
    EXPECT_EQ(g.Content(), expected);
}

TEST(Mixing, SixteenBitAveragesOverAllInputs)
{
    GuardedBlock a(Values16({1000, 3000}));
    GuardedBlock b(Values16({-1000}));
    TMixBuffer in[] = {{a.Data(), a.Size()}, {b.Data(), b.Size()}};
    GuardedBlock out(Bytes(4, 0xEE));
    ASSERT_TRUE(MixPCMBuffers(in, 2, &P16, out.Data(), out.Size()));
    // The sum is divided by the number of inputs, including those that have ended: (1000 - 1000) /
    // 2 = 0, then (3000 + 0) / 2 = 1500.
    EXPECT_EQ(out.Content(), Values16({0, 1500}));

    // -3 / 2 is -1 when cut toward zero; an arithmetic shift to the right would give -2.
    GuardedBlock c(Values16({-3}));
    GuardedBlock d(Values16({0}));
    TMixBuffer in2[] = {{c.Data(), c.Size()}, {d.Data(), d.Size()}};
    GuardedBlock out2(Bytes(2, 0xEE));
    ASSERT_TRUE(MixPCMBuffers(in2, 2, &P16, out2.Data(), 2));
    EXPECT_EQ(out2.Content(), Values16({-1}));  // truncated toward zero
}

TEST(Mixing, EightBitContinuesShortInputsWithTheZeroLevel)
{
    GuardedBlock a({200, 100});
    GuardedBlock b({100});
    TMixBuffer in[] = {{a.Data(), a.Size()}, {b.Data(), b.Size()}};
    GuardedBlock out(Bytes(3, 0xEE));
    // With an output length of 2 the third byte keeps its filler. The second value is (100 + 128)
    // / 2 = 114, as the shorter input goes on with 128.
    ASSERT_TRUE(MixPCMBuffers(in, 2, &P8, out.Data(), 2));
    EXPECT_EQ(out.Content(), (Bytes{150, 114, 0xEE}));
    ASSERT_TRUE(MixPCMBuffers(in, 2, &P8, out.Data(), 3));
    // Both inputs have ended before the third byte, so only the zero level is left.
    EXPECT_EQ(out.Content(), (Bytes{150, 114, 128}));
}

TEST(Mixing, ReadsLongInputsOnlyAsFarAsTheOutputNeeds)
{
    GuardedBlock a({10, 20, 30, 40});
    GuardedBlock b({30, 40, 50, 60});
    TMixBuffer in[] = {{a.Data(), a.Size()}, {b.Data(), b.Size()}};
    Bytes out(2, 0);
    ASSERT_TRUE(MixPCMBuffers(in, 2, &P8, out.data(), 2));
    // (10 + 30) / 2 = 20 and (20 + 40) / 2 = 30; the last two bytes of each input play no part.
    EXPECT_EQ(out, (Bytes{20, 30}));
    // One input: a copy. Three inputs, all counted.
    ASSERT_TRUE(MixPCMBuffers(in, 1, &P8, out.data(), 2));
    EXPECT_EQ(out, (Bytes{10, 20}));
    GuardedBlock c({255});
    TMixBuffer three[] = {{a.Data(), a.Size()}, {b.Data(), b.Size()}, {c.Data(), c.Size()}};
    ASSERT_TRUE(MixPCMBuffers(three, 3, &P8, out.data(), 2));
    EXPECT_EQ(out, (Bytes{98, 62}));  // (10+30+255)/3, (20+40+128)/3
}

TEST(Mixing, SixteenBitNeverReadsAnOddTrailingByteOrWritesOne)
{
    Bytes odd = Values16({400});
    odd.push_back(0x7F);  // paired with the next byte it would be read as a value
    GuardedBlock a(odd);
    GuardedBlock b(Values16({200, 200}));
    TMixBuffer in[] = {{a.Data(), a.Size()}, {b.Data(), b.Size()}};
    GuardedBlock out(Bytes(5, 0xEE));
    ASSERT_TRUE(MixPCMBuffers(in, 2, &P16, out.Data(), out.Size()));
    // The first input counts as one value and goes on with 0: (400 + 200) / 2 = 300, then (0 +
    // 200) / 2 = 100. Two whole values fit into the five output bytes, so the fifth keeps its
    // filler.
    Bytes expected = Values16({300, 100});
    expected.push_back(0xEE);
    EXPECT_EQ(out.Content(), expected);
}

TEST(Mixing, CountZeroGivesFalseAndTheArraysAreGivenBack)
{
    Bytes out(2, 0xEE);
    // Without inputs there is nothing to divide by, so the call is refused before the null array
    // or the output is touched.
    EXPECT_FALSE(MixPCMBuffers(nullptr, 0, &P8, out.data(), 2));
    EXPECT_FALSE(MixPCMBuffers(nullptr, -1, &P8, out.data(), 2));
    EXPECT_EQ(out, Bytes(2, 0xEE));
    const std::size_t blocks = HeapBlockCount();
    // This vector is created after the count and still lives when it is compared, so the equality
    // below relies on a count that leaves vector storage out.
    Bytes a{1, 2};
    TMixBuffer in{a.data(), 2};
    ASSERT_TRUE(MixPCMBuffers(&in, 1, &P16, out.data(), 2));
    EXPECT_EQ(HeapBlockCount(), blocks);
}

}  // namespace
