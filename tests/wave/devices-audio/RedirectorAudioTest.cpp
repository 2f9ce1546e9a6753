// The redirector against the real sound server: what the output plays into the null sink is
// captured back from its monitor, so a burst fed into the input comes back once per pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <thread>
#include <fstream>
#include <string>

#include "platform/rtl/ExceptionBox.h"
#include "tests/support/AudioServer.h"
#include "tests/support/AudioSupport.h"

using namespace audiotest;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Exceptions that would show a message box are collected as text instead, and a test fails in
// TearDown if there was one. The hook refers to this fixture, so it is removed before the fixture
// goes away.
class RedirectorAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLIMO_REQUIRE_AUDIO_SERVER();
        MSG m;
        // Peeking without removing makes sure that the thread has a message queue before anything
        // is posted to it.
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetExceptionBoxHook([this](const TExceptionBoxInfo& i) { boxes.push_back(i.Text); });
    }
    void TearDown() override
    {
        SetExceptionBoxHook({});
        EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0]);
    }
    std::vector<std::string> boxes;
};

TEST_F(RedirectorAudio, MonitorsABurstAndPlaysItOutAboutOneBufferLater)
{
    const TPCMFormat pcm = Stereo16bit48000Hz;
    const WAVEFORMATEX f = Pcm(pcm);
    auto* tap = new TapIn(nullptr);
    tap->SetPCMFormat(pcm);
    tap->SetBufferLength(10);
    tap->SetBufferCount(8);
    auto* r = new TAudioRedirector(nullptr);
    r->AudioIn()->SetPCMFormat(pcm);
    r->SetBufferLength(10);  // as the program's form sets it
    r->SetBufferCount(1);
    bool activated = false;
    r->OnActivate = [&](TObject*) { activated = true; };
    // A 5 ms burst of 1 kHz after 100 ms of silence.
    const std::size_t start = f.nSamplesPerSec / 10, len = f.nSamplesPerSec / 200;
    auto* feeder = new ToneOut(
        pcm,
        [&](std::size_t i) { return i >= start && i < start + len ? 0.5 * std::sin(2 * kPi * 1000.0 * (i - start) / f.nSamplesPerSec) : 0.0; },
        f.nSamplesPerSec);
    feeder->SetBufferLength(10);
    feeder->SetBufferCount(4);

    tap->SetActive(true);
    r->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return activated; }, 5000));
    feeder->SetActive(true);
    PumpUntil([&] { return !feeder->Active(); }, 5000);
    PumpFor(300);
    r->SetActive(false);
    tap->SetActive(false);
    ASSERT_TRUE(PumpUntil([&] { return !tap->Active() && !r->AudioOut()->Active() && !r->AudioIn()->Active(); }, 5000));

    const auto x = Channel0(tap->Data, f);
    const auto onsets = Onsets(x, 0.1, f.nSamplesPerSec / 500);
    ASSERT_GE(onsets.size(), 2u) << "the burst came back through the redirector";
    const double delayMs = 1000.0 * static_cast<double>(onsets[1] - onsets[0]) / f.nSamplesPerSec;
    RecordProperty("monitoring_delay_ms", std::to_string(delayMs));
    std::printf("monitoring delay at a 10 ms buffer: %.1f ms (%zu passes seen)\n", delayMs, onsets.size());
    // The replay is the same burst: compare its shape with the first pass.
    double dot = 0, e0 = 0, e1 = 0;
    for (std::size_t i = 0; i < len && onsets[1] + i < x.size(); ++i) {
        dot += x[onsets[0] + i] * x[onsets[1] + i];
        e0 += x[onsets[0] + i] * x[onsets[0] + i];
        e1 += x[onsets[1] + i] * x[onsets[1] + i];
    }
    EXPECT_GT(dot / std::sqrt(e0 * e1 + 1e-12), 0.8) << "the replay is the burst itself";
    feeder->Free();
    tap->Free();
    r->Free();
}

TEST_F(RedirectorAudio, RecordingHoldsExactlyTheCapturedSamples)
{
    const TPCMFormat pcm = Mono16bit22050Hz;
    const WAVEFORMATEX f = Pcm(pcm);
    char dir[] = "/tmp/plimo-rec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/take.wav";

    auto* r = new TAudioRedirector(nullptr);
    r->AudioIn()->SetPCMFormat(pcm);
    r->SetBufferLength(10);
    r->SetBufferCount(1);
    std::vector<BYTE> captured;
    r->AudioIn()->OnFilter = [&](TObject*, void* b, DWORD n) {
        captured.insert(captured.end(), static_cast<const BYTE*>(b), static_cast<const BYTE*>(b) + n);
    };
    auto* feeder = new ToneOut(
        Stereo16bit48000Hz, [](std::size_t i) { return 0.3 * std::sin(2 * kPi * 440.0 * i / 48000.0); }, 48000 / 2);
    feeder->SetBufferLength(20);
    feeder->SetBufferCount(4);

    auto* file = new TFileStream(path, fmCreate);
    r->SetStream(file);
    r->SetActive(true);
    feeder->SetActive(true);
    PumpUntil([&] { return !feeder->Active(); }, 5000);
    r->SetActive(false);
    ASSERT_TRUE(PumpUntil([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }, 5000));
    r->SetStream(nullptr);  // completes the file
    delete file;
    ASSERT_GT(captured.size(), 0u);

    std::ifstream in(path, std::ios::binary);
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 44u);
    auto u32 = [&](std::size_t at) {
        DWORD v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8) << "the RIFF size is written";
    auto* ms = new TMemoryStream;
    ms->LoadFromFile(path);
    {
        TWaveStreamAdapter reader(ms);
        ASSERT_TRUE(reader.GetIsValid());
        EXPECT_EQ(reader.GetWaveFormat()->nSamplesPerSec, f.nSamplesPerSec);
        ASSERT_EQ(reader.GetDataSize(), captured.size()) << "the data size is written";
        EXPECT_TRUE(std::equal(captured.begin(), captured.end(), bytes.begin() + reader.GetDataOffset()))
            << "the file holds exactly what was captured";
    }
    delete ms;
    EXPECT_EQ(Shell("soxi -r '" + path + "'"), "22050");
    EXPECT_EQ(Shell("soxi -c '" + path + "'"), "1");
    EXPECT_EQ(Shell("soxi -b '" + path + "'"), "16");
    EXPECT_EQ(Shell("soxi -s '" + path + "'"), std::to_string(captured.size() / 2));
    EXPECT_EQ(Shell("sox '" + path + "' -n stat >/dev/null 2>&1; echo $?"), "0");
    feeder->Free();
    r->Free();
    std::remove(path.c_str());
    rmdir(dir);
}

// As the program's "Active" handler does: active for a while, switched off, and at once the
// stream detached and freed. The file holds everything captured up to the switching off,
// the last buffer that the reset returned included, at every buffer length.
struct TakeCase {
    WORD bufferMs;
    int activeMs;
    bool async;
};

class RedirectorTake : public RedirectorAudio, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(RedirectorTake, DetachedRightAfterSwitchingOffTheFileHoldsTheWholeTake)
{
    const TakeCase c = GetParam();
    const TPCMFormat pcm = Mono16bit8000Hz;
    const WAVEFORMATEX f = Pcm(pcm);
    char dir[] = "/tmp/plimo-take-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/take.wav";

    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(c.async);
    r->AudioIn()->SetPCMFormat(pcm);
    r->SetBufferLength(c.bufferMs);
    r->SetBufferCount(1);
    std::mutex m;
    std::vector<BYTE> captured;
    r->AudioIn()->OnFilter = [&](TObject*, void* b, DWORD n) {
        std::lock_guard<std::mutex> lk(m);
        captured.insert(captured.end(), static_cast<const BYTE*>(b), static_cast<const BYTE*>(b) + n);
    };
    // A tone into the loopback sink, whose monitor the input captures.
    auto* feeder = new ToneOut(
        Stereo16bit48000Hz, [](std::size_t i) { return 0.3 * std::sin(2 * kPi * 440.0 * i / 48000.0); },
        48000 * (c.activeMs + 1500) / 1000);
    feeder->SetBufferLength(20);
    feeder->SetBufferCount(4);
    feeder->SetActive(true);
    PumpFor(200);

    auto* file = new TFileStream(path, fmCreate);
    r->SetStream(file);
    // The take counts from the input's open: a server that is slow to open a stream (ALSA's
    // plugin connects as it opens) delays the start, not what follows it.
    std::atomic<Clock::rep> opened{Clock::now().time_since_epoch().count()};
    r->AudioIn()->OnActivate = [&](TObject*) { opened = Clock::now().time_since_epoch().count(); };
    r->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return r->AudioIn()->Active(); }, 5000));
    const Clock::time_point start{Clock::duration(opened.load())};
    PumpUntil([&] { return Clock::now() - start >= std::chrono::milliseconds(c.activeMs); }, c.activeMs + 1000);
    const double activeS = std::chrono::duration<double>(Clock::now() - start).count();
    r->SetActive(false);
    r->SetStream(nullptr);
    delete file;  // at once, as the program does
    std::vector<BYTE> got;
    {
        std::lock_guard<std::mutex> lk(m);
        got = captured;
    }

    auto* ms = new TMemoryStream;
    ms->LoadFromFile(path);
    {
        TWaveStreamAdapter reader(ms);
        ASSERT_TRUE(reader.GetIsValid());
        const double heldS = static_cast<double>(reader.GetDataSize()) / f.nAvgBytesPerSec;
        std::printf("buffer %5u ms%s: active %.3f s, file %.3f s\n", c.bufferMs, c.async ? " (thread)" : "", activeS,
                    heldS);
        RecordProperty("file_s", std::to_string(heldS));
        // ALSA's pulse plugin still holds up to a fragment of its own (30-52 ms measured on
        // pipewire-pulse) when the reset comes; the servers' own streams lose at most 20 ms.
        const double margin = AudioBackend() == AudioBackendKind::Alsa ? 0.080 : 0.050;
        EXPECT_GE(heldS, activeS - margin) << "what was captured up to the switching off is in the file";
        ASSERT_EQ(reader.GetDataSize(), got.size()) << "every captured block, none after";
        EXPECT_TRUE(std::equal(got.begin(), got.end(),
                               static_cast<const BYTE*>(ms->Memory()) + reader.GetDataOffset()))
            << "exactly the captured samples";
    }
    delete ms;
    EXPECT_EQ(Shell("soxi -s '" + path + "'"), std::to_string(got.size() / 2));
    ASSERT_TRUE(PumpUntil([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }, 5000));
    EXPECT_EQ(got.size(), captured.size()) << "nothing captured after the detach";
    feeder->SetActive(false);
    PumpUntil([&] { return !feeder->Active(); }, 5000);
    feeder->Free();
    r->Free();
    std::remove(path.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RedirectorTake,
                         ::testing::Values(TakeCase{50, 2500, false}, TakeCase{50, 1200, false},
                                           TakeCase{1000, 2500, false}, TakeCase{1000, 1200, false},
                                           TakeCase{5000, 2500, false}, TakeCase{5000, 1200, false},
                                           TakeCase{1000, 1200, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.bufferMs) + "ms_" +
                                    std::to_string(info.param.activeMs) + "ms" + (info.param.async ? "_Thread" : "");
                         });

// The same road while the sound server is stopped (SIGSTOP): the switching off and the detach
// come back within the device layer's bounds on the server, and the file is complete with what
// had been written.
class RedirectorStalled : public RedirectorAudio, public ::testing::WithParamInterface<bool> {};

TEST_P(RedirectorStalled, SwitchedOffAndDetachedWhileTheServerIsStoppedComesBack)
{
    const pid_t server = winmmtest::AudioServerPid();
    ASSERT_GT(server, 0);
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(GetParam());
    r->SetBufferLength(1000);
    r->SetBufferCount(1);
    r->OnError = [](TObject*) {};  // a failure seen in a handler goes no further than here
    auto* stream = new TMemoryStream;
    r->SetStream(stream);
    r->SetActive(true);
    PumpFor(1300);
    kill(server, SIGSTOP);
    // Should a call hang, the server goes on after three times the device layer's bound, so
    // that the hang fails the test instead of the run.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread dog([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return done; })) kill(server, SIGCONT);
    });
    const auto start = Clock::now();
    r->SetActive(false);
    r->SetStream(nullptr);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    dog.join();
    kill(server, SIGCONT);
    std::printf("switched off and detached in %.2f s with the server stopped\n", took);
    // The calls wait on the server only their short bound; what the server still owes ends on
    // the device layer's own threads, and its failure is written to stderr, not raised.
    EXPECT_LT(took, 3.0) << "two resets and a close, each waiting on the server at most its bound";
    {
        TWaveStreamAdapter reader(stream);
        ASSERT_TRUE(reader.GetIsValid());
        EXPECT_GE(reader.GetDataSize(), 16000u) << "the first whole buffer at least";
        EXPECT_EQ(stream->Size(), std::int64_t{reader.GetDataOffset()} + reader.GetDataSize());
    }
    delete stream;
    // Both components end their run: switched off again, nothing is left open.
    r->SetActive(false);
    EXPECT_TRUE(PumpUntil([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }, 10000));
    r->Free();
}

INSTANTIATE_TEST_SUITE_P(Modes, RedirectorStalled, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Thread" : "Window"; });

// The parameter goes to SetAsync: true is the run named Thread, false the one named Window.
class RedirectorCycles : public RedirectorAudio, public ::testing::WithParamInterface<bool> {};

TEST_P(RedirectorCycles, HundredSwitchesLeaveNoThreadHeaderOrFileBehind)
{
    char dir[] = "/tmp/plimo-cyc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/take.wav";
    auto* r = new TAudioRedirector(nullptr);
    r->SetAsync(GetParam());
    r->AudioIn()->SetPCMFormat(Stereo16bit44100Hz);
    r->SetBufferLength(10);
    r->SetBufferCount(1);
    int deactivations = 0;
    std::mutex m;
    r->OnDeactivate = [&](TObject*) {
        std::lock_guard<std::mutex> lk(m);
        ++deactivations;
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lk(m);
        return deactivations;
    };
    // A first run settles whatever the sound library keeps for the process.
    r->SetActive(true);
    PumpFor(50);
    r->SetActive(false);
    ASSERT_TRUE(PumpUntil([&] { return count() == 1 && !r->AudioIn()->Active(); }, 5000));
    // A closed stream may end its threads a little after the close returns.
    for (int last = -1; last != ThreadCount();) {
        last = ThreadCount();
        PumpFor(100);
    }
    // libpipewire (0.3.65) keeps open the copies of the graph driver's wake-up file that reach
    // a stream as it goes (a link or a new driver on their way), a few on a busy server. They
    // are the server's files; every other file counts.
    const pid_t server = winmmtest::AudioServerPid();
    auto ownFiles = [&] { return OpenFileCount() - ServerEventFdCopies(server); };
    const int copies = ServerEventFdCopies(server);
    const int threads = ThreadCount(), files = OpenFileCount() - copies;
    const std::size_t heap = HeapBlockCount();
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    for (int i = 0; i < 100; ++i) {
        auto* file = new TFileStream(path, fmCreate);
        r->SetStream(file);
        r->SetActive(true);
        PumpFor(20);
        r->SetActive(false);
        r->SetStream(nullptr);
        delete file;
        ASSERT_TRUE(PumpUntil([&] { return count() == i + 2 && !r->AudioIn()->Active(); }, 5000)) << i;
    }
    // A close ends its stream in the background, within the device layer's 5 s bound; so do
    // the server's memory segments, which PipeWire gives back after the stream has gone.
    PumpUntil([&] { return ThreadCount() <= threads && ownFiles() <= files; }, 6000);
    EXPECT_EQ(ThreadCount(), threads);
    const int copiesAfter = ServerEventFdCopies(server);
    EXPECT_EQ(OpenFileCount() - copiesAfter, files);
    std::printf("copies of the server's wake-up files left open by the sound library: %d\n", copiesAfter - copies);
    EXPECT_EQ(HeapBlockCount(), heap) << "every header and block was freed";
    DWORD after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &after);
    EXPECT_EQ(after, handles);
    r->Free();
    std::remove(path.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedirectorCycles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Thread" : "Window"; });

}  // namespace
