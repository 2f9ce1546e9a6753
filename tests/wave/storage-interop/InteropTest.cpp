// Files written by the adapter must be what other readers take them for: sox and Python's wave module.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtl/Classes.h"
#include "wave/WaveStorage.h"
#include "tests/support/ToolSupport.h"
#include "wave/WaveUtils.h"

namespace {

using namespace tool_support;
using Bytes = std::vector<std::uint8_t>;

// Sample values that are not silence and differ from block to block.
Bytes Signal(std::size_t n)
{
    // The start value is fixed, so a given length always yields the same bytes. The multiplication
    // wraps modulo 2^32, and the top byte is taken because the low bits of such a generator repeat
    // after short periods.
    Bytes b(n);
    std::uint32_t x = 0x12345678;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// Writes Payload in blocks of about 10 ms, as the recorder does.
void Record(const std::string& path, const WAVEFORMATEX& w, const Bytes& payload)
{
    // The file is declared before the adapter, so it outlives the adapter that points to it. A
    // failed ASSERT below leaves only this helper; the calling test carries on.
    TFileStream file(path, fmCreate);
    TWaveStreamAdapter adapter(&file);
    ASSERT_TRUE(adapter.StartWriting(&w));
    // The lower bound of 1 keeps the loop advancing: a block size of zero would never reach the
    // end of the payload.
    const std::size_t block = std::max<std::size_t>(1, DurationToBufferSize(&w, 10));
    for (std::size_t at = 0; at < payload.size(); at += block) {
        // The last block takes whatever is left. With blocks of 80, a payload of 442 bytes goes
        // out as five blocks of 80 and one of 42.
        const LONG n = static_cast<LONG>(std::min(block, payload.size() - at));
        ASSERT_EQ(adapter.WriteBytes(payload.data() + at, n), n);
    }
    ASSERT_TRUE(adapter.FinishWriting());
}

struct SoxView {
    long Rate = 0, Channels = 0, Bits = 0, Samples = 0;
    std::string Encoding;
};

// Runs sox once per field. A failing call is recorded and parsing goes on, because ASSERT cannot
// be used in a function that returns a value.
SoxView Soxi(const std::string& path)
{
    SoxView v;
    auto field = [&](const char* flag) {
        const ShellResult r = Shell("sox --i " + std::string(flag) + " " + Quote(path));
        EXPECT_EQ(r.Status, 0) << "sox --i " << flag << ": " << r.Out;
        return r.Out;
    };
    // The leading "0" lets empty output parse as 0 where std::stol would otherwise throw. Parsing
    // is decimal, so "044100" is still 44100.
    v.Rate = std::stol("0" + field("-r"));
    v.Channels = std::stol("0" + field("-c"));
    v.Bits = std::stol("0" + field("-b"));
    v.Samples = std::stol("0" + field("-s"));
    v.Encoding = field("-e");
    return v;
}

TEST(StorageInterop, ToolsArePresent)
{
    // CI must run these checks: a missing reader is a failure, not a skip.
    EXPECT_EQ(Shell("sox --version").Status, 0);
    EXPECT_EQ(Shell("python3 -c 'import wave'").Status, 0);
}

struct FormatCase {
    TPCMFormat Format;
    std::size_t Frames;
    std::size_t PartialBytes;  // a trailing piece of a frame, to make a wide format's payload odd
};

class EveryPcmFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryPcmFormat, IsReadBySoxAndPythonAsWritten)
{
    const FormatCase c = GetParam();
    WAVEFORMATEX w{};
    FillPCMFormat(&w, c.Format);
    // Three shapes arise. For 16-bit stereo they are 1764 and 17640 bytes of whole frames, and
    // 1765 bytes, which is 441 frames and one stray byte.
    const Bytes payload = Signal(c.Frames * w.nBlockAlign + c.PartialBytes);
    // The payload without its stray byte: a reader that counts in whole frames can return no more
    // than this.
    const Bytes whole(payload.begin(), payload.begin() + c.Frames * w.nBlockAlign);
    Folder dir;
    const std::string wav = dir / "rec.wav";
    Record(wav, w, payload);
    const Bytes file = ReadFile(wav);
    // The header takes 12 bytes for RIFF and WAVE, 8 + 18 for "fmt " and 8 for the data chunk's
    // head, 46 in all. An odd payload adds a pad byte: 46 + 1765 + 1 = 1812.
    ASSERT_EQ(file.size(), 46 + payload.size() + (payload.size() & 1));

    const SoxView sox = Soxi(wav);
    EXPECT_EQ(sox.Rate, static_cast<long>(w.nSamplesPerSec));
    EXPECT_EQ(sox.Channels, w.nChannels);
    EXPECT_EQ(sox.Bits, w.wBitsPerSample);
    // sox counts samples per channel, which makes the figure a frame count. The stray byte must
    // not add to it.
    EXPECT_EQ(sox.Samples, static_cast<long>(c.Frames));
    // WAV stores 8-bit samples unsigned and 16-bit samples signed.
    EXPECT_EQ(sox.Encoding, w.wBitsPerSample == 8 ? "Unsigned Integer PCM" : "Signed Integer PCM");
    // sox keeps the encoding when it writes raw samples: the bytes must come back unchanged.
    const std::string raw = dir / "sox.raw";
    const ShellResult conv = Shell("sox " + Quote(wav) + " -t raw " + Quote(raw));
    ASSERT_EQ(conv.Status, 0) << conv.Out;
    EXPECT_TRUE(ReadFile(raw) == whole) << "sox sample bytes differ";

    const std::string pyRaw = dir / "python.raw";
    const ShellResult py = Shell("python3 " + Quote(CHECK_WAVE_SCRIPT) + " " + Quote(wav) + " " + Quote(pyRaw));
    ASSERT_EQ(py.Status, 0) << py.Out;
    std::ostringstream expect;
    // The script's line gives channels, bytes per sample, rate, frames and compression type, such
    // as "2 2 44100 441 NONE".
    expect << w.nChannels << ' ' << w.wBitsPerSample / 8 << ' ' << w.nSamplesPerSec << ' ' << c.Frames << " NONE";
    EXPECT_EQ(py.Out, expect.str());
    // Python hands out a trailing partial frame as it stands; whole frames must be exact.
    const Bytes fromPython = ReadFile(pyRaw);
    EXPECT_TRUE(fromPython == payload || fromPython == whole) << "python sample bytes differ";
}

std::vector<FormatCase> AllCases()
{
    std::vector<FormatCase> v;
    // Walks the enum by value, so a format placed outside these two ends is not covered.
    for (int f = Mono8Bit8000Hz; f <= Stereo16bit48000Hz; ++f) {
        WAVEFORMATEX w{};
        FillPCMFormat(&w, static_cast<TPCMFormat>(f));
        for (std::size_t frames : {441u, 4410u})  // odd and even frame counts
            v.push_back({static_cast<TPCMFormat>(f), frames, 0});
        // With one-byte frames a stray byte would be a whole frame, and 441 frames already make an
        // odd payload there.
        if (w.nBlockAlign > 1)  // an odd payload: whole frames and one stray byte
            v.push_back({static_cast<TPCMFormat>(f), 441, 1});
    }
    return v;
}

// Test names must be unique within the suite. The byte count separates the cases of one format, as
// in "44100Hz16bit2ch1765bytes".
INSTANTIATE_TEST_SUITE_P(Formats, EveryPcmFormat, ::testing::ValuesIn(AllCases()), [](const auto& info) {
    WAVEFORMATEX w{};
    FillPCMFormat(&w, info.param.Format);
    return std::to_string(w.nSamplesPerSec) + "Hz" + std::to_string(w.wBitsPerSample) + "bit" +
           std::to_string(w.nChannels) + "ch" +
           std::to_string(info.param.Frames * w.nBlockAlign + info.param.PartialBytes) + "bytes";
});

struct ConvertCase {
    TPCMFormat From, To;
};

class ConvertedFile : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertedFile, IsReadBySoxWithTheNewFormat)
{
    WAVEFORMATEX from{}, to{};
    FillPCMFormat(&from, GetParam().From);
    FillPCMFormat(&to, GetParam().To);
    Folder dir;
    const std::string wav = dir / "conv.wav";
    // A second of a 441 Hz tone, so that resampling has something to keep.
    const std::size_t frames = from.nSamplesPerSec;
    Bytes payload(frames * from.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i) {
        // Half of full scale leaves headroom, so resampling overshoot does not clip and the
        // loudness check below stays meaningful.
        const double v = std::sin(2 * 3.14159265358979 * 441.0 * i / from.nSamplesPerSec) * 0.5;
        for (int ch = 0; ch < from.nChannels; ++ch) {
            // Channels are interleaved: in 16-bit stereo, frame 3 on channel 1 starts at 3 * 4 + 2
            // = byte 14.
            std::uint8_t* at = payload.data() + i * from.nBlockAlign + ch * (from.wBitsPerSample / 8);
            if (from.wBitsPerSample == 8) {
                // 8-bit silence is 128, so the tone runs from 64 to 191.
                at[0] = static_cast<std::uint8_t>(128 + v * 127);
            } else {
                const auto s = static_cast<std::int16_t>(v * 32767);
                // 16-bit samples are stored low byte first whatever the host's byte order.
                at[0] = static_cast<std::uint8_t>(s & 0xFF);
                at[1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
            }
        }
    }
    Record(wav, from, payload);
    {
        // Conversion both reads and rewrites this file, hence the read-write mode. The enclosing
        // scope closes the adapter and then the file before sox opens it.
        TFileStream file(wav, fmOpenReadWrite);
        TWaveStreamAdapter adapter(&file);
        ASSERT_TRUE(adapter.ConvertFormat(&to));
        EXPECT_TRUE(adapter.HasFormat(&to));
    }
    const SoxView sox = Soxi(wav);
    EXPECT_EQ(sox.Rate, static_cast<long>(to.nSamplesPerSec));
    EXPECT_EQ(sox.Channels, to.nChannels);
    EXPECT_EQ(sox.Bits, to.wBitsPerSample);
    // One second must stay one second at the new rate. Resampling may shift the count by one
    // percent, 480 frames at 48000 Hz.
    EXPECT_NEAR(sox.Samples, static_cast<long>(to.nSamplesPerSec), to.nSamplesPerSec / 100);
    // The tone survives: sox measures about the same loudness as before.
    const ShellResult stat = Shell("sox " + Quote(wav) + " -n stat 2>&1 | grep 'RMS     amplitude'");
    ASSERT_EQ(stat.Status, 0) << stat.Out;
    const double rms = std::stod(stat.Out.substr(stat.Out.find(':') + 1));
    // A sine's RMS is its amplitude over the square root of 2, here 0.354. The margin covers
    // resampling and 8-bit rounding.
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
}

std::string FormatName(TPCMFormat f)
{
    WAVEFORMATEX w{};
    FillPCMFormat(&w, f);
    return std::to_string(w.nSamplesPerSec) + "Hz" + std::to_string(w.wBitsPerSample) + "bit" +
           std::to_string(w.nChannels) + "ch";
}

std::string ConversionName(const ::testing::TestParamInfo<ConvertCase>& info)
{
    return FormatName(info.param.From) + "To" + FormatName(info.param.To);
}

// The list changes rate, sample width and channel count one at a time, and in the last case all
// three at once.
INSTANTIATE_TEST_SUITE_P(Conversions, ConvertedFile,
                         ::testing::Values(ConvertCase{Stereo16bit44100Hz, Stereo16bit48000Hz},
                                           ConvertCase{Mono16bit44100Hz, Mono16bit48000Hz},
                                           ConvertCase{Stereo16bit48000Hz, Stereo16bit44100Hz},
                                           ConvertCase{Stereo16bit44100Hz, Stereo8bit44100Hz},
                                           ConvertCase{Mono8bit22050Hz, Mono16bit22050Hz},
                                           ConvertCase{Stereo16bit22050Hz, Mono16bit22050Hz},
                                           ConvertCase{Mono8bit11025Hz, Stereo16bit48000Hz}),
                         ConversionName);

}  // namespace
