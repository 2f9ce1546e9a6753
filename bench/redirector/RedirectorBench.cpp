// The redirector (our monitor) against the sound server's own module-loopback and against
// `arecord | aplay`, at the same buffer length, over the project's test sound server (either
// scripts/pulse-test-server.sh or scripts/pipewire-test-server.sh: null sinks plimo_a, plimo_b).
//
// Two conditions: the sinks alone, and "strict", with a client recording the source (plimo_a's
// monitor) and one the output sink's monitor at 10 ms (parecord --latency-msec=10), which holds
// the sinks' render-ahead at 10 ms as a busy desktop does; alone, a null sink renders far ahead
// and hides underruns.
//
// Loop latency: a 2 ms burst is played into plimo_a while the monitor plays plimo_a.monitor back
// into plimo_a, so the burst recurs once per pass; the median spacing is the latency.
// Dropouts and CPU: a 1 kHz tone plays into plimo_a for the run, the monitor plays plimo_a.monitor
// into plimo_b, started while the tone already plays, and every break in the tone on
// plimo_b.monitor from the monitor's first samples on is counted (see Dropouts). Process CPU is what the
// monitor's processes used over their life; server CPU is what every process of the server used
// (pulseaudio; or pipewire, pipewire-pulse and wireplumber) above the same harness run without
// a monitor in the same round. The tone, the taps and the strict condition's clients are pacat/parecord, so
// the harness is the same for every monitor.
//
// Each round runs every monitor at every buffer length in turn (interleaved); the figures are
// the medians over the rounds.
//
// Usage: redirector_bench [seconds per dropout run, default 60] [rounds, default 3]
// PLIMO_BENCH_BACKENDS lists our backends to run (default "pipewire pulse alsa"; one that is not
// built is left out). PLIMO_BENCH_BUFFERS lists the buffer lengths in ms (default "10 50 250 1000"),
// PLIMO_BENCH_CONDITIONS the conditions (default "alone strict"). A backend given as
// NAME=BACKEND@PATH runs the redirector of another build of this bench (an older one, say) under
// NAME, in the same rounds.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/winmm/WaveExtensions.h"
#include "tests/support/AudioServer.h"
#include "tests/support/AudioSupport.h"
#include "wave/WaveRedirector.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;
constexpr DWORD kRate = 48000;
const char* const kRaw = "--raw";

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string ServerDir() { return winmmtest::TestServerDir(); }

long ReadPid(const std::string& path)
{
    std::ifstream f(path);
    long pid = 0;
    f >> pid;
    return pid;
}

// Every process of the server: the folder's <name>.pid files (PipeWire's daemon, pulse server
// and session manager; not its bus), or its one "pid" (PulseAudio).
std::vector<long> ServerPids()
{
    std::vector<long> pids;
    const std::string dir = ServerDir();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pid") == 0 && n != "dbus.pid")
                if (long pid = ReadPid(dir + "/" + n)) pids.push_back(pid);
        }
        closedir(d);
    }
    if (pids.empty())
        if (long pid = ReadPid(dir + "/pid")) pids.push_back(pid);
    return pids;
}

double ProcessCpuSeconds(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ServerCpuSeconds(const std::vector<long>& pids)
{
    double s = 0;
    for (long pid : pids) s += ProcessCpuSeconds(pid);
    return s;
}

// --- processes of the harness ------------------------------------------------------------

using Env = std::vector<std::pair<std::string, std::string>>;

// The process groups still running, stopped if the bench is interrupted.
std::vector<pid_t> gLive;
std::string gSelf, gTmp;

// Starts argv in a process group of its own (or of `group`), stdout to `out` (or /dev/null),
// stdin from `in` when >= 0.
pid_t Launch(const std::vector<std::string>& argv, const Env& env, const std::string& out = "", int in = -1,
             int outFd = -1, pid_t group = 0)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, group);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (in >= 0) dup2(in, 0);
        const int o = outFd >= 0 ? outFd : open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        if (!std::getenv("PLIMO_BENCH_VERBOSE")) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        for (int fd = 3; fd < 256; ++fd) close(fd);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, group ? group : pid);
    if (pid > 0 && !group) gLive.push_back(pid);
    return pid;
}

// Waits for a process (signalled first when `sig`), at most `limit` s before SIGKILL; its CPU
// seconds, its own reaped children included.
double Reap(pid_t pid, int sig = 0, double limit = 10)
{
    if (pid <= 0) return 0;
    if (sig) kill(pid, sig);
    const double end = Now() + limit;
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, WNOHANG, &ru) == 0) {
        if (Now() > end) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            break;
        }
        Sleep(0.01);
    }
    gLive.erase(std::remove(gLive.begin(), gLive.end(), pid), gLive.end());
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> Pa(const char* tool, const std::string& device, int latencyMs)
{
    return {tool,      "-d", device, "--latency-msec=" + std::to_string(latencyMs), kRaw, "--format=s16le",
            "--rate=48000", "--channels=2"};
}

// Raw 48 kHz s16 stereo, the same sample on both channels.
void WriteRaw(const std::string& path, std::size_t frames, double (*script)(std::size_t, std::size_t), std::size_t arg)
{
    std::vector<std::int16_t> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = static_cast<std::int16_t>(std::lround(32767 * script(i, arg)));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(2 * s.size()));
}

std::vector<double> ReadLeft(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> left(bytes.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, &bytes[4 * i], 2);
        left[i] = v / 32768.0;
    }
    return left;
}

// --- the monitors under test ------------------------------------------------------------------

struct Monitor {
    std::string name;     // a backend of ours, "loopback" or "arecord|aplay"
    std::string backend;  // ours: the PLIMO_AUDIO_BACKEND value
    std::string child;    // ours: the build whose redirector runs
    bool ours() const { return !backend.empty(); }
};

// Makes `sink` the server's default and waits until the session manager has taken it up.
void SetDefaultSink(const std::string& sink)
{
    audiotest::Shell("pactl set-default-sink " + sink);
    for (int i = 0; i < 100 && audiotest::Shell("pactl get-default-sink") != sink; ++i) Sleep(0.02);
}

struct Running {
    pid_t pid = -1, second = -1;  // ours, or arecord and aplay
    std::string module;           // the loopback's
    double started = 0;
};

Running Start(const Monitor& m, int bufferMs, const std::string& sink)
{
    Running r;
    r.started = Now();
    const Env env{{"PULSE_SINK", sink}, {"PULSE_SOURCE", "plimo_a.monitor"}};
    if (m.ours()) {
        Env e = env;
        e.emplace_back("PLIMO_AUDIO_BACKEND", m.backend);
        // The native PipeWire backend plays on the default sink, as the session manager has it
        // (set before anything of the harness plays: see MeasureDropouts).
        if (m.backend == "pipewire") SetDefaultSink(sink);
        r.pid = Launch({m.child, "--child", std::to_string(bufferMs)}, e, gTmp + "/child.out");
    } else if (m.name == "loopback") {
        r.module = audiotest::Shell("pactl load-module module-loopback source=plimo_a.monitor sink=" + sink +
                                    " latency_msec=" + std::to_string(bufferMs) +
                                    " source_dont_move=true sink_dont_move=true 2>/dev/null");
    } else {
        const std::string buffer = "--buffer-time=" + std::to_string(bufferMs * 1000);
        int fds[2];
        if (pipe(fds) != 0) return r;
        r.pid = Launch({"arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw", buffer},
                       env, "", -1, fds[1]);
        r.second = Launch({"aplay", "-q", "-D", "default", "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw", buffer},
                          env, "", fds[0], -1, r.pid);
        close(fds[0]);
        close(fds[1]);
    }
    return r;
}

struct Stopped {
    double cpuPercent = -1;  // of one core, over the monitor's life; -1: in the server
    long underruns = -1;     // ours: the backend's playback underruns
};

Stopped Stop(const Monitor& m, Running& r)
{
    Stopped s;
    if (!r.module.empty()) {
        audiotest::Shell("pactl unload-module " + r.module + " 2>/dev/null");
        return s;
    }
    const double cpu = Reap(r.pid, m.ours() ? SIGTERM : SIGINT) + Reap(r.second, SIGINT);
    if (m.backend == "pipewire") SetDefaultSink("plimo_a");
    s.cpuPercent = 100 * cpu / (Now() - r.started);
    if (m.ours()) {
        std::ifstream out(gTmp + "/child.out");
        std::string word;
        while (out >> word)
            if (word == "xout") out >> s.underruns;
    }
    return s;
}

// --- one measurement ------------------------------------------------------------------------

double Burst(std::size_t i, std::size_t)
{
    const std::size_t start = kRate / 10, len = kRate / 500;
    return i >= start && i < start + len ? 0.5 * std::sin(2 * kPi * 1000.0 * (i - start) / kRate) : 0.0;
}

double Tone(std::size_t i, std::size_t) { return 0.5 * std::sin(2 * kPi * 1000.0 * i / kRate); }

// The median spacing of the burst's passes, in ms (-1 when fewer than two came back).
double MeasureLatency(const Monitor& m, int bufferMs)
{
    Running r = Start(m, bufferMs, "plimo_a");
    Sleep(m.name == "loopback" ? 1.0 + bufferMs / 1000.0 : 1.0);
    const std::string tap = gTmp + "/tap.raw", burst = gTmp + "/burst.raw";
    WriteRaw(burst, kRate / 10 + static_cast<std::size_t>(kRate) * (5 * bufferMs + 500) / 1000, Burst, 0);
    const pid_t rec = Launch(Pa("parecord", "plimo_a.monitor", 500), {}, tap);
    Sleep(0.3);
    auto play = Pa("pacat", "plimo_a", 100);
    play.push_back(burst);
    Reap(Launch(play, {}), 0, 60);
    Sleep(0.3);
    Reap(rec, SIGINT);
    Stop(m, r);
    // A pass starts after 1 ms of quiet: a null sink alone takes what arecord | aplay writes at
    // once, so its loop is little more than arecord's period (2.5 ms at 10 ms).
    const auto at = audiotest::Onsets(ReadLeft(tap), 0.1, kRate / 1000);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size() && i < 6; ++i) gaps.push_back(1000.0 * (at[i] - at[i - 1]) / kRate);
    if (gaps.empty()) return -1;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

struct Run {
    double latency = -1;
    int dropouts = -1;
    long underruns = -1;
    double cpu = -1;     // process, % of a core
    double server = -1;  // % of a core, absolute; above the baseline once the round is in
};

// Dropouts in the tone between `first` and `last`, sample by sample: a sine obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2], so any sample that does not is a break in it, whether silence
// was put in (an underrun) or samples went missing; silence itself counts from 1 ms. Breaks closer
// than 10 ms of clean tone together are one dropout.
int Dropouts(const std::vector<double>& x, std::size_t first, std::size_t last)
{
    const double c2 = 2 * std::cos(2 * kPi * 1000.0 / kRate);
    const std::size_t together = kRate / 100;
    int dropouts = 0;
    std::size_t quiet = 0, lastBad = 0;
    bool any = false;
    for (std::size_t i = std::max<std::size_t>(first, 2); i <= last && i < x.size(); ++i) {
        quiet = std::fabs(x[i]) < 0.05 ? quiet + 1 : 0;
        const bool broken = std::fabs(x[i] - (c2 * x[i - 1] - x[i - 2])) > 0.01 || quiet >= kRate / 1000;
        if (!broken) continue;
        if (!any || i - lastBad > together) {
            ++dropouts;
            if (std::getenv("PLIMO_BENCH_VERBOSE"))
                std::fprintf(stderr, "dropout %.1f ms after the monitor's first sample\n", 1000.0 * (i - first) / kRate);
        }
        any = true;
        lastBad = i;
    }
    return dropouts;
}

// Plays the tone into plimo_a for `seconds` with the monitor (if any) from plimo_a.monitor to
// plimo_b, counting the gaps on plimo_b.monitor and the server's CPU meanwhile.
Run MeasureDropouts(const Monitor* m, int bufferMs, int seconds, const std::vector<long>& server)
{
    Run out;
    Running r;
    // Before the tone plays: the session manager moves a playing stream to a new default sink, so
    // setting it at the monitor's start would send the tone straight to plimo_b.
    if (m && m->backend == "pipewire") SetDefaultSink("plimo_b");
    const std::string tap = gTmp + "/tap.raw", tone = gTmp + "/tone.raw";
    const pid_t rec = Launch(Pa("parecord", "plimo_b.monitor", 500), {}, tap);
    Sleep(0.3);
    auto play = Pa("pacat", "plimo_a", 100);
    play.push_back(tone);
    const double cpu0 = ServerCpuSeconds(server), t0 = Now();
    const pid_t player = Launch(play, {});
    // The monitor starts into a tone already flowing, so that its own start is measured too.
    Sleep(0.5);
    if (m) r = Start(*m, bufferMs, "plimo_b");
    Reap(player, 0, seconds + 30);
    out.server = 100 * (ServerCpuSeconds(server) - cpu0) / (Now() - t0);
    Sleep(0.5 + bufferMs / 1000.0);
    Reap(rec, SIGINT);
    if (!m) return out;
    const Stopped s = Stop(*m, r);
    out.cpu = s.cpuPercent;
    out.underruns = s.underruns;
    const auto x = ReadLeft(tap);
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.25) {
            if (!first) first = i;
            last = i;
        }
    if (!first) return out;
    // From the monitor's first samples on, less a few milliseconds for a start that fades in.
    first += kRate / 200;
    out.dropouts = Dropouts(x, first, last);
    return out;
}

// --- the child: our redirector --------------------------------------------------------------

volatile sig_atomic_t gStop = 0;
void OnTerm(int) { gStop = 1; }

// Interrupted: the harness's processes go with the bench.
void OnInterrupt(int sig)
{
    for (pid_t p : gLive) kill(-p, SIGKILL);
    for (const char* f : {"/tone.raw", "/burst.raw", "/tap.raw", "/child.out"}) unlink((gTmp + f).c_str());
    rmdir(gTmp.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

// Monitors the default source into the default sink at `bufferMs`, one buffer, until SIGTERM;
// prints the backend's counters.
int RunRedirector(int bufferMs)
{
    signal(SIGTERM, OnTerm);
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    auto* r = new TAudioRedirector(nullptr);
    r->AudioIn()->SetPCMFormat(Stereo16bit48000Hz);
    r->SetBufferLength(static_cast<WORD>(bufferMs));
    r->SetBufferCount(1);
    r->SetActive(true);
    // Posted notifications wake the loop; the timeout only bounds how late the end is seen.
    audiotest::PumpUntil([] { return gStop != 0; }, 24 * 3600 * 1000, 100);
    WaveDeviceStats in{}, out{};
    waveInGetStats(r->AudioIn()->Handle(), &in);
    waveOutGetStats(r->AudioOut()->Handle(), &out);
    r->SetActive(false);
    audiotest::PumpUntil([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }, 10000, 5);
    std::printf("xin %llu xout %llu lost %llu\n", static_cast<unsigned long long>(in.xruns),
                static_cast<unsigned long long>(out.xruns), static_cast<unsigned long long>(in.bytesLost));
    r->Free();
    return 0;
}

// Which backend the child gets for a PLIMO_AUDIO_BACKEND value ("" unset).
int KindOf(const std::string& backend, const std::string& child = gSelf)
{
    std::string cmd = backend.empty() ? "env -u PLIMO_AUDIO_BACKEND " : "PLIMO_AUDIO_BACKEND=" + backend + " ";
    cmd += "'" + child + "' --kind";
    const std::string k = audiotest::Shell(cmd);
    return k.empty() ? -1 : std::atoi(k.c_str());
}

std::vector<std::string> Words(const char* env, const char* fallback)
{
    std::istringstream in(std::getenv(env) && *std::getenv(env) ? std::getenv(env) : fallback);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

double Median(std::vector<double> v)
{
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Fig(double v, const char* fmt)
{
    if (v < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    winmmtest::UseTestServer();
    {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        gSelf.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (argc == 2 && std::string(argv[1]) == "--kind") {
        std::printf("%d\n", static_cast<int>(AudioBackend()));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--child") return RunRedirector(std::atoi(argv[2]));
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (audiotest::Shell("pactl info >/dev/null 2>&1; echo $?") != "0") {
        std::fprintf(stderr, "no sound server: run scripts/pulse-test-server.sh or pipewire-test-server.sh start\n");
        return 2;
    }
    const std::vector<long> server = ServerPids();
    char tmpl[] = "/tmp/redirector-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    gTmp = tmpl;
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    WriteRaw(gTmp + "/tone.raw", static_cast<std::size_t>(kRate) * seconds, Tone, 0);

    // Our backends: a name that gets the same backend as "alsa" is not built and is left out.
    std::vector<Monitor> monitors;
    const int fallback = KindOf("");
    std::string defaultName = "alsa";
    for (const std::string& w : Words("PLIMO_BENCH_BACKENDS", "pipewire pulse alsa")) {
        // NAME=BACKEND@BUILD: the backend of another build of this bench, under its own name.
        std::string name = w, b = w, child = gSelf;
        if (const auto at = w.find('@'); at != std::string::npos) {
            child = w.substr(at + 1);
            const auto eq = w.find('=');
            b = w.substr(eq == std::string::npos || eq > at ? 0 : eq + 1, eq == std::string::npos || eq > at ? at : at - eq - 1);
            name = eq == std::string::npos || eq > at ? b + "@" : w.substr(0, eq);
        }
        const int k = KindOf(b, child);
        if (k < 0 || (b != "alsa" && k == KindOf("alsa", child))) {
            std::printf("backend %s: not built, left out\n", name.c_str());
            continue;
        }
        if (k == fallback && child == gSelf) defaultName = name;
        monitors.push_back({name, b, child});
    }
    monitors.push_back({"loopback", "", ""});
    monitors.push_back({"arecord|aplay", "", ""});
    std::vector<int> buffers;
    for (const std::string& w : Words("PLIMO_BENCH_BUFFERS", "10 50 250 1000")) buffers.push_back(std::max(1, std::stoi(w)));

    std::string pidList;
    for (long p : server) pidList += " " + std::to_string(p);
    std::printf("%s; server processes%s; default backend %s\n", audiotest::Shell("pactl info | grep '^Server Name'").c_str(),
                pidList.c_str(), defaultName.c_str());
    std::printf("48 kHz 16-bit stereo, one buffer of each length, %d s per dropout run, %d rounds interleaved\n",
                seconds, rounds);
    std::fflush(stdout);

    // [condition][buffer][monitor] -> the rounds' runs
    const char* conditions[] = {"alone", "strict"};
    std::vector<int> wanted;
    for (const std::string& w : Words("PLIMO_BENCH_CONDITIONS", "alone strict"))
        for (int c = 0; c < 2; ++c)
            if (w == conditions[c]) wanted.push_back(c);
    std::map<std::tuple<int, int, std::string>, std::vector<Run>> runs;
    for (int round = 0; round < rounds; ++round) {
        for (int c : wanted) {
            std::vector<pid_t> busy;
            if (c == 1)
                for (const char* src : {"plimo_a.monitor", "plimo_b.monitor"}) busy.push_back(Launch(Pa("parecord", src, 10), {}));
            Sleep(0.5);
            const double idle = MeasureDropouts(nullptr, 10, seconds, server).server;
            std::printf("round %d, %s: server %.2f %% of a core for the harness alone\n", round + 1, conditions[c], idle);
            for (int ms : buffers)
                for (const Monitor& m : monitors) {
                    Run r = MeasureDropouts(&m, ms, seconds, server);
                    r.server -= idle;
                    r.latency = MeasureLatency(m, ms);
                    std::printf("  %5d ms %-14s latency %s ms, %d dropouts, underruns %s, cpu %s %%, server %+.2f %%\n", ms,
                                m.name.c_str(), Fig(r.latency, "%.1f").c_str(), r.dropouts,
                                r.underruns < 0 ? "-" : std::to_string(r.underruns).c_str(), Fig(r.cpu, "%.2f").c_str(),
                                r.server);
                    std::fflush(stdout);
                    runs[{c, ms, m.name}].push_back(r);
                }
            for (pid_t p : busy) Reap(p, SIGINT);
        }
    }

    std::printf("\nmedians over %d rounds (dropouts: per %d s; cpu: %% of a core; server: above the harness alone)\n",
                rounds, seconds);
    std::printf("%-6s %6s %-14s | %8s %8s | %8s %9s | %7s %8s %8s %9s\n", "cond", "buffer", "monitor", "latency", "/loop",
                "dropouts", "underruns", "cpu", "/pipe", "server", "+srv/pipe");
    std::map<std::string, bool> dropOk, latOk, loopOk, cpuOk;
    for (int c : wanted)
        for (int ms : buffers) {
            auto med = [&](const std::string& name, auto field) {
                std::vector<double> v;
                for (const Run& r : runs[{c, ms, name}]) v.push_back(field(r));
                return Median(v);
            };
            auto lat = [](const Run& r) { return r.latency; };
            auto cpu = [](const Run& r) { return r.cpu; };
            const double loopLat = med("loopback", lat), pipeCpu = med("arecord|aplay", cpu);
            const double pipeAll = med("arecord|aplay", [](const Run& r) { return r.cpu + r.server; });
            for (const Monitor& m : monitors) {
                const double l = med(m.name, lat), u = med(m.name, cpu);
                const double d = med(m.name, [](const Run& r) { return static_cast<double>(r.dropouts); });
                const double x = med(m.name, [](const Run& r) { return static_cast<double>(r.underruns); });
                const double s = med(m.name, [](const Run& r) { return r.server; });
                const double all = med(m.name, [](const Run& r) { return r.cpu + r.server; });
                std::printf("%-6s %3d ms %-14s | %5s ms %8s | %8s %9s | %5s %% %8s %6.2f %% %9s\n", conditions[c], ms,
                            m.name.c_str(), Fig(l, "%.1f").c_str(), m.name == "loopback" ? "" : Fig(loopLat > 0 && l > 0 ? l / loopLat : -1, "%.2f").c_str(),
                            Fig(d, "%.0f").c_str(), Fig(x, "%.0f").c_str(), Fig(u, "%.2f").c_str(),
                            m.ours() ? Fig(pipeCpu > 0 && u >= 0 ? u / pipeCpu : -1, "%.2f").c_str() : "", s,
                            m.ours() ? Fig(pipeAll > 0 && all >= 0 ? all / pipeAll : -1, "%.2f").c_str() : "");
                if (!m.ours()) continue;
                bool everyRunClean = true;
                for (const Run& r : runs[{c, ms, m.name}]) everyRunClean = everyRunClean && r.dropouts == 0;
                dropOk.try_emplace(m.name, true);
                latOk.try_emplace(m.name, true);
                loopOk.try_emplace(m.name, true);
                cpuOk.try_emplace(m.name, true);
                dropOk[m.name] = dropOk[m.name] && everyRunClean;
                latOk[m.name] = latOk[m.name] && l > 0 && l <= ms + 5;
                loopOk[m.name] = loopOk[m.name] && l > 0 && loopLat > 0 && l <= loopLat + 3;
                // Our process and the server's rise against theirs: on the test servers arecord and
                // aplay reach the server through ALSA's pulse plugin, so their work is mostly the
                // server's.
                cpuOk[m.name] = cpuOk[m.name] && u >= 0 && all >= 0 && pipeAll > 0 && all <= pipeAll && (ms != 250 || u <= 1.0);
            }
        }
    for (const Monitor& m : monitors) {
        if (!m.ours()) continue;
        std::printf("%s%s: 0 dropouts in every run: %s; latency <= buffer + 5 ms: %s; <= loopback + 3 ms: %s; "
                    "cpu + server <= arecord|aplay's, cpu <= 1 %% at 250 ms: %s\n",
                    m.name.c_str(), m.name == defaultName ? " (default)" : "", dropOk[m.name] ? "met" : "NOT met",
                    latOk[m.name] ? "met" : "NOT met", loopOk[m.name] ? "met" : "NOT met", cpuOk[m.name] ? "met" : "NOT met");
    }
    std::system(("rm -rf '" + gTmp + "'").c_str());
    return 0;
}
