// The sound server stops answering (SIGSTOP) under open devices: a reset, a close and a free
// come back at once instead of freezing their caller, in either notification mode, a run whose
// server stopped ends, and once the server runs again (SIGCONT) the next open plays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rtl/ExceptionBox.h"
#include "tests/platform/winmm/WinmmTestSupport.h"
#include "tests/support/AudioServer.h"
#include "tests/support/AudioSupport.h"

using namespace winmmtest;

namespace {

// Three times the device layer's bound on a wait for the server.
constexpr auto kWatchdog = std::chrono::seconds(15);
// What a call on the caller's thread may take with the server stopped: the device layer waits
// 250 ms at most; the rest is margin for a loaded machine, well short of the server's 5 s bound.
constexpr auto kCallerBound = std::chrono::milliseconds(1500);

template <class F>
std::chrono::milliseconds TimeOf(F&& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// Stops the server for the test's life, and lets it go on if a call hangs past the watchdog,
// so that the hang fails the test instead of the run.
class StoppedServer {
public:
    explicit StoppedServer(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~StoppedServer() { Resume(); }
    void Resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = 0;
    }
    // Runs `call` on this thread; true when it came back before the watchdog.
    bool Returns(const std::function<void()>& call) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, late = false;
        std::thread dog([&] {
            std::unique_lock<std::mutex> l(m);
            if (!cv.wait_for(l, kWatchdog, [&] { return done; })) {
                late = true;
                kill(pid_, SIGCONT);
            }
        });
        call();
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        dog.join();
        return !late;
    }

private:
    pid_t pid_;
};

// Where a device's notifications go: a window of the test thread or a thread of their own.
class Listener {
public:
    explicit Listener(bool window) : window_(window) {
        if (window) {
            wnd_ = AllocateHWnd([this](TMessage& m) { Record(m.Msg); });
            return;
        }
        HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this, ready] {
            MSG m;
            PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
            id_ = GetCurrentThreadId();
            SetEvent(ready);
            while (GetMessage(&m, nullptr, 0, 0) > 0) Record(m.message);
        });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    ~Listener() {
        if (window_) {
            DeallocateHWnd(wnd_);
        } else {
            PostThreadMessage(id_, WM_QUIT, 0, 0);
            thread_.join();
        }
    }
    DWORD_PTR Target() const { return window_ ? reinterpret_cast<DWORD_PTR>(wnd_) : id_.load(); }
    DWORD Mode() const { return window_ ? CALLBACK_WINDOW : CALLBACK_THREAD; }
    int Count(UINT msg) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (UINT x : log_) n += x == msg;
        return n;
    }
    bool Await(UINT msg, int n) {
        return audiotest::PumpUntil([&] { return Count(msg) >= n; }, 5000);
    }

private:
    void Record(UINT msg) {
        std::lock_guard<std::mutex> g(m_);
        log_.push_back(msg);
    }
    const bool window_;
    HWND wnd_ = nullptr;
    std::thread thread_;
    std::atomic<DWORD> id_{0};
    std::mutex m_;
    std::vector<UINT> log_;
};

class StalledServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        PLIMO_REQUIRE_AUDIO_SERVER();
        server = AudioServerPid();
        ASSERT_GT(server, 0);
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetExceptionBoxHook([this](const TExceptionBoxInfo& i) { boxes.push_back(i.Text); });
    }
    void TearDown() override {
        SetExceptionBoxHook({});
        if (server > 0) kill(server, SIGCONT);
    }

    // Once the server runs again, an output opens and plays a block through.
    void ExpectTheNextOpenPlays() {
        Listener l(GetParam());
        HWAVEOUT out = nullptr;
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, l.Target(), 0, l.Mode()), MMSYSERR_NOERROR);
        Block b(f.nAvgBytesPerSec / 10);
        ASSERT_EQ(waveOutPrepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_TRUE(l.Await(MM_WOM_DONE, 1));
        EXPECT_EQ(waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        EXPECT_TRUE(l.Await(MM_WOM_CLOSE, 1));
    }

    void OpenBoth(const Listener& l, HWAVEIN& in, HWAVEOUT& out) {
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, l.Target(), 0, l.Mode()), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, l.Target(), 0, l.Mode()), MMSYSERR_NOERROR);
    }

    const WAVEFORMATEX f = Pcm(2, 16, 48000);
    pid_t server = 0;
    std::vector<std::string> boxes;
};

// Both directions running, then the server stops: the resets hand every header back and the
// closes report the devices closed, each without waiting on the server past the caller's bound.
TEST_P(StalledServer, AResetAndACloseDoNotWaitOnIt) {
    Listener l(GetParam());
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(l, in, out));
    Block capture(f.nAvgBytesPerSec / 2), played(f.nAvgBytesPerSec * 3);
    waveInPrepareHeader(in, &capture.hdr, sizeof(WAVEHDR));
    waveOutPrepareHeader(out, &played.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveInAddBuffer(in, &capture.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &played.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    audiotest::PumpFor(300);
    {
        StoppedServer stopped(server);
        std::chrono::milliseconds reset{0}, close{0};
        EXPECT_TRUE(stopped.Returns([&] {
            reset = TimeOf([&] {
                waveInReset(in);
                waveOutReset(out);
            });
        }));
        EXPECT_LT(reset, kCallerBound) << "both resets";
        EXPECT_FALSE(capture.hdr.dwFlags & WHDR_INQUEUE);
        EXPECT_FALSE(played.hdr.dwFlags & WHDR_INQUEUE);
        EXPECT_TRUE(l.Await(MM_WIM_DATA, 1));
        EXPECT_TRUE(l.Await(MM_WOM_DONE, 1));
        waveInUnprepareHeader(in, &capture.hdr, sizeof(WAVEHDR));
        waveOutUnprepareHeader(out, &played.hdr, sizeof(WAVEHDR));
        MMRESULT ri = MMSYSERR_ERROR, ro = MMSYSERR_ERROR;
        EXPECT_TRUE(stopped.Returns([&] {
            close = TimeOf([&] {
                ri = waveInClose(in);
                ro = waveOutClose(out);
            });
        }));
        EXPECT_LT(close, kCallerBound) << "both closes";
        EXPECT_EQ(ri, MMSYSERR_NOERROR);
        EXPECT_EQ(ro, MMSYSERR_NOERROR);
        EXPECT_TRUE(l.Await(MM_WIM_CLOSE, 1));
        EXPECT_TRUE(l.Await(MM_WOM_CLOSE, 1));
        std::printf("stopped server: two resets %lld ms, two closes %lld ms\n", static_cast<long long>(reset.count()),
                    static_cast<long long>(close.count()));
    }
    ExpectTheNextOpenPlays();
}

// A close straight into the stopped server, which then stays stopped past the device layer's
// bound: the devices are closed for the caller at once; what was left ends on its own.
TEST_P(StalledServer, ACloseReportsTheDeviceClosedAtOnce) {
    Listener l(GetParam());
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(l, in, out));
    Block played(f.nAvgBytesPerSec / 10);
    waveOutPrepareHeader(out, &played.hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &played.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    ASSERT_TRUE(l.Await(MM_WOM_DONE, 1));
    waveOutUnprepareHeader(out, &played.hdr, sizeof(WAVEHDR));
    {
        StoppedServer stopped(server);
        for (bool input : {true, false}) {
            SCOPED_TRACE(input ? "input" : "output");
            MMRESULT r = MMSYSERR_ERROR;
            std::chrono::milliseconds took{0};
            EXPECT_TRUE(stopped.Returns([&] { took = TimeOf([&] { r = input ? waveInClose(in) : waveOutClose(out); }); }));
            EXPECT_EQ(r, MMSYSERR_NOERROR);
            EXPECT_LT(took, kCallerBound);
            std::printf("stopped server: %s close %lld ms\n", input ? "input" : "output", static_cast<long long>(took.count()));
        }
        EXPECT_TRUE(l.Await(MM_WIM_CLOSE, 1));
        EXPECT_TRUE(l.Await(MM_WOM_CLOSE, 1));
        EXPECT_EQ(waveInClose(in), MMSYSERR_INVALHANDLE);
        std::this_thread::sleep_for(std::chrono::seconds(8) - kCallerBound);
    }
    ExpectTheNextOpenPlays();
}

// The components, monitoring in and out, freed while the server is stopped: the free comes
// back at once, no box, and nothing is left open.
TEST_P(StalledServer, AFreeComesBack) {
    const TPCMFormat pcm = Stereo16bit48000Hz;
    auto* tap = new audiotest::TapIn(nullptr);
    tap->SetPCMFormat(pcm);
    tap->SetBufferLength(50);
    tap->SetBufferCount(4);
    auto* tone = new audiotest::ToneOut(pcm, [](std::size_t) { return 0.1; }, f.nSamplesPerSec * 60);
    tone->SetBufferLength(50);
    tone->SetBufferCount(4);
    for (TWaveAudioIO* d : {static_cast<TWaveAudioIO*>(tap), static_cast<TWaveAudioIO*>(tone)}) {
        d->SetAsync(!GetParam());
        d->OnError = [](TObject*) {};
    }
    tap->SetActive(true);
    tone->SetActive(true);
    ASSERT_TRUE(audiotest::PumpUntil([&] { return tap->Active() && tone->Active(); }, 5000));
    audiotest::PumpFor(300);
    {
        StoppedServer stopped(server);
        std::chrono::milliseconds took{0};
        EXPECT_TRUE(stopped.Returns([&] {
            took = TimeOf([&] {
                tap->Free();
                tone->Free();
            });
        }));
        EXPECT_LT(took, 2 * kCallerBound) << "both frees";
    }
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0]);
    ExpectTheNextOpenPlays();
}

// The server stopped under running components for longer than the device layer waits, then
// resumed: the failed run has ended by then (the components report inactive), and the next
// open plays.
TEST_P(StalledServer, AComponentWhoseServerStoppedEndsItsRun) {
    const TPCMFormat pcm = Stereo16bit48000Hz;
    auto* tap = new audiotest::TapIn(nullptr);
    tap->SetPCMFormat(pcm);
    tap->SetBufferLength(50);
    tap->SetBufferCount(4);
    auto* tone = new audiotest::ToneOut(pcm, [](std::size_t) { return 0.1; }, f.nSamplesPerSec * 60);
    tone->SetBufferLength(50);
    tone->SetBufferCount(4);
    std::atomic<int> errors{0};
    for (TWaveAudioIO* d : {static_cast<TWaveAudioIO*>(tap), static_cast<TWaveAudioIO*>(tone)}) {
        d->SetAsync(!GetParam());
        d->OnError = [&](TObject*) { ++errors; };
    }
    tap->SetActive(true);
    tone->SetActive(true);
    ASSERT_TRUE(audiotest::PumpUntil([&] { return tap->Active() && tone->Active(); }, 5000));
    audiotest::PumpFor(300);
    {
        StoppedServer stopped(server);
        audiotest::PumpFor(8000);
    }
    const auto resumed = std::chrono::steady_clock::now();
    // Margin over the 2 s asked for: the components' own threads answer on a loaded machine too.
    const bool inactive = audiotest::PumpUntil([&] { return !tap->Active() && !tone->Active(); }, 5000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
    EXPECT_TRUE(inactive) << "input " << tap->Active() << ", output " << tone->Active();
    EXPECT_GT(errors.load(), 0);
    std::printf("server stopped 8 s: inactive %lld ms after the resume\n", static_cast<long long>(took.count()));
    tap->Free();
    tone->Free();
    ExpectTheNextOpenPlays();
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "Thread"; });

}  // namespace
