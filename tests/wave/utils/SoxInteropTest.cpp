// Wave files written by sox are read by our reader, and ours are read by sox and by python3's
// wave module: the tools were written elsewhere, so they check the layout, not our idea of it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/wave/utils/RiffBytes.h"
#include "wave/WaveUtils.h"

namespace {

// Adds a LIST INFO chunk (with an odd-sized entry) before the "data" chunk and another at the end,
// fixing the RIFF size: sox's own writer puts no LIST chunk into a wave file.
const char* const SpliceList = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'RIFF' and b[8:12] == b'WAVE'
def chunk(cid, data):
    return cid + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')
info = chunk(b'LIST', b'INFO' + chunk(b'ICMT', b'recorded by sox') + chunk(b'ISFT', b'SoX'))
pos, out = 12, b''
while pos + 8 <= len(b):
    size = struct.unpack('<I', b[pos + 4:pos + 8])[0]
    if b[pos:pos + 4] == b'data':
        out += info
    out += b[pos:pos + 8 + size + (size & 1)]
    pos += 8 + size + (size & 1)
out += info
open(sys.argv[2], 'wb').write(b'RIFF' + struct.pack('<I', 4 + len(out)) + b'WAVE' + out)
)";

// Prints channels, rate, sample width in bytes, frame count, then the frames as hex.
const char* const PythonWave = R"(import sys, wave
w = wave.open(sys.argv[1], 'rb')
print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())
print(w.readframes(w.getnframes()).hex())
)";

class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // These run in CI with sox installed from the distribution: a missing tool is a failure.
        ASSERT_EQ(std::system("command -v sox >/dev/null && command -v soxi >/dev/null && command -v python3 >/dev/null"), 0)
            << "sox, soxi and python3 are needed (scripts/deps/test.txt)";
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/plimo-wave-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        WriteText(dir + "/splice.py", SpliceList);
        WriteText(dir + "/pywave.py", PythonWave);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    static void WriteText(const std::string& path, const char* text) { std::ofstream(path) << text; }

    // Runs a shell command; its standard output, or a test failure.
    static std::string Run(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
        if (!p) {
            ADD_FAILURE() << "cannot run " << cmd;
            return out;
        }
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        return out;
    }

    static Bytes ReadFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    std::string Path(const char* name) const { return dir + "/" + name; }

    // The samples as sox itself decodes them, in the file's own encoding.
    Bytes SoxRaw(const std::string& wav)
    {
        const std::string raw = wav + ".raw";
        Run("sox '" + wav + "' -t raw '" + raw + "'");
        return ReadFile(raw);
    }

    struct Header {
        PWaveFormatEx Format = nullptr;
        DWORD DataSize = 0;
        DWORD DataOffset = 0;
        bool Ok = false;
        ~Header() { FreeMem(Format); }
    };

    // Through a file stream, as a recording or a loaded file would be read.
    void ReadHeader(const std::string& wav, Header& h)
    {
        TFileStream s(wav, fmOpenRead | fmShareDenyWrite);
        h.Ok = ReadStreamWaveHeader(&s, h.Format, h.DataSize, h.DataOffset);
    }

    std::string dir;
};

struct SoxCase {
    const char* name;
    const char* options;  // sox's output options
    const char* length;   // synth length
    WORD tag, channels;
    DWORD rate;
    WORD bits, align;
    std::size_t recordSize;  // the block the reader hands out
    DWORD dataSize;
};

void PrintTo(const SoxCase& c, std::ostream* os)
{
    *os << c.name;
}

class SoxFiles : public Interop, public ::testing::WithParamInterface<SoxCase> {};

TEST_P(SoxFiles, AreReadWithTheirFormatSizeAndOffset)
{
    const SoxCase& c = GetParam();
    const std::string wav = Path("sox.wav");
    Run(std::string("sox -R ") + c.options + " -n " + c.options + " '" + wav + "' synth " + c.length + " sine 440 vol 0.5");
    const Bytes file = ReadFile(wav);
    ASSERT_GT(file.size(), 44u);

    for (bool withList : {false, true}) {
        SCOPED_TRACE(withList ? "with LIST chunks" : "as sox wrote it");
        std::string path = wav;
        if (withList) {
            path = Path("list.wav");
            Run("python3 '" + Path("splice.py") + "' '" + wav + "' '" + path + "'");
            ASSERT_NE(Run("grep -c LIST '" + path + "'"), "0\n");
        }
        Header h;
        ReadHeader(path, h);
        ASSERT_TRUE(h.Ok);
        EXPECT_EQ(h.Format->wFormatTag, c.tag);
        EXPECT_EQ(h.Format->nChannels, c.channels);
        EXPECT_EQ(h.Format->nSamplesPerSec, c.rate);
        EXPECT_EQ(h.Format->wBitsPerSample, c.bits);
        EXPECT_EQ(h.Format->nBlockAlign, c.align);
        EXPECT_EQ(h.Format->nAvgBytesPerSec, c.rate * c.align);
        EXPECT_EQ(MemSize(h.Format), c.recordSize);
        EXPECT_EQ(h.DataSize, c.dataSize);
        // The payload at the offset is what sox decodes from the file.
        const Bytes f = ReadFile(path);
        ASSERT_LE(std::size_t{h.DataOffset} + h.DataSize, f.size());
        const Bytes payload(f.begin() + h.DataOffset, f.begin() + h.DataOffset + h.DataSize);
        EXPECT_EQ(payload, SoxRaw(wav));
        if (withList) {
            // sox agrees that the spliced file is the same sound.
            EXPECT_EQ(SoxRaw(path), payload);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sox, SoxFiles,
    ::testing::Values(
        // 221 one-byte samples: an odd "data" chunk with its pad byte.
        SoxCase{"Mono8bit22050Hz", "-r 22050 -c 1 -b 8", "221s", 1, 1, 22050, 8, 1, 18, 221},
        SoxCase{"Stereo16bit44100Hz", "-r 44100 -c 2 -b 16", "441s", 1, 2, 44100, 16, 4, 18, 1764},
        SoxCase{"Mono16bit8000Hz", "-r 8000 -c 1 -b 16", "1000s", 1, 1, 8000, 16, 2, 18, 2000},
        // A non-PCM tag with an 18-byte "fmt " chunk and a "fact" chunk before "data".
        SoxCase{"MuLaw8000Hz", "-r 8000 -c 1 -e mu-law", "99s", 7, 1, 8000, 8, 1, 18, 99},
        // More than two channels or 16 bits: the 40-byte extensible record, "fact" chunk included.
        SoxCase{"Extensible24bit3ch", "-r 48000 -c 3 -b 24", "10s", 0xFFFE, 3, 48000, 24, 9, 40, 90}),
    [](const ::testing::TestParamInfo<SoxCase>& i) { return std::string(i.param.name); });

// Our recordings, read by tools that were not written here.
struct OurCase {
    TPCMFormat format;
    DWORD bytes;
    int channels, rate, width;
};

class OurFiles : public Interop, public ::testing::WithParamInterface<OurCase> {};

TEST_P(OurFiles, AreReadBySoxAndPython)
{
    const OurCase& c = GetParam();
    WAVEFORMATEX w;
    FillPCMFormat(&w, c.format);
    Bytes payload(c.bytes);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i * 7 + 3);
    const std::string wav = Path("ours.wav");
    {
        TFileStream s(wav, fmCreate);
        MMCKINFO riff, data;
        HMMIO h = StartStreamWaveWriting(&s, &w, riff, data);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mmioWrite(h, payload.data(), static_cast<LONG>(payload.size())), static_cast<LONG>(payload.size()));
        ASSERT_EQ(mmioAscend(h, &data, 0), 0u);
        ASSERT_EQ(mmioAscend(h, &riff, 0), 0u);
        ASSERT_EQ(mmioClose(h, 0), 0u);
        s.SetSize(8 + riff.cksize);
    }
    const DWORD frames = c.bytes / w.nBlockAlign;
    std::ostringstream soxi;
    soxi << c.channels << "\n" << c.rate << "\n" << frames << "\n";
    EXPECT_EQ(Run("soxi -c '" + wav + "'") + Run("soxi -r '" + wav + "'") + Run("soxi -s '" + wav + "'"), soxi.str());
    EXPECT_EQ(SoxRaw(wav), payload);

    std::istringstream py(Run("python3 '" + Path("pywave.py") + "' '" + wav + "'"));
    int ch = 0, rate = 0, width = 0;
    DWORD n = 0;
    std::string hex;
    py >> ch >> rate >> width >> n >> hex;
    EXPECT_EQ(ch, c.channels);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(n, frames);
    std::string expected;
    char two[3];
    for (BYTE b : payload) {
        std::snprintf(two, sizeof two, "%02x", b);
        expected += two;
    }
    EXPECT_EQ(hex, expected);
}

INSTANTIATE_TEST_SUITE_P(Ours, OurFiles,
                         ::testing::Values(OurCase{Mono8bit22050Hz, 221, 1, 22050, 1},
                                           OurCase{Stereo16bit44100Hz, 1764, 2, 44100, 2},
                                           OurCase{Stereo8bit8000Hz, 0, 2, 8000, 1}));

}  // namespace
