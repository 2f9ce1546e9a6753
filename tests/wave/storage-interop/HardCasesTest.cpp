// Files that take a reader at its word, made by the tools that make them (ffmpeg and sox on a
// pipe, sox's ADPCM coders) or cut and marked by hand, one row each: what the adapter reads,
// edits, joins, mixes and trims must agree with what is really in the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "tests/support/ToolSupport.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace {

using namespace tool_support;
using Bytes = std::vector<std::uint8_t>;

// Makes WAV files with ffmpeg and sox, patches the bytes of some, and runs TWaveStreamAdapter
// operations on them. Small helpers read header fields, decode a file to raw samples and ask other
// tools for frame counts, and their answers are compared with the adapter's. Each row of kCases
// pairs a name with a function that gets a folder, and the parameterized test at the end runs one
// row at a time. Rows that edit a file and then ask a tool about it leave the adapter's scope
// first, so that the file is closed by then.
std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a tool or an adapter opens it.
void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// ASSERT_EQ returns from this function alone: a failed command marks the test as failed, but the
// caller goes on to its next line.
void Make(const std::string& command)
{
    const ShellResult r = Shell(command);
    ASSERT_EQ(r.Status, 0) << command << ": " << r.Out;
}

// 50 ms of a tone, 16-bit stereo at 22050 Hz, written by the tool to a pipe.
void FromFfmpegPipe(const std::string& path)
{
    Make("ffmpeg -v error -f lavfi -i sine=f=440:d=0.05 -ac 2 -ar 22050 -c:a pcm_s16le -f wav - | cat > " +
         Quote(path));
}
// A pipe cannot be rewound, so sox cannot go back to write the real sizes into the header and
// leaves a placeholder there.
void FromSoxPipe(const std::string& path, const std::string& length = "0.05")
{
    Make("sox -V1 -n -b 16 -e signed -c 2 -r 22050 -t wav - synth " + length + " sine 440 | cat > " + Quote(path));
}

// The raw file lies beside its source, and -y overwrites it, so the same path can be decoded again
// after an edit. The result has no header, just two bytes per sample, so sizes and offsets can be
// compared directly.
Bytes Decoded(const std::string& path)
{
    const std::string raw = path + ".s16";
    Make("ffmpeg -v error -y -i " + Quote(path) + " -f s16le -c:a pcm_s16le " + Quote(raw));
    return ReadFile(raw);
}

long FfprobeFrames(const std::string& path)
{
    return std::strtol(
        Shell("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + Quote(path)).Out.c_str(), nullptr,
        10);
}

long SndfileFrames(const std::string& path) { return NumberAfter(Shell("sndfile-info " + Quote(path)).Out, "Frames      :"); }

// Tries every byte offset after the 12-byte RIFF header instead of walking the chunks, and takes
// the first match. The value lies 8 bytes past the tag, behind the chunk's size. The bound keeps
// all 12 bytes inside the file, and -1 means the tag was not found.
long FactOf(const Bytes& file)
{
    for (std::size_t i = 12; i + 12 <= file.size(); ++i)
        if (!std::memcmp(&file[i], "fact", 4)) return static_cast<long>(Le32(file, i + 8));
    return -1;
}

// An adapter on a file, open for reading and writing unless said otherwise.
struct OnFile {
    explicit OnFile(const std::string& path, WORD mode = fmOpenReadWrite) : File(path, mode), A(&File) {}
    // Declared before A, so the stream exists when the adapter gets its address and outlives it on
    // destruction.
    TFileStream File;
    TWaveStreamAdapter A;
};

struct HardCase {
    const char* Name;
    std::function<void(const Folder&)> Check;
};
void PrintTo(const HardCase& c, std::ostream* os) { *os << c.Name; }

// A file of unknown length reads as the whole frames it holds, as the peers read it, and works
// with every operation.
void RunsToTheEnd(const std::string& path)
{
    const Bytes before = ReadFile(path);
    const Bytes samples = Decoded(path);
    {
        OnFile f(path);
        ASSERT_TRUE(f.A.GetIsValid());
        EXPECT_EQ(f.A.GetDataSize(), samples.size());
        EXPECT_EQ(static_cast<long>(f.A.GetDataSize() / 4), SndfileFrames(path));
        EXPECT_EQ(f.A.GetDurationMs(), 50);
        void* data = nullptr;
        ASSERT_TRUE(f.A.AcquireData(data, true));
        EXPECT_TRUE(Bytes(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + samples.size()) == samples);
        f.A.ReleaseData(data, false);
        f.A.TrimTrailingBytes();
        // Trimming goes by the real size: the file may shrink, but must not be stretched to the
        // size its header gives.
        EXPECT_LE(f.File.Size(), static_cast<std::int64_t>(before.size()));
    }
    {
        // Mixed with itself and joined to itself through a second adapter, then cut.
        OnFile f(path);
        TMemoryStream ms;
        TWaveStreamAdapter other(&ms);
        EXPECT_TRUE(other.JoinAdapters({&f.A, &f.A}, 0));
        EXPECT_EQ(other.GetDataSize(), 2 * samples.size());
        // The adapter is target and source at once. The mix is as long as its longest source, so
        // one length mixed with two gives two.
        EXPECT_TRUE(f.A.MixAdapters({&f.A, &other}));
        EXPECT_EQ(f.A.GetDataSize(), 2 * samples.size());
        // The second argument is a length, not an end: 20 ms at 22050 Hz are 441 frames.
        EXPECT_TRUE(f.A.KeepRange(10, 20));
        EXPECT_EQ(f.A.GetDataSize(), 441u * 4);
    }
    EXPECT_EQ(SndfileFrames(path), 441);
    EXPECT_EQ(FfprobeFrames(path), 441);
}

const std::vector<HardCase> kCases = {
    {"FfmpegPipe",
     [](const Folder& d) {
         const std::string path = d / "ffmpeg.wav";
         FromFfmpegPipe(path);
         const Bytes b = ReadFile(path);
         ASSERT_EQ(Le32(b, 4), 0xFFFFFFFFu);
         RunsToTheEnd(path);
     }},
    {"FfmpegPipeWithARiffSize",
     [](const Folder& d) {
         // Any RIFF size with the data size of unknown length.
         const std::string path = d / "ffmpeg-riff.wav";
         FromFfmpegPipe(path);
         Bytes b = ReadFile(path);
         // The RIFF size leaves out its own tag and size field, hence 8 less than the file, and is
         // stored low byte first. The data size stays as ffmpeg wrote it.
         const std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
         for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
         WriteFile(path, b);
         RunsToTheEnd(path);
     }},
    {"SoxPipe",
     [](const Folder& d) {
         const std::string path = d / "sox.wav";
         FromSoxPipe(path);
         const Bytes b = ReadFile(path);
         const long at = static_cast<long>(std::search(b.begin(), b.end(), "data", "data" + 4) - b.begin());
         ASSERT_EQ(Le32(b, static_cast<std::size_t>(at) + 4), 0x7FFFF000u);
         RunsToTheEnd(path);
     }},
    {"SoxPipeCutInsideAFrame",
     [](const Folder& d) {
         const std::string path = d / "sox-cut.wav";
         FromSoxPipe(path, "0.1");
         const Bytes whole = ReadFile(path);
         // 0.1 s at 22050 Hz is 2205 frames of 4 bytes. Cutting 3 bytes leaves one byte of the
         // last frame, so 2204 are whole, and the trim below removes the odd byte.
         WriteFile(path, Bytes(whole.begin(), whole.end() - 3));
         OnFile f(path);
         ASSERT_TRUE(f.A.GetIsValid());
         EXPECT_EQ(f.A.GetDataSize(), 2204u * 4);  // the cut frame is not counted
         EXPECT_EQ(f.A.GetDataSize(), Decoded(path).size());
         EXPECT_TRUE(f.A.ReverseSamples());
         f.A.TrimTrailingBytes();
         EXPECT_EQ(f.File.Size(), std::int64_t{f.A.GetDataOffset()} + 2204 * 4);
     }},
    {"TruncatedFile",
     [](const Folder& d) {
         // The header's size is a real one, just not true: the Parts' refusal holds.
         const std::string path = d / "truncated.wav", other = d / "other.wav";
         Make("sox -V1 -n -b 16 -e signed -c 2 -r 22050 " + Quote(path) + " synth 0.1 sine 440");
         Make("sox -V1 -n -b 16 -e signed -c 2 -r 22050 " + Quote(other) + " synth 0.05 sine 220");
         const Bytes whole = ReadFile(path);
         // 1000 bytes are 250 frames, so the header promises 2205 where 1955 remain.
         const Bytes cut(whole.begin(), whole.end() - 1000);
         WriteFile(path, cut);
         const Bytes otherBefore = ReadFile(other);
         {
             OnFile f(path), g(other);
             ASSERT_TRUE(f.A.GetIsValid());
             void* data = nullptr;
             EXPECT_FALSE(f.A.AcquireData(data, true));
             // The first 20 ms are present, yet the range is refused because the claimed data as a
             // whole is not there.
             EXPECT_FALSE(f.A.KeepRange(0, 20));
             f.A.TrimTrailingBytes();
             EXPECT_EQ(f.File.Size(), static_cast<std::int64_t>(cut.size()));  // not grown to the claim
             EXPECT_FALSE(g.A.MixAdapters({&g.A, &f.A}));
             EXPECT_EQ(ReadFile(other), otherBefore);
             TMemoryStream ms;
             TWaveStreamAdapter joined(&ms);
             EXPECT_FALSE(joined.JoinAdapters({&g.A, &f.A}, 0));
         }
         EXPECT_EQ(ReadFile(path), cut);
     }},
    {"ReadOnlyFile",
     [](const Folder& d) {
         const std::string path = d / "read-only.wav";
         Make("sox -V1 -n -b 16 -e signed -c 2 -r 22050 " + Quote(path) + " synth 0.05 sine 440");
         const Bytes before = ReadFile(path);
         OnFile f(path, fmOpenRead);
         ASSERT_TRUE(f.A.GetIsValid());
         EXPECT_FALSE(f.A.ReverseSamples());
         EXPECT_FALSE(f.A.ScaleVolume(50));
         EXPECT_ANY_THROW(f.A.DeleteHead(10));  // the stream cannot be emptied
         EXPECT_EQ(ReadFile(path), before);
     }},
    {"OnChangingHandlerReadsTheHeader",
     [](const Folder& d) {
         const std::string stereo = d / "stereo.wav", mono = d / "mono.wav";
         Make("sox -V1 -n -b 16 -e signed -c 2 -r 22050 " + Quote(stereo) + " synth 0.06 sine 440");
         Make("sox -V1 -n -b 8 -e unsigned -c 1 -r 8000 " + Quote(mono) + " synth 0.09 sine 440");
         OnFile f(stereo);
         int calls = 0;
         // The handler reads the header in the middle of the change, when values of the old
         // content could be picked up again. The checks after LoadFromFile therefore look for the
         // mono file's format and size.
         f.A.OnChanging = [&](TObject*) {
             ++calls;
             (void)f.A.GetDurationMs();
         };
         ASSERT_TRUE(f.A.GetIsValid());
         f.A.LoadFromFile(mono);
         EXPECT_EQ(calls, 1);
         ASSERT_TRUE(f.A.GetIsValid());
         EXPECT_EQ(f.A.GetWaveFormat()->nChannels, 1);
         EXPECT_EQ(f.A.GetDataSize(), 720u);
         EXPECT_TRUE(f.A.DeleteHead(10));
         f.A.Clear();
         EXPECT_FALSE(f.A.GetIsValid());
         EXPECT_EQ(f.A.GetDataSize(), 0u);
         // The counter is declared after the adapter and destroyed before it, so the handler that
         // refers to it is removed first.
         f.A.OnChanging = nullptr;
         const Bytes file = ReadFile(stereo);
         EXPECT_TRUE(file.empty());
     }},
    {"ImaAdpcmEdits",
     [](const Folder& d) {
         // 1200 frames in three blocks of 505: the last block holds 190.
         const std::string path = d / "ima.wav";
         Make("sox -V1 -n -e ima-adpcm -c 1 -r 8000 " + Quote(path) + " synth 0.15 sine 440");
         const Bytes before = ReadFile(path);
         ASSERT_EQ(FactOf(before), 1200);
         const Bytes decoded = Decoded(path);
         {
             OnFile f(path);
             ASSERT_TRUE(f.A.GetIsValid());
             // Three blocks of 256 bytes. Edits on this format work in whole blocks, and 1 ms is 8
             // frames, far short of the 505 in a block.
             ASSERT_EQ(f.A.GetDataSize(), 768u);
             EXPECT_FALSE(f.A.KeepRange(0, 1));  // shorter than a block: nothing to keep
             EXPECT_EQ(ReadFile(path), before);
             EXPECT_TRUE(f.A.DeleteRange(0, 1));  // deletes nothing, rewrites all
         }
         Bytes after = ReadFile(path);
         EXPECT_EQ(FactOf(after), 1200);
         EXPECT_EQ(FfprobeFrames(path), 1200);
         EXPECT_EQ(Decoded(path), decoded);
         {
             OnFile f(path);
             // A block lasts 505 / 8000 s, about 63.1 ms, so 64 ms covers one whole block. The
             // fact chunk must fall to 1200 - 505 = 695; counting the two remaining blocks as full
             // would give 1010.
             EXPECT_TRUE(f.A.DeleteHead(64));  // the first block
             EXPECT_EQ(f.A.GetDataSize(), 512u);
         }
         EXPECT_EQ(FactOf(ReadFile(path)), 695);
         EXPECT_EQ(FfprobeFrames(path), 695);
         EXPECT_TRUE(Decoded(path) == Bytes(decoded.begin() + 505 * 2, decoded.end()));
         {
             OnFile f(path);
             EXPECT_TRUE(f.A.KeepRange(0, 64));  // a whole block, no longer the last
         }
         EXPECT_EQ(FactOf(ReadFile(path)), 505);
         EXPECT_EQ(FfprobeFrames(path), 505);
         EXPECT_EQ(SndfileFrames(path), 505);
     }},
    {"MsAdpcmEdits",
     [](const Folder& d) {
         const std::string path = d / "ms.wav";
         Make("sox -V1 -n -e ms-adpcm -c 1 -r 8000 " + Quote(path) + " synth 0.15 sine 440");
         const Bytes decoded = Decoded(path);
         const long fact = FactOf(ReadFile(path));
         ASSERT_EQ(fact, 1200);
         {
             OnFile f(path);
             ASSERT_TRUE(f.A.GetIsValid());
             EXPECT_TRUE(f.A.DeleteTail(10));  // less than a block: nothing goes
             TMemoryStream ms;
             TWaveStreamAdapter copy(&ms);
             // The 1200 frames lie in blocks of 500, 500 and 200. A block lasts 62.5 ms, so 64
             // falls just inside the second. The copy starts at that block's beginning and, as the
             // range is longer than the file, stops at its end: 500 + 200 = 700.
             EXPECT_TRUE(copy.CopyRangeFrom(&f.A, 64, 1000));  // the last two blocks
             copy.SaveToFile(d / "ms-tail.wav");
         }
         EXPECT_EQ(FactOf(ReadFile(path)), 1200);
         EXPECT_EQ(Decoded(path), decoded);
         EXPECT_EQ(FactOf(ReadFile(d / "ms-tail.wav")), 700);
         EXPECT_EQ(FfprobeFrames(d / "ms-tail.wav"), 700);
         EXPECT_TRUE(Decoded(d / "ms-tail.wav") == Bytes(decoded.begin() + 500 * 2, decoded.end()));
     }},
    {"OverstatedCbSize",
     [](const Folder& d) {
         // An 18-byte format chunk whose cbSize claims 4000 extra bytes.
         const std::string path = d / "cbsize.wav";
         Make("sox -V1 -n -b 16 -e signed -c 1 -r 8000 " + Quote(path) + " synth 0.01 sine 440");
         Bytes b = ReadFile(path);
         ASSERT_EQ(Le32(b, 16), 16u);
         // 36 bytes cover the 12-byte RIFF header, the 8-byte chunk header and 16 bytes of format.
         // The two bytes of cbSize go in behind them, low byte first, and the chunk's length
         // becomes 18 to match.
         Bytes fixed(b.begin(), b.begin() + 36);
         fixed[16] = 18;
         fixed.push_back(4000 & 0xFF);
         fixed.push_back(4000 >> 8);
         fixed.insert(fixed.end(), b.begin() + 36, b.end());
         const std::uint32_t riff = static_cast<std::uint32_t>(fixed.size() - 8);
         for (int i = 0; i < 4; ++i) fixed[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
         WriteFile(path, fixed);
         OnFile f(path);
         ASSERT_TRUE(f.A.GetIsValid());
         ASSERT_EQ(f.A.GetWaveFormat()->cbSize, 4000);
         TMemoryStream ms;
         const Bytes keep{1, 2, 3};
         ms.WriteBuffer(keep.data(), 3);
         TWaveStreamAdapter other(&ms);
         // The header can be read, but a full copy of this format would need 18 + 4000 bytes,
         // which the chunk does not hold. The calls below that take the format therefore have to
         // return false.
         EXPECT_FALSE(other.StartWriting(f.A.GetWaveFormat()));
         EXPECT_EQ(ms.Size(), 3);  // refused before the stream was emptied
         MMCKINFO riffChunk{}, dataChunk{};
         HMMIO h = OpenStreamMMIO(&ms);
         EXPECT_FALSE(WriteWaveHeader(h, f.A.GetWaveFormat(), riffChunk, dataChunk));
         mmioClose(h, 0);
         EXPECT_FALSE(other.CopyRangeFrom(&f.A, 0, 10));
         EXPECT_FALSE(f.A.ConvertFormat(f.A.GetWaveFormat()));
         TWaveStreamAdapter pcm(&ms);
         EXPECT_FALSE(pcm.HasFormat(f.A.GetWaveFormat()));
         EXPECT_EQ(ReadFile(path), fixed);
     }},
};

class HardCases : public ::testing::TestWithParam<HardCase> {};

TEST_P(HardCases, AgreeWithWhatIsInTheFile)
{
    Folder folder;
    GetParam().Check(folder);
}

// Each Name becomes part of a test name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, HardCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
