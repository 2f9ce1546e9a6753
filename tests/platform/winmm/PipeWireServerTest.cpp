// What only the native PipeWire backend does, against real PipeWire daemons: the choice of it
// where PipeWire answers, a daemon killed under open devices and another started in its place,
// and an output beside a capture: one that comes and goes, one whose blocks come late.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/AudioServer.h"
#include "tests/platform/winmm/WinmmTestSupport.h"

using namespace winmmtest;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the test server is a PipeWire one (its folder holds the daemon's pid).
bool OnPipeWireTestServer() {
    const char* d = std::getenv("PLIMO_PULSE_DIR");
    return d && std::ifstream(std::string(d) + "/pipewire.pid").good();
}

class PipeWireServer : public ::testing::Test {
protected:
    void SetUp() override {
        PLIMO_REQUIRE_AUDIO_SERVER();
        if (AudioBackend() != AudioBackendKind::Pipewire) GTEST_SKIP() << "the audio tests run on another backend";
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        TakeNotes();
    }
    // A capture, and an output opened beside it, both noting to this thread.
    void OpenBesideACapture(HWAVEIN& in, HWAVEOUT& out) {
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    }
    const WAVEFORMATEX f = Pcm(2, 16, 48000);
};

TEST(PipeWireChoice, IsTheDefaultWherePipeWireAnswers) {
    PLIMO_REQUIRE_AUDIO_SERVER();
    if (std::getenv("PLIMO_AUDIO_BACKEND")) GTEST_SKIP() << "a backend is named";
    if (!OnPipeWireTestServer()) GTEST_SKIP() << "the test server is not PipeWire";
    EXPECT_EQ(AudioBackend(), AudioBackendKind::Pipewire);
}

// A daemon killed outright under a running capture and playback: every header comes back,
// the devices refuse further work and still close; the next open reaches the daemon started
// in its place on the same socket, without a restart of the program.
TEST_F(PipeWireServer, AKilledDaemonFailsItsDevicesAndTheNextOpenReachesItsSuccessor) {
    const char* src = std::getenv("PLIMO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string dir = "/tmp/plimo-pw-kill-" + std::to_string(getpid());
    const std::string server = "PLIMO_PW_DIR=" + dir + " " + std::string(src) + "/scripts/pipewire-test-server.sh";
    ASSERT_EQ(std::system((server + " start >/dev/null").c_str()), 0);
    const OwnServer own = OwnServerIn(dir);
    const std::string saved = std::getenv(own.variable.c_str()) ? std::getenv(own.variable.c_str()) : "";
    setenv(own.variable.c_str(), own.value.c_str(), 1);
    const DWORD tid = GetCurrentThreadId();
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    Block second(f.nAvgBytesPerSec * 2), rec(f.nAvgBytesPerSec / 10), tail(f.nAvgBytesPerSec / 20);
    waveOutPrepareHeader(out, &second.hdr, sizeof(WAVEHDR));
    waveInPrepareHeader(in, &rec.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &second.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &rec.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long daemon = 0;
    std::ifstream(dir + "/pipewire.pid") >> daemon;
    ASSERT_GT(daemon, 0);
    const auto killed = Clock::now();
    kill(static_cast<pid_t>(daemon), SIGKILL);
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1) << "the block comes back from a daemon that was killed";
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(2)) << "a killed daemon is seen at once, not by a watchdog";
    EXPECT_FALSE(rec.hdr.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveOutWrite(out, &second.hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInStart(in), MMSYSERR_NODRIVER);
    waveOutReset(out);
    waveInReset(in);
    waveOutUnprepareHeader(out, &second.hdr, sizeof(WAVEHDR));
    waveInUnprepareHeader(in, &rec.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);

    ASSERT_EQ(std::system((server + " stop").c_str()), 0);
    ASSERT_EQ(std::system((server + " start >/dev/null").c_str()), 0);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    waveOutPrepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &tail.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1) << "played on the daemon started in its place";
    waveOutUnprepareHeader(out, &tail.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    setenv(own.variable.c_str(), saved.c_str(), 1);
    std::system((server + " stop").c_str());
    TakeNotes();
}

// An output opened beside a capture plays whether that capture runs or not: before its start,
// and after its close, as a plain output does.
TEST_F(PipeWireServer, AnOutputOpenedBesideACapturePlaysBeforeItStartsAndAfterItCloses) {
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenBesideACapture(in, out));
    Block b(f.nAvgBytesPerSec / 10);
    waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1) << "capture open, not started";
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1) << "capture closed, block " << i;
    }
    waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

// A monitor whose caller now and then writes a captured block later than the capture's cycle
// waits for it: its output runs dry once and plays a cycle later from then on, not a gap at
// every late block.
TEST_F(PipeWireServer, AMonitorWhoseBlocksComeLateNowAndThenRunsDryOnceNotAtEachOfThem) {
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenBesideACapture(in, out));
    const std::size_t bytes = f.nAvgBytesPerSec / 20;  // 50 ms
    std::deque<Block> ins, outs;
    std::deque<WAVEHDR*> spare;
    for (int i = 0; i < 4; ++i) {
        waveInPrepareHeader(in, &ins.emplace_back(bytes).hdr, sizeof(WAVEHDR));
        ASSERT_EQ(waveInAddBuffer(in, &ins.back().hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        waveOutPrepareHeader(out, &outs.emplace_back(bytes).hdr, sizeof(WAVEHDR));
        spare.push_back(&outs.back().hdr);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    int captured = 0, written = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(10); captured < 40 && Clock::now() < end;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        for (const Note& n : TakeNotes()) {
            if (n.msg == MM_WOM_DONE) spare.push_back(HeaderOf(n));
            if (n.msg != MM_WIM_DATA) continue;
            ++captured;
            WAVEHDR* h = HeaderOf(n);
            if (captured % 8 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(4));  // the wait is 1.5 ms at most
            if (!spare.empty()) {
                std::memcpy(spare.front()->lpData, h->lpData, bytes);
                ASSERT_EQ(waveOutWrite(out, spare.front(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                spare.pop_front();
                ++written;
            }
            ASSERT_EQ(waveInAddBuffer(in, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    }
    EXPECT_EQ(captured, 40);
    EXPECT_EQ(written, 40) << "every block had an output header back in time";
    WaveDeviceStats s;
    ASSERT_EQ(waveOutGetStats(out, &s), MMSYSERR_NOERROR);
    EXPECT_LE(s.xruns, 1u);
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    for (Block& b : ins) waveInUnprepareHeader(in, &b.hdr, sizeof(WAVEHDR));
    for (Block& b : outs) waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

}  // namespace
