// ConvertAudioData over our own compression manager: real signals in, real formats out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/support/Pcm.h"
#include "tests/support/Signal.h"
#include "wave/WaveConvert.h"

using test_support::Pcm;

namespace {

// Feeds rendered PCM through ConvertAudioData and judges the result by its size, its signal and
// the heap count. The tests pass the fixture's data and size by reference; SetUp notes how many
// heap blocks exist, and TearDown frees data and expects the same number, so a leaked block fails
// the test that leaked it. By its end a test must therefore leave data null or pointing at a heap
// block.
class ConvertAudio : public ::testing::Test {
protected:
    void SetUp() override { blocks = HeapBlockCount(); }
    void TearDown() override
    {
        FreeMem(data);
        EXPECT_EQ(HeapBlockCount(), blocks);
    }
    void* data = nullptr;
    DWORD size = 0;
    std::size_t blocks = 0;
};

}  // namespace

TEST_F(ConvertAudio, ASineKeepsItsFrequencyAndLevel)
{
    struct Case {
        WAVEFORMATEX src, dst;
        double minSnr;
    };
    // The floor follows the coarser rounding: 8-bit steps of 1/128 leave a noise power of
    // (1/128)²/12, which caps the 0.35 sine near 40.8 dB, so the last case asks for 40.
    const Case cases[] = {
        {Pcm(2, 16, 44100), Pcm(2, 16, 48000), 80},
        {Pcm(2, 16, 48000), Pcm(2, 16, 22050), 80},
        {Pcm(1, 16, 8000), Pcm(2, 16, 44100), 80},
        {Pcm(2, 16, 11025), Pcm(2, 8, 8000), 40},
    };
    // Both tones lie below 4000 Hz, half the lowest rate used, so no case may filter them out;
    // their different frequencies expose swapped channels.
    const auto left = signal_test::Sine(997, 0.7), right = signal_test::Sine(1499, 0.35, 0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.src.nSamplesPerSec) + " -> " + std::to_string(c.dst.nSamplesPerSec));
        const std::size_t frames = c.src.nSamplesPerSec;  // one second
        const auto in = signal_test::Render(c.src, frames, {left, right});
        const auto copy = in;
        const WAVEFORMATEX src = c.src, dst = c.dst;
        // Frees the previous case's block; the null keeps TearDown from freeing it again if the
        // conversion below fails and leaves data alone.
        FreeMem(data);
        data = nullptr;
        ASSERT_TRUE(ConvertAudioData(&src, in.data(), DWORD(in.size()), &dst, data, size));
        EXPECT_EQ(size, DWORD{c.dst.nAvgBytesPerSec});
        EXPECT_EQ(MemSize(data), size);
        for (unsigned ch = 0; ch < c.dst.nChannels; ++ch) {
            // A mono source feeds both output channels, so each is compared with left.
            auto m = signal_test::Measure(c.dst, static_cast<BYTE*>(data), size / c.dst.nBlockAlign, ch,
                                          c.src.nChannels == 1 || ch == 0 ? left : right);
            EXPECT_GE(m.SnrDb, c.minSnr) << "channel " << ch;
            EXPECT_NEAR(m.LevelDb, 0, 0.05) << "channel " << ch;
        }
        // Only read: the source and both records are as they were.
        EXPECT_EQ(in, copy);
        EXPECT_EQ(std::memcmp(&src, &c.src, sizeof src), 0);
        EXPECT_EQ(std::memcmp(&dst, &c.dst, sizeof dst), 0);
    }
}

TEST_F(ConvertAudio, TheBlockHoldsWhatWasProducedNotTheEstimate)
{
    // 1000 frames at 44100 Hz are 1088.4 at 48000: room for 1089 is asked, 1088 come out.
    const WAVEFORMATEX src = Pcm(2, 16, 44100), dst = Pcm(2, 16, 48000);
    std::vector<BYTE> in(4000, 0);
    ASSERT_TRUE(ConvertAudioData(&src, in.data(), 4000, &dst, data, size));
    EXPECT_EQ(size, 1088u * 4);
    EXPECT_EQ(MemSize(data), size);
}

TEST_F(ConvertAudio, NoSamplesGiveSuccessWithoutABlock)
{
    const WAVEFORMATEX src = Pcm(2, 16, 48000), dst = Pcm(1, 8, 8000);
    BYTE in[8] = {};
    for (DWORD n : {0u, 3u, 8u}) {  // nothing, less than a frame, two frames that make a third of one
        data = reinterpret_cast<void*>(0x99);
        size = 5;
        EXPECT_TRUE(ConvertAudioData(&src, in, n, &dst, data, size)) << n;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(ConvertAudio, NoConversionLeavesTheCallersVariables)
{
    WAVEFORMATEX adpcm = Pcm(1, 16, 22050);
    adpcm.wFormatTag = 2;
    const WAVEFORMATEX pcm = Pcm(1, 16, 22050);
    BYTE in[64] = {};
    for (bool toPcm : {true, false}) {
        void* const mine = reinterpret_cast<void*>(0x99);
        data = mine;
        size = 1234;
        EXPECT_FALSE(ConvertAudioData(toPcm ? &adpcm : &pcm, in, sizeof in, toPcm ? &pcm : &adpcm, data, size));
        EXPECT_EQ(data, mine);
        EXPECT_EQ(size, 1234u);
        // The marker is no heap block, so it must be gone before TearDown calls FreeMem.
        data = nullptr;
    }
}
