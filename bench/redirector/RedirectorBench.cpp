// Monitoring delay, dropouts and CPU of the redirector at 10, 50 and 250 ms, each against
// PulseAudio's module-loopback at the same latency, over the project's test sound server
// (scripts/pulse-test-server.sh: null sinks plimo_a and plimo_b).
//
// Delay: a 5 ms burst is played into plimo_a while a tap records plimo_a.monitor; the
// monitor (our redirector, or the loopback module from plimo_a.monitor to plimo_a) plays it
// back into the same sink, so the burst recurs once per pass and the spacing of its passes is
// the monitoring delay. Dropouts: a continuous 1 kHz tone goes into plimo_a, the monitor plays
// plimo_a.monitor into plimo_b, and gaps of 1 ms or more in plimo_b.monitor are counted. Our
// redirector then runs in a child process whose default sink is plimo_b; its CPU is what the
// child used, the server's is read from /proc for both.
//
// Usage: redirector_bench [seconds per dropout run, default 60]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/winmm/AudioBackend.h"
#include "tests/wave/devices-audio/AudioSupport.h"
#include "wave/WaveRedirector.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;
constexpr TPCMFormat kPcm = Stereo16bit48000Hz;
constexpr DWORD kRate = 48000;

std::string ServerDir()
{
    const char* d = std::getenv("PLIMO_PULSE_DIR");
    return d ? d : "/tmp/plimo-pulse-" + std::to_string(getuid());
}

void UseTestServer()
{
    if (std::getenv("PULSE_SERVER")) return;
    const std::string dir = ServerDir();
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
}

// Processor time of the sound server so far, in seconds.
double ServerCpuSeconds()
{
    std::ifstream pidFile(ServerDir() + "/pid");
    long pid = 0;
    pidFile >> pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int gPumpWaitMs = 5;

bool PumpUntil(const std::function<bool()>& Done, int LimitMs)
{
    return audiotest::PumpUntil(Done, LimitMs, gPumpWaitMs);
}

void PumpFor(int Ms)
{
    audiotest::PumpFor(Ms, gPumpWaitMs);
}

using audiotest::Onsets;
using audiotest::Shell;

class ToneOut : public TWaveAudioOut {
public:
    ToneOut(std::function<double(std::size_t)> S, std::size_t N) : TWaveAudioOut(nullptr), Script(std::move(S)), Frames(N)
    {
        SetBufferLength(20);
        SetBufferCount(4);
    }
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override
    {
        FreeIt = true;
        pWaveFormat = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(pWaveFormat, kPcm);
    }
    DWORD FillBlock(void* Buffer, DWORD BufferSize, DWORD&) override
    {
        auto* out = static_cast<std::int16_t*>(Buffer);
        const std::size_t frames = BufferSize / 4;
        std::size_t n = 0;
        for (; n < frames && Next < Frames; ++n, ++Next)
            out[2 * n] = out[2 * n + 1] = static_cast<std::int16_t>(std::lround(32767 * Script(Next)));
        return static_cast<DWORD>(n * 4);
    }
    std::function<double(std::size_t)> Script;
    std::size_t Frames;
    std::size_t Next = 0;
};

// Keeps the left channel of everything it captures.
class TapIn : public TWaveAudioIn {
public:
    explicit TapIn() : TWaveAudioIn(nullptr)
    {
        SetPCMFormat(kPcm);
        SetBufferLength(20);
        SetBufferCount(8);
    }
    void BlockCaptured(void* Buffer, DWORD BufferSize, bool&) override
    {
        auto* s = static_cast<const std::int16_t*>(Buffer);
        for (DWORD i = 0; i + 1 < BufferSize / 2; i += 2) Left.push_back(s[i] / 32768.0);
    }
    std::vector<double> Left;
};


// Plays a burst into the default sink and records the default source until passes of it
// have come back: the median spacing of the passes, in milliseconds (-1 when none came back).
// With `redirectorMs` > 0 our redirector monitors at that buffer length meanwhile.
double MeasureDelay(int redirectorMs, int latencyMs)
{
    auto* tap = new TapIn;
    TAudioRedirector* r = nullptr;
    if (redirectorMs > 0) {
        r = new TAudioRedirector(nullptr);
        r->AudioIn()->SetPCMFormat(kPcm);
        r->SetBufferLength(static_cast<WORD>(redirectorMs));
        r->SetBufferCount(1);
    }
    const std::size_t start = kRate / 10, len = kRate / 200;
    const std::size_t total = start + static_cast<std::size_t>(kRate) * (4 * latencyMs + 400) / 1000;
    auto* feeder = new ToneOut(
        [&](std::size_t i) { return i >= start && i < start + len ? 0.5 * std::sin(2 * kPi * 1000.0 * (i - start) / kRate) : 0.0; },
        total);
    tap->SetActive(true);
    if (r) r->SetActive(true);
    PumpFor(300);
    feeder->SetActive(true);
    PumpUntil([&] { return !feeder->Active(); }, 60000);
    if (r) r->SetActive(false);
    tap->SetActive(false);
    PumpUntil([&] { return !tap->Active() && (!r || (!r->AudioIn()->Active() && !r->AudioOut()->Active())); }, 10000);
    const auto at = Onsets(tap->Left, 0.1, kRate / 500);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size() && i < 6; ++i) gaps.push_back(1000.0 * (at[i] - at[i - 1]) / kRate);
    feeder->Free();
    tap->Free();
    if (r) r->Free();
    if (gaps.empty()) return -1;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

struct Dropouts {
    int count = -1;
    double seconds = 0;
};

// Plays a tone into plimo_a for `seconds` and counts the gaps in plimo_b.monitor.
Dropouts MeasureDropouts(int seconds)
{
    setenv("PULSE_SOURCE", "plimo_b.monitor", 1);
    auto* tap = new TapIn;
    auto* feeder = new ToneOut([](std::size_t i) { return 0.5 * std::sin(2 * kPi * 1000.0 * i / kRate); },
                               static_cast<std::size_t>(kRate) * seconds);
    tap->SetActive(true);
    feeder->SetActive(true);
    PumpUntil([&] { return !feeder->Active(); }, (seconds + 30) * 1000);
    PumpFor(500);
    tap->SetActive(false);
    PumpUntil([&] { return !tap->Active(); }, 10000);
    unsetenv("PULSE_SOURCE");
    Dropouts d;
    const auto& x = tap->Left;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.25) {
            if (!first) first = i;
            last = i;
        }
    if (first) {
        // The first half second is the path settling (stream starts, latency adjustment),
        // the same for both monitors; it is not counted.
        first += kRate / 2;
        d.count = 0;
        std::size_t quiet = 0;
        for (std::size_t i = first; i <= last; ++i) {
            if (std::fabs(x[i]) < 0.05) {
                if (++quiet == kRate / 1000) ++d.count;
            } else {
                quiet = 0;
            }
        }
        d.seconds = static_cast<double>(last - first) / kRate;
    }
    feeder->Free();
    tap->Free();
    return d;
}

// Processor ticks of this process's threads: the thread that runs the redirector's
// handlers, the wave backend's I/O threads, and the sound library's own ("threaded-ml").
// A thread that ended in between is missed, so the kinds are read while the devices run.
struct ThreadTicks {
    long main = 0, io = 0, pulse = 0;
};
ThreadTicks TicksByKind()
{
    ThreadTicks t;
    const std::string self = std::to_string(getpid());
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(dir + "/comm");
            std::string name;
            std::getline(comm, name);
            std::ifstream stat(dir + "/stat");
            std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::istringstream rest(s.substr(s.rfind(')') + 2));
            std::string field;
            long ticks = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i)
                if (i == 14 || i == 15) ticks += std::stol(field);
            if (e->d_name == self)
                t.main += ticks;
            else if (name == "threaded-ml")
                t.pulse += ticks;
            else
                t.io += ticks;
        }
        closedir(d);
    }
    return t;
}

// The child: our redirector, default sink plimo_b, for `seconds`; prints its CPU seconds.
int RunRedirector(int bufferMs, int seconds)
{
    auto* r = new TAudioRedirector(nullptr);
    r->AudioIn()->SetPCMFormat(kPcm);
    r->SetBufferLength(static_cast<WORD>(bufferMs));
    r->SetBufferCount(1);
    // Posted notifications wake the loop; the timeout only bounds how late the end is seen.
    gPumpWaitMs = 100;
    const double cpu0 = OwnCpuSeconds();
    const ThreadTicks t0 = TicksByKind();
    r->SetActive(true);
    PumpFor(seconds * 1000);
    const ThreadTicks t1 = TicksByKind();
    WaveDeviceStats in{}, out{};
    waveInGetStats(r->AudioIn()->Handle(), &in);
    waveOutGetStats(r->AudioOut()->Handle(), &out);
    r->SetActive(false);
    PumpUntil([&] { return !r->AudioIn()->Active() && !r->AudioOut()->Active(); }, 10000);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("cpu %.6f main %.6f io %.6f pulse %.6f xin %llu xout %llu lost %llu\n", OwnCpuSeconds() - cpu0,
                (t1.main - t0.main) / tick, (t1.io - t0.io) / tick, (t1.pulse - t0.pulse) / tick,
                static_cast<unsigned long long>(in.xruns), static_cast<unsigned long long>(out.xruns),
                static_cast<unsigned long long>(in.bytesLost));
    r->Free();
    return 0;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child SpawnRedirector(int bufferMs, int seconds)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("PULSE_SINK", "plimo_b", 1);
        const std::string b = std::to_string(bufferMs), s = std::to_string(seconds);
        execl("/proc/self/exe", "redirector_bench", "--child", b.c_str(), s.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

struct ChildCpu {
    double total = -1, main = -1, io = -1, pulse = -1;
    unsigned long long xin = 0, xout = 0, lost = 0;  // the backend's recovered overruns/underruns
};

ChildCpu JoinChild(Child c)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    ChildCpu cpu;
    std::sscanf(out.c_str(), "cpu %lf main %lf io %lf pulse %lf xin %llu xout %llu lost %llu", &cpu.total, &cpu.main,
                &cpu.io, &cpu.pulse, &cpu.xin, &cpu.xout, &cpu.lost);
    return cpu;
}

std::string LoadLoopback(const std::string& sink, int latencyMs)
{
    return Shell("pactl load-module module-loopback source=plimo_a.monitor sink=" + sink +
                 " latency_msec=" + std::to_string(latencyMs) + " source_dont_move=true sink_dont_move=true 2>/dev/null");
}

void Unload(const std::string& module)
{
    if (!module.empty()) Shell("pactl unload-module " + module + " 2>/dev/null");
}

}  // namespace

int main(int argc, char** argv)
{
    UseTestServer();
    // The backend PLIMO_AUDIO_BACKEND names, else the program's own choice.
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    if (argc == 4 && std::string(argv[1]) == "--child") return RunRedirector(std::atoi(argv[2]), std::atoi(argv[3]));
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    if (waveInGetNumDevs() == 0 || waveOutGetNumDevs() == 0 || Shell("pactl info >/dev/null 2>&1; echo $?") != "0") {
        std::fprintf(stderr, "no sound server: run scripts/pulse-test-server.sh start\n");
        return 2;
    }
    std::printf("redirector vs module-loopback, 48 kHz 16-bit stereo, %d s per dropout run\n", seconds);
    std::printf("%8s | %10s %10s %6s | %9s %9s | %9s %9s %9s %9s\n", "buffer", "delay ours", "delay loop", "ratio",
                "drop ours", "drop loop", "cpu ours", "srv ours", "srv loop", "cpu ratio");
    bool delayOk = true, dropOk = false, cpuOk = true, loopOk = true;
    for (int ms : {10, 50, 250}) {
        const double ours = MeasureDelay(ms, ms);
        const std::string mod = LoadLoopback("plimo_a", ms);
        PumpFor(1000);  // the module settles its latency before the burst comes
        const double loop = MeasureDelay(0, ms);
        Unload(mod);

        const double srv0 = ServerCpuSeconds();
        Child c = SpawnRedirector(ms, seconds + 2);
        PumpFor(1000);
        const Dropouts dOurs = MeasureDropouts(seconds);
        const ChildCpu cpuOurs = JoinChild(c);
        const double srvOurs = ServerCpuSeconds() - srv0;

        const std::string mod2 = LoadLoopback("plimo_b", ms);
        PumpFor(1000);
        const double srv1 = ServerCpuSeconds();
        const Dropouts dLoop = MeasureDropouts(seconds);
        const double srvLoop = ServerCpuSeconds() - srv1;
        Unload(mod2);

        const double run = seconds + 2.0;
        const double pctOurs = 100 * cpuOurs.total / run, pctSrvOurs = 100 * srvOurs / run, pctSrvLoop = 100 * srvLoop / run;
        std::printf("%6d ms | %7.1f ms %7.1f ms %6.2f | %9d %9d | %8.2f%% %8.2f%% %8.2f%% %9.2f\n", ms, ours, loop,
                    loop > 0 ? ours / loop : 0.0, dOurs.count, dLoop.count, pctOurs, pctSrvOurs, pctSrvLoop,
                    pctSrvLoop > 0 ? (pctOurs + pctSrvOurs) / pctSrvLoop : 0.0);
        std::printf("%8s   own CPU by thread: redirector (message loop) %.2f%%, wave backend I/O %.2f%%, "
                    "sound library %.2f%%\n",
                    "", 100 * cpuOurs.main / seconds, 100 * cpuOurs.io / seconds, 100 * cpuOurs.pulse / seconds);
        std::printf("%8s   backend during our run: %llu capture overruns, %llu playback underruns, %llu bytes lost\n",
                    "", cpuOurs.xin, cpuOurs.xout, cpuOurs.lost);
        std::fflush(stdout);
        delayOk = delayOk && ours > 0 && ours <= ms + 10;
        if (ms == 10) dropOk = dOurs.count == 0;
        cpuOk = cpuOk && pctOurs <= 1.0;
        loopOk = loopOk && 100 * cpuOurs.main / seconds <= 1.0;
    }
    std::printf("goal delay <= buffer + 10 ms: %s\n", delayOk ? "met" : "NOT met");
    std::printf("goal no dropout over the run at 10 ms: %s\n", dropOk ? "met" : "NOT met");
    std::printf("goal CPU <= 1 %% of a core, whole process: %s; the redirector's own thread: %s\n",
                cpuOk ? "met" : "NOT met", loopOk ? "met" : "NOT met");
    std::printf("cpu ratio: (our process + server while ours runs) / server while the loopback runs\n");
    return 0;
}
