// What only the pulse backend does, against real servers: the choice of it where a server
// answers, the one connection coming back after its server went away, and a reset and a close
// that do not wait for a stopped server.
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
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 10000), 1) << "the block comes back from a server that went away";
    EXPECT_EQ(waveOutWrite(out, &second.hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    waveOutReset(out);
    waveOutUnprepareHeader(out, &second.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    ASSERT_EQ(std::system((server + " start >/dev/null").c_str()), 0);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    waveOutPrepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &tail.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1) << "played on the server that came back";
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
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1);
    waveOutUnprepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

}  // namespace
