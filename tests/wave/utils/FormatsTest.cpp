/*
 * Checks the wave format helpers against tables of expected results: filling PCM records, naming
 * and describing formats, converting between milliseconds and bytes, plus the option set and the
 * error classes. The PCM table serves as the reference for both the filled fields and the
 * description text. Descriptions depend on the global decimal separator, so the tests that compare
 * them with fixed text first pin it through a scoped guard.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "tests/support/WavePcm.h"
#include "wave/WaveUtils.h"

namespace {

using test_support::Pcm;

static_assert(sizeof(TPCMFormat) == 1);
static_assert(std::is_base_of_v<Exception, EWaveAudioError>);
static_assert(std::is_base_of_v<EWaveAudioError, EWaveAudioSysError>);
static_assert(std::is_base_of_v<EWaveAudioError, EWaveAudioInvalidOperation>);
// These two only prove that a call with such arguments compiles; the format pointer and the flag
// are passed as modifiable lvalues.
static_assert(std::is_invocable_v<TWaveAudioGetFormatEvent, TObject*, PWaveFormatEx&, bool&>);
static_assert(std::is_invocable_v<TWaveAudioFilterEvent, TObject*, void*, DWORD>);

// Sets the decimal separator for one test and puts the old one back.
class DecimalSeparator {
public:
    // The initializer list saves the old separator before the body overwrites it. The setting is
    // global, so a guard must live as long as the comparisons that rely on it, and the destructor
    // restores it even when a failed ASSERT returns early.
    explicit DecimalSeparator(char c) : FSaved(FormatSettings.DecimalSeparator) { FormatSettings.DecimalSeparator = c; }
    ~DecimalSeparator() { FormatSettings.DecimalSeparator = FSaved; }

private:
    char FSaved;
};

// Align is Channels * Bits / 8 and AvgBytes is Rate * Align: 16 bit stereo at 44100 Hz gives 2 *
// 16 / 8 = 4 and 44100 * 4 = 176400.
struct Row {
    TPCMFormat Format;
    DWORD Rate;
    WORD Channels, Bits, Align;
    DWORD AvgBytes;
    const char* Description;
};

// Rows stand in enumerator order, with value 1 at index 0. A row added or moved out of order fails
// the index check in the test below.
const Row Table[] = {
    {Mono8Bit8000Hz, 8000, 1, 8, 1, 8000, "PCM: 8.000 kHz, 8 Bit, Mono"},
    {Stereo8bit8000Hz, 8000, 2, 8, 2, 16000, "PCM: 8.000 kHz, 8 Bit, Stereo"},
    {Mono16bit8000Hz, 8000, 1, 16, 2, 16000, "PCM: 8.000 kHz, 16 Bit, Mono"},
    {Stereo16bit8000Hz, 8000, 2, 16, 4, 32000, "PCM: 8.000 kHz, 16 Bit, Stereo"},
    {Mono8bit11025Hz, 11025, 1, 8, 1, 11025, "PCM: 11.025 kHz, 8 Bit, Mono"},
    {Stereo8bit11025Hz, 11025, 2, 8, 2, 22050, "PCM: 11.025 kHz, 8 Bit, Stereo"},
    {Mono16bit11025Hz, 11025, 1, 16, 2, 22050, "PCM: 11.025 kHz, 16 Bit, Mono"},
    {Stereo16bit11025Hz, 11025, 2, 16, 4, 44100, "PCM: 11.025 kHz, 16 Bit, Stereo"},
    {Mono8bit22050Hz, 22050, 1, 8, 1, 22050, "PCM: 22.050 kHz, 8 Bit, Mono"},
    {Stereo8bit22050Hz, 22050, 2, 8, 2, 44100, "PCM: 22.050 kHz, 8 Bit, Stereo"},
    {Mono16bit22050Hz, 22050, 1, 16, 2, 44100, "PCM: 22.050 kHz, 16 Bit, Mono"},
    {Stereo16bit22050Hz, 22050, 2, 16, 4, 88200, "PCM: 22.050 kHz, 16 Bit, Stereo"},
    {Mono8bit44100Hz, 44100, 1, 8, 1, 44100, "PCM: 44.100 kHz, 8 Bit, Mono"},
    {Stereo8bit44100Hz, 44100, 2, 8, 2, 88200, "PCM: 44.100 kHz, 8 Bit, Stereo"},
    {Mono16bit44100Hz, 44100, 1, 16, 2, 88200, "PCM: 44.100 kHz, 16 Bit, Mono"},
    {Stereo16bit44100Hz, 44100, 2, 16, 4, 176400, "PCM: 44.100 kHz, 16 Bit, Stereo"},
    {Mono8bit48000Hz, 48000, 1, 8, 1, 48000, "PCM: 48.000 kHz, 8 Bit, Mono"},
    {Stereo8bit48000Hz, 48000, 2, 8, 2, 96000, "PCM: 48.000 kHz, 8 Bit, Stereo"},
    {Mono16bit48000Hz, 48000, 1, 16, 2, 96000, "PCM: 48.000 kHz, 16 Bit, Mono"},
    {Stereo16bit48000Hz, 48000, 2, 16, 4, 192000, "PCM: 48.000 kHz, 16 Bit, Stereo"},
};

TEST(PCMFormats, EachValueFillsItsRowOverAnyOldBytes)
{
    DecimalSeparator dot('.');
    for (int i = 0; i < 20; ++i) {
        const Row& r = Table[i];
        ASSERT_EQ(static_cast<int>(r.Format), i + 1);
        SCOPED_TRACE(r.Description);
        WAVEFORMATEX w;
        // Start from all ones so that a field the call leaves unwritten shows up as a mismatch;
        // with a zeroed record a skipped cbSize would pass unnoticed.
        std::memset(&w, 0xFF, sizeof w);
        FillPCMFormat(&w, r.Format);
        EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(w.nChannels, r.Channels);
        EXPECT_EQ(w.nSamplesPerSec, r.Rate);
        EXPECT_EQ(w.nAvgBytesPerSec, r.AvgBytes);
        EXPECT_EQ(w.nBlockAlign, r.Align);
        EXPECT_EQ(w.wBitsPerSample, r.Bits);
        EXPECT_EQ(w.cbSize, 0);
        EXPECT_EQ(DescribeWaveFormat(&w), r.Description);
    }
}

TEST(PCMFormats, NonePCMWritesNothing)
{
    // 0 and 21 lie just outside the valid values 1 to 20, and 255 is the largest the one-byte type
    // can hold.
    for (int v : {0, 21, 255}) {
        BYTE block[18];
        std::memset(block, 0xFF, sizeof block);
        FillPCMFormat(reinterpret_cast<PWaveFormatEx>(block), static_cast<TPCMFormat>(v));
        for (BYTE b : block)
            ASSERT_EQ(b, 0xFF) << v;
    }
}

// An index outside its range leaves that field alone, while the tag, cbSize and the two derived
// fields are still written. Here 3 channels and 32000 Hz survive and only the bits become 16, so
// the alignment is 3 * 16 / 8 = 6 and the byte rate 32000 * 6 = 192000.
TEST(PCMFormats, OutOfRangeIndicesKeepTheirFields)
{
    WAVEFORMATEX w{};
    w.wFormatTag = 0x55;
    w.nChannels = 3;
    w.nSamplesPerSec = 32000;
    w.cbSize = 12;
    FillPCMFormatFields(&w, 7, 9, 1);
    EXPECT_EQ(w.wFormatTag, 1);
    EXPECT_EQ(w.nChannels, 3);
    EXPECT_EQ(w.nSamplesPerSec, 32000u);
    EXPECT_EQ(w.wBitsPerSample, 16);
    EXPECT_EQ(w.nBlockAlign, 6);
    EXPECT_EQ(w.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(w.cbSize, 0);
    // Bits out of range too: the block alignment follows the fields as they stand.
    w.wBitsPerSample = 12;
    // Now the bits index is the one out of range. With two channels at 8000 Hz and the kept 12
    // bits, the alignment is 2 * 12 / 8 = 3 and the byte rate 8000 * 3 = 24000.
    FillPCMFormatFields(&w, 1, 0, 2);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.wBitsPerSample, 12);
    EXPECT_EQ(w.nBlockAlign, 3);
    EXPECT_EQ(w.nAvgBytesPerSec, 24000u);
}

TEST(FormatTags, ThirteenHaveANameAndNoOtherDoes)
{
    const struct {
        WORD tag;
        const char* name;
    } named[] = {{1, "PCM"},   {2, "Microsoft ADPCM"}, {3, "PCM IEEE"}, {4, "VSELP"},
                 {5, "CSVD"},  {6, "A-Law"},           {7, "u-Law"},    {8, "DTS"},
                 {0x11, "IMA ADPCM"}, {0x31, "GSM 6.10"}, {0x43, "Microsoft G.723.1"}, {0x50, "MPEG"},
                 {0x55, "MPEG Layer-3"}};
    int count = 0;
    // The counter is wider than the tag on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (unsigned t = 0; t <= 0xFFFF; ++t) {
        const std::string name = FormatTagName(static_cast<WORD>(t));
        const char* expected = "";
        for (const auto& n : named)
            if (n.tag == t)
                expected = n.name;
        ASSERT_EQ(name, expected) << t;
        count += !name.empty();
    }
    // Guards the list above as well: a tag entered twice would bring the count below 13.
    EXPECT_EQ(count, 13);
}

// The name is left out for an unknown tag and the bits when they are 0, which gives the four
// patterns. One and two channels are spelled out; other counts, 0 included, appear as a number
// with "Ch". The largest rate needs all ten digits, more than a single-precision quotient could
// keep.
TEST(Descriptions, FollowTheFourPatterns)
{
    DecimalSeparator dot('.');
    const struct {
        WORD tag;
        DWORD rate;
        WORD bits, channels;
        const char* text;
    } cases[] = {
        {2, 22050, 4, 1, "Microsoft ADPCM: 22.050 kHz, 4 Bit, Mono"},
        {85, 44100, 0, 2, "MPEG Layer-3: 44.100 kHz, Stereo"},
        {0x9999, 48000, 0, 6, "48.000 kHz, 6 Ch"},
        {1, 8000, 16, 0, "PCM: 8.000 kHz, 16 Bit, 0 Ch"},
        {0, 11025, 8, 2, "11.025 kHz, 8 Bit, Stereo"},
        {0xFFFF, 4294967295u, 65535, 65535, "4294967.295 kHz, 65535 Bit, 65535 Ch"},
        {7, 0, 0, 0, "u-Law: 0.000 kHz, 0 Ch"},
        {1, 999, 8, 1, "PCM: 0.999 kHz, 8 Bit, Mono"},
    };
    for (const auto& c : cases) {
        WAVEFORMATEX w{};
        w.wFormatTag = c.tag;
        w.nSamplesPerSec = c.rate;
        w.wBitsPerSample = c.bits;
        w.nChannels = c.channels;
        EXPECT_EQ(DescribeWaveFormat(&w), c.text);
    }
}

TEST(Descriptions, UseTheUsersDecimalSeparator)
{
    DecimalSeparator comma(',');
    WAVEFORMATEX w;
    FillPCMFormat(&w, Stereo16bit44100Hz);
    EXPECT_EQ(DescribeWaveFormat(&w), "PCM: 44,100 kHz, 16 Bit, Stereo");
}

TEST(ChannelNamesTable, NamesOneAndTwo)
{
    EXPECT_STREQ(ChannelNames[1], "Mono");
    EXPECT_STREQ(ChannelNames[2], "Stereo");
}

// The byte count is first rounded to nearest, then raised to a whole block. 10 ms of 8 bit stereo
// at 11025 Hz is 220.5 bytes, so 221, then 222; in mono 110.25 becomes 110, not 111.
TEST(Durations, BufferSizesRoundUpToWholeBlocks)
{
    const struct {
        TPCMFormat f;
        LONG ms;
        DWORD bytes;
    } cases[] = {{Mono8bit11025Hz, 10, 110}, {Stereo8bit11025Hz, 10, 222}, {Stereo16bit11025Hz, 10, 444},
                 {Stereo16bit44100Hz, 10, 1764}, {Mono16bit8000Hz, 0, 0}, {Stereo16bit48000Hz, 5000, 960000},
                 {Mono8Bit8000Hz, 1, 8}};
    for (const auto& c : cases) {
        const WAVEFORMATEX w = Pcm(c.f);
        EXPECT_EQ(DurationToBufferSize(&w, c.ms), c.bytes) << DescribeWaveFormat(&w) << " " << c.ms;
    }
}

// Same first rounding, but the result is then cut to a whole block: 220.5 becomes 221 and then
// 220, and 441 becomes 440 with 4-byte blocks. In 8 bit mono nothing is cut, so 220.5 stays at
// 221.
TEST(Durations, DataSizesRoundDownToWholeBlocks)
{
    const struct {
        TPCMFormat f;
        LONG ms;
        DWORD bytes;
    } cases[] = {{Stereo8bit11025Hz, 10, 220}, {Stereo16bit11025Hz, 10, 440}, {Mono8bit22050Hz, 10, 221},
                 {Stereo16bit44100Hz, 10, 1764}, {Stereo16bit44100Hz, 1, 176}, {Mono16bit8000Hz, 0, 0}};
    for (const auto& c : cases) {
        const WAVEFORMATEX w = Pcm(c.f);
        EXPECT_EQ(DurationToDataSize(&w, c.ms), c.bytes) << DescribeWaveFormat(&w) << " " << c.ms;
    }
}

// An alignment of 0 must skip the block step, since rounding to a multiple of it would divide by
// zero. What remains is the plain 220.5 rounded to 221.
TEST(Durations, BlockAlignZeroOrOneMeansNoRounding)
{
    WAVEFORMATEX w = Pcm(Stereo8bit11025Hz);
    for (WORD align : {0, 1}) {
        w.nBlockAlign = align;
        EXPECT_EQ(DurationToBufferSize(&w, 10), 221u);
        EXPECT_EQ(DurationToDataSize(&w, 10), 221u);
    }
}

TEST(Durations, BytesToDurationRoundsToNearest)
{
    const WAVEFORMATEX s16 = Pcm(Stereo16bit44100Hz);
    const WAVEFORMATEX m8 = Pcm(Mono8bit11025Hz);
    EXPECT_EQ(BytesToDuration(&s16, 1764), 10);
    // 6 bytes at 11025 per second last 0.54 ms and round to 1; 5 bytes last 0.45 ms and round to
    // 0.
    EXPECT_EQ(BytesToDuration(&m8, 6), 1);
    EXPECT_EQ(BytesToDuration(&m8, 5), 0);
    EXPECT_EQ(BytesToDuration(&m8, 0), 0);
    WAVEFORMATEX zero = s16;
    // A byte rate of 0 has no meaningful duration, so the answer is 0 for whatever count is given,
    // negative ones included, instead of a division by zero.
    zero.nAvgBytesPerSec = 0;
    for (LONG n : {0, 1, 1764, 0x7FFFFFFF, -5})
        EXPECT_EQ(BytesToDuration(&zero, n), 0);
}

TEST(OutOptions, OneBitPerValueInValueOrder)
{
    TWaveOutOptions none;
    EXPECT_TRUE(none.Empty());
    const TWaveOutOptions all{woSetVolume, woSetPitch, woSetPlaybackRate};
    // Volume, pitch and playback rate take bits 1, 2 and 4, which add up to 7.
    EXPECT_EQ(all.Bits(), 7);
    EXPECT_EQ(TWaveOutOptions{woSetPlaybackRate}.Bits(), 4);
    TWaveOutOptions s{woSetPitch};
    EXPECT_TRUE(s.Contains(woSetPitch));
    EXPECT_FALSE(s.Contains(woSetVolume));
    s.Include(woSetVolume);
    s.Exclude(woSetPitch);
    EXPECT_EQ(s, TWaveOutOptions{woSetVolume});
    // From here s holds only the volume option. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(all - s, (TWaveOutOptions{woSetPitch, woSetPlaybackRate}));
    EXPECT_EQ(s + TWaveOutOptions{woSetPitch}, (TWaveOutOptions{woSetVolume, woSetPitch}));
    EXPECT_EQ(all * s, s);
}

TEST(AudioErrors, CarryTheirMessageThroughTheBase)
{
    try {
        // Caught by reference to the base, so the object is not sliced and ClassName can still
        // report the derived type that was thrown.
        throw EWaveAudioSysError("The device is busy.");
    } catch (const EWaveAudioError& e) {
        EXPECT_EQ(e.Message(), "The device is busy.");
        EXPECT_EQ(e.ClassName(), "EWaveAudioSysError");
    }
}

}  // namespace
