// What only the pulse backend does, against real servers: the choice of it where a server
// answers, the one connection coming back after its server went away, and underruns told apart
// from the end of a play.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/platform/winmm/WinmmTestSupport.h"
#include "tests/support/AudioServer.h"

using namespace winmmtest;

namespace {

using Clock = std::chrono::steady_clock;

class PulseServer : public ::testing::Test {
protected:
    void SetUp() override {
        PLIMO_REQUIRE_AUDIO_SERVER();
        if (AudioBackend() != AudioBackendKind::Pulse) GTEST_SKIP() << "the audio tests run on another backend";
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        TakeNotes();
    }
    const WAVEFORMATEX f = Pcm(2, 16, 48000);
};

// Headers that came back, counted until `count` are back or the limit passes.
int AwaitDone(int count, int limitMs) {
    int done = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (done < count && Clock::now() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        for (const Note& n : TakeNotes()) done += n.msg == MM_WOM_DONE;
    }
    return done;
}

TEST_F(PulseServer, IsTheDefaultWhereAServerAnswers) {
    if (std::getenv("PLIMO_AUDIO_BACKEND")) GTEST_SKIP() << "a backend is named";
    EXPECT_EQ(AudioBackend(), AudioBackendKind::Pulse);
}

// The process keeps one connection; a server that went away and came back on the same socket is
// reached again by the next open, without a restart of the program.
TEST_F(PulseServer, OpensWorkAgainOnceAServerThatWentAwayIsBack) {
    const char* src = std::getenv("PLIMO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string dir = "/tmp/plimo-pulse-back-" + std::to_string(getpid());
    const std::string server = "PLIMO_PULSE_DIR=" + dir + " " + std::string(src) + "/scripts/pulse-test-server.sh";
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    ASSERT_EQ(std::system((server + " start >/dev/null").c_str()), 0);
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    const DWORD tid = GetCurrentThreadId();
    Block second(f.nAvgBytesPerSec), tail(f.nAvgBytesPerSec / 20);
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    waveOutPrepareHeader(out, &second.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &second.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(std::system((server + " stop").c_str()), 0);
    EXPECT_EQ(AwaitDone(1, 10000), 1) << "the block comes back from a server that went away";
    EXPECT_EQ(waveOutWrite(out, &second.hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    waveOutReset(out);
    waveOutUnprepareHeader(out, &second.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    ASSERT_EQ(std::system((server + " start >/dev/null").c_str()), 0);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    waveOutPrepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &tail.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(AwaitDone(1, 5000), 1) << "played on the server that came back";
    waveOutUnprepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    setenv("PULSE_SERVER", saved.c_str(), 1);
    std::system((server + " stop").c_str());
    TakeNotes();
}

// With the server stopped, a reset and a close do not wait for it (a hang here is the fault the
// test's time limit catches); once it runs again the next open plays.
TEST_F(PulseServer, AResetAndACloseOnAStoppedServerDoNotWaitForIt) {
    const pid_t server = AudioServerPid();
    ASSERT_GT(server, 0);
    const DWORD tid = GetCurrentThreadId();
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    Block play(f.nAvgBytesPerSec), rec(f.nAvgBytesPerSec / 10);
    waveOutPrepareHeader(out, &play.hdr, sizeof(WAVEHDR));
    waveInPrepareHeader(in, &rec.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &play.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &rec.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server, SIGSTOP);
    const MMRESULT outReset = waveOutReset(out), inReset = waveInReset(in);
    waveOutUnprepareHeader(out, &play.hdr, sizeof(WAVEHDR));
    waveInUnprepareHeader(in, &rec.hdr, sizeof(WAVEHDR));
    const MMRESULT outClose = waveOutClose(out), inClose = waveInClose(in);
    kill(server, SIGCONT);
    for (MMRESULT r : {outReset, inReset, outClose, inClose}) EXPECT_TRUE(r == MMSYSERR_NOERROR || r == MMSYSERR_NODRIVER) << r;
    TakeNotes();
    Block tail(f.nAvgBytesPerSec / 20);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    waveOutPrepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &tail.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(AwaitDone(1, 5000), 1);
    waveOutUnprepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

// A stream that runs dry while the caller's next block is late has dropped out; one whose play
// simply ended has not.
TEST_F(PulseServer, UnderrunsAreCountedWhenTheNextBlockIsLateNotWhenAPlayEnds) {
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    Block a(f.nAvgBytesPerSec / 10), b(f.nAvgBytesPerSec / 10);
    waveOutPrepareHeader(out, &a.hdr, sizeof(WAVEHDR));
    waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    auto xruns = [&] {
        WaveDeviceStats s;
        EXPECT_EQ(waveOutGetStats(out, &s), MMSYSERR_NOERROR);
        return s.xruns;
    };
    // A play that ends, and after a long pause another.
    ASSERT_EQ(waveOutWrite(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(AwaitDone(1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(waveOutWrite(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(AwaitDone(1, 5000), 1);
    EXPECT_EQ(xruns(), 0u);
    // Each block comes only once the one before is back: the stream runs dry in between.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(AwaitDone(1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pipewire-pulse does not report every stream that runs dry: there only the first part holds.
    if (std::system("pactl info 2>/dev/null | grep -q 'on PipeWire'") != 0) {
        EXPECT_GE(xruns(), 1u);
    }
    waveOutUnprepareHeader(out, &a.hdr, sizeof(WAVEHDR));
    waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

}  // namespace
