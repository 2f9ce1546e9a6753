// The backend in use against the test sound server: what is played into the null sink comes
// back from its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/winmm/WinmmTestSupport.h"
#include "tests/support/AudioServer.h"

using namespace winmmtest;

namespace {

using Clock = std::chrono::steady_clock;

// Dispatches the thread's messages until `done` holds; gives up after `limitMs`.
bool PumpUntil(const std::function<bool()>& done, int limitMs, const std::function<void(const Note&)>& onNote) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (Clock::now() > end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        for (const Note& n : TakeNotes()) onNote(n);
    }
    return true;
}

void PumpFor(int ms, const std::function<void(const Note&)>& onNote) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    PumpUntil([&] { return Clock::now() >= end; }, ms + 1000, onNote);
}

double SampleAt(const std::vector<BYTE>& d, const WAVEFORMATEX& f, std::size_t frame, int ch) {
    const std::size_t at = frame * f.nBlockAlign + ch * (f.wBitsPerSample / 8);
    if (f.wBitsPerSample == 8) return (d[at] - 128) / 128.0;
    std::int16_t s;
    std::memcpy(&s, &d[at], 2);
    return s / 32768.0;
}

void PutSample(std::vector<BYTE>& d, const WAVEFORMATEX& f, std::size_t frame, int ch, double v) {
    const std::size_t at = frame * f.nBlockAlign + ch * (f.wBitsPerSample / 8);
    if (f.wBitsPerSample == 8) {
        d[at] = static_cast<BYTE>(std::lround(128 + 127 * v));
    } else {
        const auto s = static_cast<std::int16_t>(std::lround(32767 * v));
        std::memcpy(&d[at], &s, 2);
    }
}

// Rising chirp on the left, falling on the right: distinct channels, one clear lag.
std::vector<BYTE> Chirps(const WAVEFORMATEX& f, double seconds) {
    const std::size_t frames = static_cast<std::size_t>(seconds * f.nSamplesPerSec);
    std::vector<BYTE> d(frames * f.nBlockAlign);
    const double lo = 200, hi = 0.2 * f.nSamplesPerSec;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / f.nSamplesPerSec;
        const double up = 2 * M_PI * (lo * t + (hi - lo) * t * t / (2 * seconds));
        const double down = 2 * M_PI * (hi * t - (hi - lo) * t * t / (2 * seconds));
        PutSample(d, f, i, 0, 0.5 * std::sin(up));
        if (f.nChannels > 1) PutSample(d, f, i, 1, 0.5 * std::sin(down));
    }
    return d;
}

struct Match {
    std::size_t lag = 0;
    double r = -2;
};

// Best normalised correlation of played channel `pc` inside captured channel `cc`.
Match Correlate(const std::vector<BYTE>& played, const std::vector<BYTE>& captured, const WAVEFORMATEX& f,
                int pc, int cc) {
    const std::size_t n = played.size() / f.nBlockAlign, m = captured.size() / f.nBlockAlign;
    Match best;
    if (m < n) return best;
    std::vector<double> p(n), c(m);
    for (std::size_t i = 0; i < n; ++i) p[i] = SampleAt(played, f, i, pc);
    for (std::size_t i = 0; i < m; ++i) c[i] = SampleAt(captured, f, i, cc);
    double ep = 0;
    for (double v : p) ep += v * v;
    // Running energy of the captured window.
    double ec = 0;
    for (std::size_t i = 0; i < n; ++i) ec += c[i] * c[i];
    for (std::size_t lag = 0; lag + n <= m; ++lag) {
        if (lag > 0) ec += c[lag + n - 1] * c[lag + n - 1] - c[lag - 1] * c[lag - 1];
        if (ec > 1e-9) {
            double dot = 0;
            for (std::size_t i = 0; i < n; ++i) dot += p[i] * c[lag + i];
            const double r = dot / std::sqrt(ep * ec);
            if (r > best.r) best = {lag, r};
        }
    }
    return best;
}

// Whether the captured tone breaks off for a millisecond or more: the sound server ran the
// stream dry (it does not tell the client) and played silence into it.
bool HasGap(const std::vector<BYTE>& captured, const WAVEFORMATEX& f) {
    const std::size_t m = captured.size() / f.nBlockAlign, run = f.nSamplesPerSec / 1000;
    std::size_t first = m, last = 0;
    for (std::size_t i = 0; i < m; ++i)
        if (std::abs(SampleAt(captured, f, i, 0)) > 0.1) first = std::min(first, i), last = i;
    std::size_t quiet = 0;
    for (std::size_t i = first; i < last; ++i) {
        quiet = std::abs(SampleAt(captured, f, i, 0)) < 0.02 ? quiet + 1 : 0;
        if (quiet >= run) return true;
    }
    return false;
}

// An input and an output in one format, notifying the test thread.
class DevicePair {
public:
    explicit DevicePair(const WAVEFORMATEX& f) : format(f) {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        TakeNotes();
        const DWORD tid = GetCurrentThreadId();
        inResult = waveInOpen(&in, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD);
        outResult = waveOutOpen(&out, WAVE_MAPPER, &f, tid, 0, CALLBACK_THREAD);
    }
    ~DevicePair() { Close(); }

    void StartCapture(int buffers, int ms) {
        for (int i = 0; i < buffers; ++i) {
            inBlocks.push_back(std::make_unique<Block>(format.nAvgBytesPerSec * ms / 1000 / format.nBlockAlign *
                                                       format.nBlockAlign));
            WAVEHDR* h = &inBlocks.back()->hdr;
            ASSERT_EQ(waveInPrepareHeader(in, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(in, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    }
    void Play(const std::vector<BYTE>& data) {
        outBlocks.push_back(std::make_unique<Block>(data.size()));
        outBlocks.back()->data = data;
        WAVEHDR* h = &outBlocks.back()->hdr;
        h->lpData = reinterpret_cast<LPSTR>(outBlocks.back()->data.data());
        ASSERT_EQ(waveOutPrepareHeader(out, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Keeps capture going: every filled buffer is appended and queued again.
    void Handle(const Note& n) {
        log.push_back(n);
        if (n.msg == MM_WIM_DATA) {
            WAVEHDR* h = HeaderOf(n);
            captured.insert(captured.end(), h->lpData, h->lpData + h->dwBytesRecorded);
            if (!stopping) waveInAddBuffer(in, h, sizeof(WAVEHDR));
        } else if (n.msg == MM_WOM_DONE) {
            ++done;
        }
    }
    // An idle null sink renders in long blocks: its monitor starts delivering only once the
    // sink notices a low-latency client. Tests measure from there.
    bool AwaitCaptureFlowing() {
        return PumpUntil([&] { return !captured.empty(); }, 5000, Handler()) &&
               (PumpFor(100, Handler()), true);
    }
    std::function<void(const Note&)> Handler() {
        return [this](const Note& n) { Handle(n); };
    }
    void Close() {
        if (closed) return;
        closed = true;
        stopping = true;
        if (in) waveInReset(in);
        if (out) waveOutReset(out);
        for (const Note& n : TakeNotes()) Handle(n);
        for (auto& b : inBlocks) waveInUnprepareHeader(in, &b->hdr, sizeof(WAVEHDR));
        for (auto& b : outBlocks) waveOutUnprepareHeader(out, &b->hdr, sizeof(WAVEHDR));
        if (in) {
            EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        }
        if (out) {
            EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        }
        for (const Note& n : TakeNotes()) Handle(n);
    }

    WAVEFORMATEX format;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    MMRESULT inResult, outResult;
    std::vector<std::unique_ptr<Block>> inBlocks, outBlocks;
    std::vector<BYTE> captured;
    std::vector<Note> log;
    int done = 0;
    bool stopping = false, closed = false;
};

class LoopbackFormat : public ::testing::TestWithParam<WAVEFORMATEX> {
protected:
    void SetUp() override { PLIMO_REQUIRE_AUDIO_SERVER(); }
};

TEST_P(LoopbackFormat, ToneComesBackFromTheMonitor) {
    const WAVEFORMATEX f = GetParam();
    ASSERT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    const auto tone = Chirps(f, 0.4);
    DevicePair lb(f);
    ASSERT_EQ(lb.inResult, MMSYSERR_NOERROR);
    ASSERT_EQ(lb.outResult, MMSYSERR_NOERROR);
    lb.StartCapture(4, 50);
    ASSERT_TRUE(lb.AwaitCaptureFlowing());
    lb.Play(tone);
    ASSERT_TRUE(PumpUntil([&] { return lb.done == 1; }, 5000, lb.Handler()));
    PumpFor(300, lb.Handler());
    WaveDeviceStats inStats, outStats;
    waveInGetStats(lb.in, &inStats);
    waveOutGetStats(lb.out, &outStats);
    lb.Close();
    const std::vector<BYTE>& captured = lb.captured;
    const bool gap = HasGap(captured, f);
    const Match left = Correlate(tone, captured, f, 0, 0);
    double peak = 0;
    for (std::size_t i = 0; i < captured.size() / f.nBlockAlign; ++i)
        peak = std::max(peak, std::abs(SampleAt(captured, f, i, 0)));
    EXPECT_GT(left.r, 0.9) << "lag " << left.lag << " of " << captured.size() / f.nBlockAlign
                           << " frames captured, peak " << peak << ", xruns in " << inStats.xruns << " out "
                           << outStats.xruns << (gap ? ", a gap in the tone" : "");
    if (f.nChannels == 2) {
        const Match right = Correlate(tone, captured, f, 1, 1);
        EXPECT_GT(right.r, 0.9);
        EXPECT_NEAR(static_cast<double>(right.lag), static_cast<double>(left.lag), 1.0);
        const Match crossed = Correlate(tone, captured, f, 0, 1);
        EXPECT_LT(crossed.r, 0.5);  // the channels are not swapped or mixed
    }
}

INSTANTIATE_TEST_SUITE_P(TwentyFormats, LoopbackFormat, ::testing::ValuesIn(TwentyFormats()),
                         [](const auto& info) { return Name(info.param); });

class Loopback : public ::testing::Test {
protected:
    void SetUp() override { PLIMO_REQUIRE_AUDIO_SERVER(); }
    // The sounds' stream goes, so that its close cannot fall into a later test's capture.
    void TearDown() override { sndPlaySoundA(nullptr, 0); }
    const WAVEFORMATEX f = Pcm(2, 16, 48000);
};

// pipewire-pulse does not report every stream that runs dry; PulseAudio and PipeWire itself do.
bool EveryUnderrunIsReported() {
    return AudioBackend() == AudioBackendKind::Pipewire ||
           std::system("pactl info 2>/dev/null | grep -q 'on PipeWire'") != 0;
}

// A stream that runs dry while the caller's next block is late has dropped out; one whose play
// simply ended has not. The server backends tell the two apart.
TEST_F(Loopback, UnderrunsAreCountedWhenTheNextBlockIsLateNotWhenAPlayEnds) {
    if (AudioBackend() != AudioBackendKind::Pulse && AudioBackend() != AudioBackendKind::Pipewire)
        GTEST_SKIP() << "only the server backends tell an underrun from the end of a play";
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    TakeNotes();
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
    ASSERT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(waveOutWrite(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1);
    EXPECT_EQ(xruns(), 0u);
    // Each block comes only once the one before is back: the stream runs dry in between.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(waveOutWrite(out, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Where not every underrun is reported, only the first part holds.
    if (EveryUnderrunIsReported()) {
        EXPECT_GE(xruns(), 1u);
    }
    waveOutUnprepareHeader(out, &a.hdr, sizeof(WAVEHDR));
    waveOutUnprepareHeader(out, &b.hdr, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

// A client recording the default sink's monitor at 10 ms, as a call on a desktop does: the sink then
// takes each stream's samples only a little ahead of playing them.
class LowLatencyListener {
public:
    LowLatencyListener() {
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"pacat", "-r", "--latency-msec=10", "-d", "@DEFAULT_MONITOR@", nullptr};
        if (posix_spawnp(&pid_, "pacat", &io, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&io);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // until it records
    }
    ~LowLatencyListener() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// A monitor's play: each block comes a little before the one playing ends. It has no underrun;
// when one block then comes after the stream ran out, that is one, however long the play ran
// before.
TEST_F(Loopback, APlayFedJustInTimeHasNoUnderrunUntilABlockIsLate) {
    if (AudioBackend() != AudioBackendKind::Pulse && AudioBackend() != AudioBackendKind::Pipewire)
        GTEST_SKIP() << "only the server backends tell an underrun from the end of a play";
    if (!EveryUnderrunIsReported()) GTEST_SKIP() << "pipewire-pulse does not report every stream that runs dry";
    const LowLatencyListener listener;
    ASSERT_TRUE(listener.Running());
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    TakeNotes();
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    constexpr auto kBlock = std::chrono::milliseconds(300), kEarly = std::chrono::milliseconds(50);
    Block a(f.nAvgBytesPerSec * kBlock.count() / 1000), b(a.data.size());
    WAVEHDR* blocks[] = {&a.hdr, &b.hdr};
    for (WAVEHDR* h : blocks) waveOutPrepareHeader(out, h, sizeof(WAVEHDR));
    auto xruns = [&] {
        WaveDeviceStats s;
        EXPECT_EQ(waveOutGetStats(out, &s), MMSYSERR_NOERROR);
        return s.xruns;
    };
    // Headers come back in order, each as the other starts playing; it goes out again `kEarly`
    // before that one ends.
    std::size_t next = 0;
    auto write = [&] {
        ASSERT_EQ(waveOutWrite(out, blocks[next], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        next = 1 - next;
    };
    auto justInTime = [&](int blocksLeft) {
        for (int i = 0; i < blocksLeft; ++i) {
            ASSERT_EQ(AwaitNotes(MM_WOM_DONE, 1, 5000), 1);
            std::this_thread::sleep_for(kBlock - kEarly);
            write();
        }
    };
    write();
    std::this_thread::sleep_for(kBlock - kEarly);
    write();
    justInTime(10);
    EXPECT_EQ(xruns(), 0u);
    // Both are back: the stream ran out. The next comes 50 ms later, and the play goes on as before.
    ASSERT_EQ(AwaitNotes(MM_WOM_DONE, 2, 5000), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write();
    std::this_thread::sleep_for(kBlock - kEarly);
    write();
    justInTime(3);
    EXPECT_EQ(xruns(), 1u);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    for (WAVEHDR* h : blocks) waveOutUnprepareHeader(out, h, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    TakeNotes();
}

// Per device: open first, then its buffers in the order given, close last.
void ExpectOrdered(const std::vector<Note>& log, WPARAM dev, UINT open, UINT data, UINT close,
                   const std::vector<WAVEHDR*>& order) {
    std::vector<UINT> msgs;
    std::vector<WAVEHDR*> headers;
    for (const Note& n : log) {
        if (n.wParam != dev) continue;
        msgs.push_back(n.msg);
        if (n.msg == data) headers.push_back(HeaderOf(n));
    }
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.front(), open);
    EXPECT_EQ(msgs.back(), close);
    EXPECT_EQ(headers, order);
}

TEST_F(Loopback, NotificationsArriveInOrderOnAWindowAndOnAThread) {
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "thread");
        std::vector<Note> log;
        std::mutex logLock;
        auto record = [&](UINT msg, WPARAM w, LPARAM l) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back({msg, w, l});
        };
        HWND wnd = nullptr;
        std::thread listener;
        std::atomic<DWORD> listenerId{0};
        DWORD_PTR target;
        DWORD mode;
        if (window) {
            wnd = AllocateHWnd([&](TMessage& m) { record(m.Msg, m.WParam, m.LParam); });
            target = reinterpret_cast<DWORD_PTR>(wnd);
            mode = CALLBACK_WINDOW;
        } else {
            HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
            listener = std::thread([&] {
                MSG m;
                PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
                listenerId = GetCurrentThreadId();
                SetEvent(ready);
                int closes = 0;
                while (closes < 2 && GetMessage(&m, nullptr, 0, 0) > 0) {
                    record(m.message, m.wParam, m.lParam);
                    if (m.message == MM_WOM_CLOSE || m.message == MM_WIM_CLOSE) ++closes;
                }
            });
            WaitForSingleObject(ready, INFINITE);
            CloseHandle(ready);
            target = listenerId;
            mode = CALLBACK_THREAD;
        }
        HWAVEIN in = nullptr;
        HWAVEOUT out = nullptr;
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, target, 0, mode), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, target, 0, mode), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<Block>> ins, outs;
        std::vector<WAVEHDR*> inOrder, outOrder;
        for (int i = 0; i < 6; ++i) {
            ins.push_back(std::make_unique<Block>(f.nAvgBytesPerSec / 100));
            outs.push_back(std::make_unique<Block>(f.nAvgBytesPerSec / 100 * (1 + i % 3)));
            inOrder.push_back(&ins.back()->hdr);
            outOrder.push_back(&outs.back()->hdr);
            waveInPrepareHeader(in, inOrder.back(), sizeof(WAVEHDR));
            ASSERT_EQ(waveInAddBuffer(in, inOrder.back(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            waveOutPrepareHeader(out, outOrder.back(), sizeof(WAVEHDR));
            ASSERT_EQ(waveOutWrite(out, outOrder.back(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        auto count = [&](UINT msg) {
            std::lock_guard<std::mutex> g(logLock);
            return std::count_if(log.begin(), log.end(), [&](const Note& n) { return n.msg == msg; });
        };
        // Everything played and captured, without a reset.
        PumpUntil([&] { return count(MM_WOM_DONE) == 6 && count(MM_WIM_DATA) == 6; }, 5000, [](const Note&) {});
        EXPECT_EQ(count(MM_WOM_DONE), 6);
        EXPECT_EQ(count(MM_WIM_DATA), 6);
        waveInReset(in);
        for (auto* h : inOrder) EXPECT_EQ(waveInUnprepareHeader(in, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        for (auto* h : outOrder) EXPECT_EQ(waveOutUnprepareHeader(out, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        if (window) {
            PumpUntil([&] { return count(MM_WIM_CLOSE) == 1 && count(MM_WOM_CLOSE) == 1; }, 2000,
                      [](const Note&) {});
            DeallocateHWnd(wnd);
        } else {
            listener.join();
        }
        ExpectOrdered(log, reinterpret_cast<WPARAM>(out), MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_CLOSE, outOrder);
        ExpectOrdered(log, reinterpret_cast<WPARAM>(in), MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_CLOSE, inOrder);
        for (auto* h : inOrder) EXPECT_EQ(h->dwBytesRecorded, h->dwBufferLength);
    }
}

DWORD PositionBytes(HWAVEOUT h) {
    MMTIME t{TIME_BYTES, {}};
    EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, TIME_BYTES);
    return t.u.cb;
}

TEST_F(Loopback, ResetReturnsEveryQueuedHeaderAtOnce) {
    DevicePair lb(f);
    ASSERT_EQ(lb.outResult, MMSYSERR_NOERROR);
    for (int i = 0; i < 10; ++i) lb.Play(std::vector<BYTE>(f.nAvgBytesPerSec / 10));
    ASSERT_TRUE(PumpUntil([&] { return lb.done >= 1; }, 5000, lb.Handler()));
    EXPECT_GT(PositionBytes(lb.out), 0u);
    ASSERT_EQ(waveOutReset(lb.out), MMSYSERR_NOERROR);
    for (const Note& n : TakeNotes()) lb.Handle(n);  // no waiting: they are all there already
    EXPECT_EQ(lb.done, 10);
    for (auto& b : lb.outBlocks) EXPECT_EQ(b->hdr.dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_DONE);
    EXPECT_EQ(PositionBytes(lb.out), 0u);

    // The input's, with and without data.
    lb.StartCapture(4, 100);
    PumpFor(30, [](const Note&) {});
    ASSERT_EQ(waveInReset(lb.in), MMSYSERR_NOERROR);
    int back = 0;
    for (const Note& n : TakeNotes()) back += n.msg == MM_WIM_DATA;
    EXPECT_EQ(back, 4);
    for (auto& b : lb.inBlocks) EXPECT_FALSE(b->hdr.dwFlags & WHDR_INQUEUE);
    // It plays what is written after the reset.
    lb.done = 0;
    lb.Play(std::vector<BYTE>(f.nAvgBytesPerSec / 50));
    EXPECT_TRUE(PumpUntil([&] { return lb.done == 1; }, 5000, lb.Handler()));
}

TEST_F(Loopback, PauseHoldsPlayback) {
    DevicePair lb(f);
    ASSERT_EQ(lb.outResult, MMSYSERR_NOERROR);
    lb.Play(Chirps(f, 1.0));
    PumpFor(200, lb.Handler());
    ASSERT_EQ(waveOutPause(lb.out), MMSYSERR_NOERROR);
    PumpFor(50, lb.Handler());
    const DWORD held = PositionBytes(lb.out);
    PumpFor(600, lb.Handler());
    EXPECT_EQ(lb.done, 0);
    // At most what the device held when the pause came has been played since.
    EXPECT_LE(PositionBytes(lb.out), held + f.nAvgBytesPerSec / 40);
    ASSERT_EQ(waveOutRestart(lb.out), MMSYSERR_NOERROR);
    EXPECT_TRUE(PumpUntil([&] { return lb.done == 1; }, 5000, lb.Handler()));
    EXPECT_EQ(PositionBytes(lb.out), f.nAvgBytesPerSec);
}

// A RIFF/WAVE image of `samples` in format `sf`.
std::vector<BYTE> WaveImage(const WAVEFORMATEX& sf, const std::vector<BYTE>& samples) {
    std::vector<BYTE> img{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    img.insert(img.end(), reinterpret_cast<const BYTE*>(&sf), reinterpret_cast<const BYTE*>(&sf) + 16);
    const DWORD n = static_cast<DWORD>(samples.size());
    img.insert(img.end(), {'d', 'a', 't', 'a', BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)});
    img.insert(img.end(), samples.begin(), samples.end());
    const DWORD riff = static_cast<DWORD>(img.size() - 8);
    std::memcpy(&img[4], &riff, 4);
    return img;
}

TEST_F(Loopback, SndPlaySoundReturnsAfterTheSoundHasPlayed) {
    // The capture clock measures the call: it must cover the sound's length.
    DevicePair lb(f);
    ASSERT_EQ(lb.inResult, MMSYSERR_NOERROR);
    lb.StartCapture(8, 100);
    ASSERT_TRUE(lb.AwaitCaptureFlowing());
    const WAVEFORMATEX sf = Pcm(1, 16, 22050);
    const auto img = WaveImage(sf, Chirps(sf, 0.5));
    MMTIME before{TIME_SAMPLES, {}}, after{TIME_SAMPLES, {}};
    ASSERT_EQ(waveInGetPosition(lb.in, &before, sizeof before), MMSYSERR_NOERROR);
    EXPECT_TRUE(sndPlaySoundA(reinterpret_cast<LPCSTR>(img.data()), SND_MEMORY));
    ASSERT_EQ(waveInGetPosition(lb.in, &after, sizeof after), MMSYSERR_NOERROR);
    EXPECT_GE(after.u.sample - before.u.sample, f.nSamplesPerSec / 2 - f.nSamplesPerSec / 50);
    PumpFor(300, lb.Handler());
    lb.Close();
    // And it was heard, all of it: the energy of 0.5 s of a sine at half scale.
    double energy = 0;
    for (std::size_t i = 0; i < lb.captured.size() / f.nBlockAlign; ++i)
        energy += std::pow(SampleAt(lb.captured, f, i, 0), 2);
    EXPECT_GT(energy / f.nSamplesPerSec, 0.5 * 0.125 * 0.8);  // 0.5 s of a sine at half scale
}

// 25 ms of a 1 kHz tone at half scale, in every channel.
std::vector<BYTE> ClickImage(const WAVEFORMATEX& cf) {
    const std::size_t frames = cf.nSamplesPerSec / 40;
    std::vector<BYTE> click(frames * cf.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < cf.nChannels; ++c)
            PutSample(click, cf, i, c, 0.5 * std::sin(2 * M_PI * 1000.0 * i / cf.nSamplesPerSec));
    return WaveImage(cf, click);
}

// Short sounds are where samples still on their way to the server get lost when the call
// ends: a metronome's click, played call after call, must be heard every time, whole; so must
// clicks of another format in between, and a click readied beforehand.
TEST_F(Loopback, EveryShortClickIsHeardWhole) {
    const WAVEFORMATEX cf = Pcm(1, 16, 44100);  // the metronome's click format
    const WAVEFORMATEX capf = Pcm(1, 16, 44100);
    DevicePair lb(capf);
    ASSERT_EQ(lb.inResult, MMSYSERR_NOERROR);
    lb.StartCapture(8, 100);
    ASSERT_TRUE(lb.AwaitCaptureFlowing());
    const std::size_t frames = cf.nSamplesPerSec / 40;
    const auto img = ClickImage(cf);
    const auto other = ClickImage(Pcm(2, 8, 22050));
    sndReadySound(reinterpret_cast<LPCSTR>(img.data()), SND_MEMORY);
    constexpr int kClicks = 10;
    for (int i = 0; i < kClicks; ++i) {
        const auto& sound = i >= 6 && i % 2 ? other : img;
        EXPECT_TRUE(sndPlaySoundA(reinterpret_cast<LPCSTR>(sound.data()), SND_MEMORY | SND_NODEFAULT));
        PumpFor(150, lb.Handler());
    }
    PumpFor(300, lb.Handler());
    lb.Close();
    // Bursts: runs of loud samples, apart by more than 50 ms of quiet.
    struct Burst {
        std::size_t first, last;
        double energy;
    };
    std::vector<Burst> bursts;
    const std::size_t gap = capf.nSamplesPerSec / 20;
    for (std::size_t i = 0; i < lb.captured.size() / capf.nBlockAlign; ++i) {
        const double v = SampleAt(lb.captured, capf, i, 0);
        if (std::abs(v) < 0.05) continue;
        if (bursts.empty() || i - bursts.back().last > gap) bursts.push_back({i, i, 0});
        bursts.back().last = i;
        bursts.back().energy += v * v;
    }
    const double whole = 0.125 * frames;  // a sine at half scale
    ASSERT_EQ(bursts.size(), static_cast<std::size_t>(kClicks));
    for (const Burst& b : bursts) {
        EXPECT_GT(b.energy, 0.8 * whole) << "click at frame " << b.first;
        EXPECT_LT(b.last - b.first, 2 * frames) << "click at frame " << b.first;
    }
}

// A server that stops answering in the middle of a sound holds the caller no longer than the
// sound's own length and lead: the call ends in a failure, and sounds play again once the
// server is back.
TEST_F(Loopback, ASoundServerThatStopsAnsweringEndsTheSoundInAFailure) {
    const pid_t server = AudioServerPid();
    ASSERT_GT(server, 0);
    const WAVEFORMATEX cf = Pcm(1, 16, 44100);
    const auto click = ClickImage(cf);
    ASSERT_TRUE(sndPlaySoundA(reinterpret_cast<LPCSTR>(click.data()), SND_MEMORY | SND_NODEFAULT));
    std::vector<BYTE> second(cf.nAvgBytesPerSec);
    for (std::size_t i = 0; i < second.size() / 2; ++i)
        PutSample(second, cf, i, 0, 0.25 * std::sin(2 * M_PI * 440.0 * i / cf.nSamplesPerSec));
    const auto tone = WaveImage(cf, second);
    std::thread stopper([server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(server, SIGSTOP);
    });
    const auto called = std::chrono::steady_clock::now();
    const BOOL played = sndPlaySoundA(reinterpret_cast<LPCSTR>(tone.data()), SND_MEMORY | SND_NODEFAULT);
    const auto took = std::chrono::steady_clock::now() - called;
    stopper.join();
    // 1 s of tone, 50 ms of lead, 150 ms allowed beyond, and margin for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    std::printf("a 1 s sound with the server stopped: given up after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    kill(server, SIGCONT);
    EXPECT_FALSE(played);
    // The caller was let go at the sound's own bound; the line lets the stalled sound go on its
    // own thread, then plays on. On ALSA the line's feeding gives a stream that took nothing up
    // after its own 2 s margin, so the first sound after the resume may come that much later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(sndPlaySoundA(reinterpret_cast<LPCSTR>(click.data()), SND_MEMORY | SND_NODEFAULT));
    std::printf("the click after the resume: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again).count()));
}

// An open that the server does not answer is given up with an error; the open itself ends
// aside once the server is back, and opens work again.
TEST_F(Loopback, AnOpenTheServerDoesNotAnswerFails) {
    const pid_t server = AudioServerPid();
    ASSERT_GT(server, 0);
    kill(server, SIGSTOP);
    HWAVEOUT out = nullptr;
    const MMRESULT r = waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL);
    const UINT inputs = waveInGetNumDevs();
    kill(server, SIGCONT);
    EXPECT_EQ(r, MMSYSERR_NODRIVER);
    EXPECT_EQ(inputs, 0u);
    if (r == MMSYSERR_NOERROR) waveOutClose(out);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

// With no server to reach, the library's own complaints do not reach the terminal: a failed
// open says so in one line.
TEST_F(Loopback, AFailedOpenSaysSoInOneLine) {
    // This backend's own failure: held by hand, it is not given up for another that answers.
    ASSERT_TRUE(SelectAudioBackend(AudioBackend()));
    const OwnServer none = OwnServerIn("/nonexistent/plimo-no-server");
    const std::string saved = std::getenv(none.variable.c_str()) ? std::getenv(none.variable.c_str()) : "";
    setenv(none.variable.c_str(), none.value.c_str(), 1);
    ::testing::internal::CaptureStderr();
    HWAVEOUT out = nullptr;
    const MMRESULT r = waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL);
    const std::string said = ::testing::internal::GetCapturedStderr();
    setenv(none.variable.c_str(), saved.c_str(), 1);
    if (r == MMSYSERR_NOERROR) waveOutClose(out);
    EXPECT_EQ(r, MMSYSERR_NODRIVER);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // The ALSA library's own messages are folded into that line; the native backend has its own.
    EXPECT_EQ(said.rfind("PLIMO audio: cannot open the ", 0), 0u) << said;
    if (AudioBackend() == AudioBackendKind::Alsa) {
        EXPECT_NE(said.find("cannot open the ALSA playback device"), std::string::npos) << said;
    }
}

TEST_F(Loopback, CapabilitiesAndErrorsOfTheRealDevice) {
    WAVEOUTCAPSA oc{};
    ASSERT_EQ(waveOutGetDevCapsA(WAVE_MAPPER, &oc, sizeof oc), MMSYSERR_NOERROR);
    EXPECT_GT(std::strlen(oc.szPname), 0u);
    EXPECT_EQ(oc.dwFormats, 0x0FFFu);
    EXPECT_TRUE(oc.dwSupport & WAVECAPS_VOLUME);
    DevicePair lb(f);
    ASSERT_EQ(lb.outResult, MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutSetPitch(lb.out, 0x20000), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutSetVolume(lb.out, 0x80008000), MMSYSERR_NOERROR);
    DWORD v = 0;
    EXPECT_EQ(waveOutGetVolume(lb.out, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x80008000u);
    const WAVEFORMATEX bad = Pcm(1, 24, 8000);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
}

}  // namespace

namespace {

// A server of its own that the test stops under the open devices.
TEST(LoopbackVanishing, ADeviceThatGoesAwayEndsInAnErrorNotAHang) {
    PLIMO_REQUIRE_AUDIO_SERVER();
    const char* src = std::getenv("PLIMO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string dir = "/tmp/plimo-pulse-vanish-" + std::to_string(getpid());
    const OwnServer own = OwnServerIn(dir);
    const std::string script = std::string(src) + own.script;
    const std::string env = "PLIMO_PULSE_DIR=" + dir + " PLIMO_PW_DIR=" + dir + " ";
    ASSERT_EQ(std::system((env + script + " start >/dev/null").c_str()), 0);
    const std::string saved = std::getenv(own.variable.c_str()) ? std::getenv(own.variable.c_str()) : "";
    setenv(own.variable.c_str(), own.value.c_str(), 1);
    const WAVEFORMATEX f = Pcm(2, 16, 48000);
    {
        DevicePair lb(f);
        setenv(own.variable.c_str(), saved.c_str(), 1);
        ASSERT_EQ(lb.inResult, MMSYSERR_NOERROR);
        ASSERT_EQ(lb.outResult, MMSYSERR_NOERROR);
        lb.StartCapture(2, 50);
        for (int i = 0; i < 3; ++i) lb.Play(std::vector<BYTE>(f.nAvgBytesPerSec));  // 3 s queued
        PumpFor(300, lb.Handler());
        ASSERT_EQ(std::system((env + script + " stop").c_str()), 0);
        lb.stopping = true;  // what comes back is not queued again
        int data = 0;
        const bool allBack = PumpUntil([&] { return lb.done == 3 && data >= 2; }, 20000, [&](const Note& n) {
            lb.Handle(n);
            data += n.msg == MM_WIM_DATA;
        });
        EXPECT_TRUE(allBack) << lb.done << " blocks and " << data << " buffers back";
        EXPECT_EQ(waveOutWrite(lb.out, &lb.outBlocks[0]->hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
        EXPECT_EQ(waveInStart(lb.in), MMSYSERR_NODRIVER);
        lb.Close();  // still closes cleanly
    }
    std::system((env + script + " stop").c_str());
}

}  // namespace
