// Wave devices over the test sound server against `arecord | aplay` with the same buffers,
// measured in the same run:
//   latency  capture-to-playback round trip of a pass-through at 10 ms buffers
//   cpu      CPU time of 30 s of 48 kHz 16-bit stereo capture and playback
//   loss     captured samples lost in 60 s with a single 10 ms buffer queued
// Usage: bench_winmm_audio [latency|cpu|loss|all] [seconds-scale]
// The pass-through under test reads the default source (sink A's monitor); for the latency it
// plays back into A, for the CPU time into sink B (PULSE_SINK=plimo_b). It runs on the backend
// PLIMO_AUDIO_BACKEND names, the default one when unset; the server is either test server.
#include <alsa/asoundlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/winmm/WaveExtensions.h"
#include "platform/winmm/WaveAudio.h"

namespace {

using Clock = std::chrono::steady_clock;
double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

const WAVEFORMATEX kFormat{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
constexpr DWORD kBlockBytes = 192000 / 100;  // 10 ms

volatile sig_atomic_t stopFlag = 0;
void OnTerm(int) { stopFlag = 1; }

// The pass-through: every captured buffer is played at once, the input buffer queued again.
int RunPassThrough(double seconds, int inBuffers, bool play) {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD tid = GetCurrentThreadId();
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    if (MMRESULT r = waveInOpen(&in, WAVE_MAPPER, &kFormat, tid, 0, CALLBACK_THREAD)) {
        std::fprintf(stderr, "waveInOpen: %u\n", r);
        return 1;
    }
    if (play && waveOutOpen(&out, WAVE_MAPPER, &kFormat, tid, 0, CALLBACK_THREAD)) {
        std::fprintf(stderr, "waveOutOpen failed\n");
        return 1;
    }
    std::vector<std::unique_ptr<std::vector<char>>> inData;
    std::vector<std::unique_ptr<WAVEHDR>> inHdr;
    for (int i = 0; i < inBuffers; ++i) {
        inData.push_back(std::make_unique<std::vector<char>>(kBlockBytes));
        inHdr.push_back(std::make_unique<WAVEHDR>());
        WAVEHDR* h = inHdr.back().get();
        *h = {};
        h->lpData = inData.back()->data();
        h->dwBufferLength = kBlockBytes;
        waveInPrepareHeader(in, h, sizeof *h);
        waveInAddBuffer(in, h, sizeof *h);
    }
    std::vector<WAVEHDR*> spare;  // output headers back from the device
    std::vector<std::unique_ptr<WAVEHDR>> outHdr;
    std::vector<std::unique_ptr<std::vector<char>>> outData;
    waveInStart(in);
    signal(SIGTERM, OnTerm);
    const double end = Now() + seconds;
    std::uint64_t bytes = 0;
    double t0 = 0;  // the first buffer's start: the server starts delivering a little late
    while (!stopFlag && Now() < end) {
        if (GetMessage(&m, nullptr, 0, 0) <= 0) break;
        if (m.message == MM_WIM_DATA) {
            WAVEHDR* h = reinterpret_cast<WAVEHDR*>(m.lParam);
            if (bytes == 0 && h->dwBytesRecorded) t0 = Now() - h->dwBytesRecorded / 192000.0;
            bytes += h->dwBytesRecorded;
            if (out && h->dwBytesRecorded) {
                WAVEHDR* o;
                if (spare.empty()) {
                    outData.push_back(std::make_unique<std::vector<char>>(kBlockBytes));
                    outHdr.push_back(std::make_unique<WAVEHDR>());
                    o = outHdr.back().get();
                    *o = {};
                    o->lpData = outData.back()->data();
                    waveOutPrepareHeader(out, o, sizeof *o);
                } else {
                    o = spare.back();
                    spare.pop_back();
                }
                std::memcpy(o->lpData, h->lpData, h->dwBytesRecorded);
                o->dwBufferLength = h->dwBytesRecorded;
                waveOutWrite(out, o, sizeof *o);
            }
            waveInAddBuffer(in, h, sizeof *h);
        } else if (m.message == MM_WOM_DONE) {
            spare.push_back(reinterpret_cast<WAVEHDR*>(m.lParam));
        }
    }
    const double elapsed = Now() - t0;
    WaveDeviceStats st{};
    waveInGetStats(in, &st);
    std::printf("passthrough captured_frames=%llu expected_frames_by_clock=%.0f lost_bytes=%llu in_xruns=%llu",
                static_cast<unsigned long long>(bytes / 4), elapsed * 48000,
                static_cast<unsigned long long>(st.bytesLost), static_cast<unsigned long long>(st.xruns));
    if (out) {
        WaveDeviceStats os{};
        waveOutGetStats(out, &os);
        std::printf(" out_xruns=%llu out_blocks=%zu", static_cast<unsigned long long>(os.xruns), outHdr.size());
    }
    std::printf("\n");
    if (std::getenv("PLIMO_BENCH_THREADS")) {  // where the time went, thread by thread
        FILE* ls = popen("for t in /proc/self/../$PPID/task/*; do echo $(cat $t/comm) $(cut -d' ' -f1 $t/schedstat) "
                         "$(grep ^voluntary $t/status | cut -f2); done", "r");
        char line[256];
        while (ls && std::fgets(line, sizeof line, ls)) std::printf("  thread %s", line);
        if (ls) pclose(ls);
    }
    std::fflush(stdout);
    waveInReset(in);
    for (auto& h : inHdr) waveInUnprepareHeader(in, h.get(), sizeof(WAVEHDR));
    waveInClose(in);
    if (out) {
        waveOutReset(out);
        for (auto& h : outHdr) waveOutUnprepareHeader(out, h.get(), sizeof(WAVEHDR));
        waveOutClose(out);
    }
    return 0;
}

pid_t Spawn(const std::vector<std::string>& args, const char* sink) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (sink) setenv("PULSE_SINK", sink, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// CPU seconds of a finished child (its own children included, as the shell pipe's are).
double Reap(pid_t pid) {
    int status;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::string Self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? n : 0);
}

// The reference, `arecord | aplay`, started as two processes of our own so that each one's
// CPU time is counted: the same 10 ms capture periods and the same playback buffer as ours.
struct Pipe {
    pid_t rec = -1, play = -1;
};

// The device layer's own settings, with its defaults: the pipe gets the same ones.
std::string EnvUs(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

Pipe StartPipe(const char* sink) {
    const std::string capturePeriod = "--period-time=" + EnvUs("PLIMO_ALSA_CAPTURE_PERIOD_US", "10000");
    const std::string playPeriod = "--period-time=" + EnvUs("PLIMO_ALSA_PERIOD_US", "5000");
    const std::string playBuffer = "--buffer-time=" + EnvUs("PLIMO_ALSA_BUFFER_US", "20000");
    int fds[2];
    if (pipe(fds) != 0) return {};
    Pipe p;
    p.rec = fork();
    if (p.rec == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("arecord", "arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw",
               capturePeriod.c_str(), "--buffer-time=200000", static_cast<char*>(nullptr));
        _exit(127);
    }
    p.play = fork();
    if (p.play == 0) {
        if (sink) setenv("PULSE_SINK", sink, 1);
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execlp("aplay", "aplay", "-q", "-D", "default", "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw",
               playPeriod.c_str(), playBuffer.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    close(fds[1]);
    return p;
}

double StopPipe(const Pipe& p) {
    kill(p.rec, SIGINT);  // aplay ends at the end of its input
    const double cpu = Reap(p.rec);
    return cpu + Reap(p.play);
}

// The pass-through plays back into the sink it captures from, at -12 dB: a click played into
// that sink returns on its monitor once per round trip, each echo a quarter as loud, so the
// echoes have died away well before the next click even at 40 ms round trips. The delay from
// a click to its first echo, on one capture stream, is the round trip.
struct Capture {
    snd_pcm_t* pcm = nullptr;
    std::vector<std::int16_t> samples;  // left channel
    bool Open(const char* name) {
        if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
        return snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 50000) >= 0;
    }
    void Poll() {
        std::int16_t buf[2 * 4800];
        for (;;) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 4800);
            if (n == -EAGAIN || n == 0) return;
            if (n < 0) {
                snd_pcm_recover(pcm, static_cast<int>(n), 1);
                return;
            }
            for (snd_pcm_sframes_t i = 0; i < n; ++i) samples.push_back(buf[2 * i]);
        }
    }
};

constexpr int kClickFrames = 96;
constexpr std::int16_t kClick = 20000;

std::vector<double> EchoDelays(const std::vector<std::int16_t>& x) {
    std::vector<double> d;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const int v = std::abs(x[i]);
        if (v > kClick * 3 / 4 && quiet > 2400) {  // a click after 50 ms of near silence
            for (std::size_t j = i + kClickFrames + 8; j < std::min(x.size(), i + 9600); ++j) {
                if (std::abs(x[j]) > kClick / 8) {
                    d.push_back((j - i) / 48000.0);
                    break;
                }
            }
            quiet = 0;
            i += kClickFrames;
            continue;
        }
        quiet = v < 300 ? quiet + 1 : 0;
    }
    return d;
}

// Every stream on the server but the probe's own is the pass-through's: set it to -12 dB. The
// volume is set, not stepped, so that nothing carries over from a run before (a server may
// remember a stream's volume per application).
void AttenuatePassThrough() {
    FILE* p = popen("pactl list short sink-inputs", "r");
    if (!p) return;
    // The server's volume scale is cubic: 65536 is unity, -12 dB of amplitude its cube root.
    const long volume = std::lround(65536 * std::cbrt(std::pow(10.0, -12.0 / 20)));
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        const int index = std::atoi(line);
        const std::string cmd = "pactl set-sink-input-volume " + std::to_string(index) + " " + std::to_string(volume);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "probe: %s failed\n", cmd.c_str());
    }
    pclose(p);
}

double MeasureRoundTrip(int clicks, const char* who) {
    AttenuatePassThrough();
    Capture a;
    snd_pcm_t* play = nullptr;
    if (!a.Open("pulse:plimo_a.monitor") || snd_pcm_open(&play, "pulse:plimo_a", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(play, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 100000) < 0) {
        std::fprintf(stderr, "probe: cannot open the null sink\n");
        return -1;
    }
    snd_pcm_start(a.pcm);
    // A 2 ms click every 250 ms and 3.1 ms, so that clicks fall on every phase of the 10 ms
    // buffers and the figure is the mean over them.
    constexpr int kPeriodFrames = 12150;
    std::vector<std::int16_t> period(2 * kPeriodFrames, 0);
    for (int i = 0; i < kClickFrames; ++i) period[2 * i] = period[2 * i + 1] = (i % 2 ? kClick : -kClick);
    const std::vector<std::int16_t> silence(2 * 12000, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i) snd_pcm_writei(play, silence.data(), 12000);  // an idle null sink wakes slowly
        for (int sent = 0; sent < clicks; ++sent) snd_pcm_writei(play, period.data(), kPeriodFrames);
        snd_pcm_writei(play, silence.data(), 12000);
        snd_pcm_drain(play);
        done = true;
    });
    while (!done) {
        a.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    const double until = Now() + 0.3;
    while (Now() < until) a.Poll();
    snd_pcm_close(a.pcm);
    snd_pcm_close(play);
    auto d = EchoDelays(a.samples);
    if (d.size() < static_cast<std::size_t>(clicks) / 2) {
        std::fprintf(stderr, "probe: %zu echoes of %d clicks\n", d.size(), clicks);
        return -1;
    }
    std::sort(d.begin(), d.end());
    double mean = 0;
    for (double v : d) mean += v / d.size();
    std::printf("  %s round trips: min %.1f ms, median %.1f ms, mean %.2f ms, max %.1f ms over %zu clicks\n", who,
                d.front() * 1e3, d[d.size() / 2] * 1e3, mean * 1e3, d.back() * 1e3, d.size());
    return mean;
}

// One run of a pass-through: its steady delay is set by how its queues filled at the start,
// so each side is started afresh several times and the runs are averaged.
double OneRun(bool ours, int clicks) {
    const double run = clicks * 0.2532 + 8;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const pid_t pid = ours ? Spawn({Self(), "--passthrough", std::to_string(run), "4", "1"}, nullptr) : -1;
        const Pipe p = ours ? Pipe{} : StartPipe(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const double s = MeasureRoundTrip(clicks, ours ? "ours" : "arecord|aplay");
        if (ours) {
            kill(pid, SIGTERM);
            Reap(pid);
        } else {
            StopPipe(p);
        }
        if (s > 0) return s;  // arecord now and then stops on a read error: start again
    }
    return -1;
}

void Latency(double scale) {
    const int clicks = std::max(8, static_cast<int>(20 * scale));
    const char* startsEnv = std::getenv("PLIMO_BENCH_STARTS");
    const int runs = startsEnv ? std::max(1, std::atoi(startsEnv)) : 3;
    // A side that gave no figure on some start is averaged over the starts it did give.
    double ours = 0, pipe = 0;
    int oursRuns = 0, pipeRuns = 0;
    for (int i = 0; i < runs; ++i) {
        if (const double s = OneRun(true, clicks); s > 0) ours += s, ++oursRuns;
        if (const double s = OneRun(false, clicks); s > 0) pipe += s, ++pipeRuns;
    }
    if (!oursRuns || !pipeRuns) {
        std::printf("latency: no round trip measured (ours on %d starts, arecord|aplay on %d)\n", oursRuns, pipeRuns);
        return;
    }
    ours /= oursRuns;
    pipe /= pipeRuns;
    std::printf("latency (mean over %d/%d starts of %d round trips each): ours %.1f ms, arecord|aplay %.1f ms, "
                "ratio ours/pipe %.2f (goal <= 1)\n",
                oursRuns, pipeRuns, clicks, ours * 1e3, pipe * 1e3, ours / pipe);
}

// Each side runs three times, in turns, so that a change in the machine's load between two runs
// shows as a spread of the ratios rather than as the figure.
void Cpu(double scale) {
    const double seconds = 30 * scale;
    std::vector<double> ratios;
    for (int run = 0; run < 3; ++run) {
        pid_t ours = Spawn({Self(), "--passthrough", std::to_string(seconds), "4", "1"}, "plimo_b");
        const double oursCpu = Reap(ours);
        const Pipe p = StartPipe("plimo_b");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double pipeCpu = StopPipe(p);
        std::printf("  cpu run %d: ours %.3f s, arecord|aplay %.3f s, ratio %.2f\n", run + 1, oursCpu, pipeCpu,
                    oursCpu / pipeCpu);
        ratios.push_back(oursCpu / pipeCpu);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("cpu: %.0f s of capture and playback, three runs each: ratio ours/pipe median %.2f (%.2f to %.2f, "
                "goal <= 1)\n",
                seconds, ratios[1], ratios.front(), ratios.back());
}

void Loss(double scale) {
    const double seconds = 60 * scale;
    std::printf("loss: %.0f s of capture with one 10 ms buffer queued:\n", seconds);
    std::fflush(stdout);
    pid_t ours = Spawn({Self(), "--passthrough", std::to_string(seconds), "1", "0"}, nullptr);
    Reap(ours);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--passthrough")
        return RunPassThrough(std::atof(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0);
    const std::string what = argc > 1 ? argv[1] : "all";
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "run eval \"$(scripts/pulse-test-server.sh start)\" (or pipewire-test-server.sh) first\n");
        return 2;
    }
    const char* backend = std::getenv("PLIMO_AUDIO_BACKEND");
    std::printf("ours on backend %s\n", backend && *backend ? backend : "(default)");
    if (what == "latency" || what == "all") Latency(scale);
    if (what == "cpu" || what == "all") Cpu(scale);
    if (what == "loss" || what == "all") Loss(scale);
    return 0;
}
