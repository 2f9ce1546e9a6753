// sndPlaySoundA on the virtual backend, its clock running in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/rtl/Classes.h"
#include "platform/winmm/virtual/VirtualBackend.h"
#include "tests/platform/winmm/WinmmTestSupport.h"

using namespace winmmtest;

namespace {

// Shifting out the low byte first gives the little-endian order RIFF wants, whatever the host's
// own order: 1201 (0x4B1) becomes B1 04 00 00.
void Put32(std::vector<BYTE>& v, DWORD x) {
    for (int i = 0; i < 4; ++i) v.push_back(BYTE(x >> (8 * i)));
}
// The size field holds the body's true length; the zero that pads an odd body to an even offset is
// not counted. The 3-byte LIST body thus takes 8 + 3 + 1 = 12 bytes, and a reader that trusts the
// size alone would miss the next chunk by one.
void Chunk(std::vector<BYTE>& v, const char* id, const std::vector<BYTE>& body) {
    v.insert(v.end(), id, id + 4);
    Put32(v, static_cast<DWORD>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    if (body.size() % 2) v.push_back(0);
}
std::vector<BYTE> Bytes(const void* p, std::size_t n) {
    auto b = static_cast<const BYTE*>(p);
    return {b, b + n};
}

// RIFF/WAVE image: an odd-sized chunk of another kind, then "fmt " and "data".
std::vector<BYTE> Image(const WAVEFORMATEX& f, const std::vector<BYTE>& samples, bool junk = true,
                        bool withData = true) {
    std::vector<BYTE> body{'W', 'A', 'V', 'E'};
    if (junk) Chunk(body, "LIST", {1, 2, 3});
    // The first 16 bytes of WAVEFORMATEX are the plain PCM format; cbSize, which follows them, is
    // left out.
    Chunk(body, "fmt ", Bytes(&f, 16));
    if (withData) Chunk(body, "data", samples);
    std::vector<BYTE> img{'R', 'I', 'F', 'F'};
    // The RIFF size counts from "WAVE" on, so it is 8 less than the whole image.
    Put32(img, static_cast<DWORD>(body.size()));
    img.insert(img.end(), body.begin(), body.end());
    return img;
}

class SoundPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
        virtualaudio::Reset();
        // The tests never advance the clock themselves, and a synchronous play returns only once
        // the device has worked through its block.
        virtualaudio::UseRealTime(true);
    }
    void TearDown() override { virtualaudio::Reset(); }
    // Only a pointer is passed, no length. Flags given here replace the default, so they must
    // include SND_MEMORY or the bytes would be taken for a sound's name.
    static BOOL Play(const std::vector<BYTE>& img, UINT flags = SND_MEMORY) {
        return sndPlaySoundA(reinterpret_cast<LPCSTR>(img.data()), flags);
    }
};

TEST_F(SoundPlayer, PlaysTheImageAndReturnsOnceItHasPlayed) {
    const auto f = Pcm(1, 8, 8000);
    std::vector<BYTE> samples(1201);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = BYTE(i * 7);
    EXPECT_TRUE(Play(Image(f, samples)));
    EXPECT_EQ(virtualaudio::Played(), samples);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
    EXPECT_EQ(virtualaudio::LastOpenFormat(false).nSamplesPerSec, 8000u);
}

TEST_F(SoundPlayer, AnImageItCannotPlayGivesTheDefaultSound) {
    const auto f = Pcm(1, 8, 8000);
    const std::vector<BYTE> samples(400, 0x90);
    auto notRiff = Image(f, samples);
    notRiff[3] = 'X';
    auto adpcm = Image(f, samples);
    adpcm[32] = 2;  // format tag: behind RIFF, WAVE, the 3-byte chunk with its pad and the fmt header
    auto dataBeyondRiff = Image(f, samples, false);
    dataBeyondRiff[dataBeyondRiff.size() - samples.size() - 4] = 0xFF;  // data size far past the end
    const auto noData = Image(f, {}, false, false);
    WAVEFORMATEX refused = Pcm(4, 16, 8000);  // the device takes 1 or 2 channels
    const std::vector<std::pair<const char*, std::vector<BYTE>>> cases = {
        {"not RIFF", notRiff},
        {"not PCM", adpcm},
        {"data past the end", dataBeyondRiff},
        {"no data chunk", noData},
        {"refused format", Image(refused, samples)}};
    for (const auto& [what, img] : cases) {
        SCOPED_TRACE(what);
        virtualaudio::ClearPlayed();
        EXPECT_FALSE(Play(img));
        const auto played = virtualaudio::Played();
        EXPECT_FALSE(played.empty());
        EXPECT_NE(played, samples);
        EXPECT_EQ(virtualaudio::LastOpenFormat(false).nSamplesPerSec, 22050u);
        virtualaudio::ClearPlayed();
        EXPECT_FALSE(Play(img, SND_MEMORY | SND_NODEFAULT));
        EXPECT_TRUE(virtualaudio::Played().empty());
    }
}

// The click comes in a memory stream, as read from its file: a file cut short whose header claims
// more than it holds is not played, however far the header reaches.
TEST_F(SoundPlayer, AnImageInAMemoryStreamIsReadNoFurtherThanItsBytes) {
    const auto f = Pcm(1, 8, 8000);
    const std::vector<BYTE> samples(600, 0x90);
    const auto whole = Image(f, samples, false);
    for (std::size_t cut : {whole.size(), whole.size() - 1, std::size_t{40}, std::size_t{12}, std::size_t{1}}) {
        SCOPED_TRACE(cut);
        TMemoryStream stream;
        stream.WriteBuffer(whole.data(), static_cast<std::int64_t>(cut));
        stream.WriteBuffer("RIFF", 4);  // bytes beyond the image in the same block
        stream.SetSize(static_cast<std::int64_t>(cut));
        virtualaudio::ClearPlayed();
        const BOOL played = sndPlaySoundA(static_cast<LPCSTR>(stream.Memory()), SND_MEMORY | SND_NODEFAULT);
        EXPECT_EQ(played, cut == whole.size());
        EXPECT_EQ(virtualaudio::Played(), cut == whole.size() ? samples : std::vector<BYTE>{});
    }
}

TEST_F(SoundPlayer, ARefusedDeviceEndsTheCallWithoutPlaying) {
    virtualaudio::FailCall("waveOutOpen", MMSYSERR_ALLOCATED);
    const auto f = Pcm(1, 8, 8000);
    EXPECT_FALSE(Play(Image(f, std::vector<BYTE>(100, 1))));
    EXPECT_TRUE(virtualaudio::Played().empty());
    virtualaudio::ClearFailures();
    virtualaudio::FailCall("waveOutWrite", MMSYSERR_NOMEM, 1);
    EXPECT_FALSE(Play(Image(f, std::vector<BYTE>(100, 1))));
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
    EXPECT_FALSE(virtualaudio::Played().empty());  // the default sound after the refused write
}

TEST_F(SoundPlayer, ADeviceThatGoesAwayWhilePlayingIsAFailure) {
    const auto f = Pcm(1, 8, 8000);
    std::thread away([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        virtualaudio::Disconnect();
    });
    EXPECT_FALSE(Play(Image(f, std::vector<BYTE>(8000, 1)), SND_MEMORY | SND_NODEFAULT));  // one second
    away.join();
    EXPECT_LT(virtualaudio::Played().size(), 8000u);
    // The device that went away is closed by the device layer's own thread.
    for (int n = 0; n < 200 && virtualaudio::OpenOutputs() != 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
}

}  // namespace
