// What the redirector's tests against the real sound server share: message pumping in real
// time, a tone source, a tap on the input, and signal analysis.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Messages.h"
#include "tests/support/WavePcm.h"
#include "wave/WaveIn.h"
#include "wave/WaveOut.h"
#include "wave/WaveRedirector.h"

namespace audiotest {

using Clock = std::chrono::steady_clock;

// Dispatches the thread's messages until Done holds or LimitMs have passed.
inline bool PumpUntil(const std::function<bool()>& Done, int LimitMs, int WaitMs = 2)
{
    const auto end = Clock::now() + std::chrono::milliseconds(LimitMs);
    for (;;) {
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessage(&m);
        }
        if (Done()) return true;
        if (Clock::now() >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(WaitMs), QS_ALLINPUT);
    }
}

inline void PumpFor(int Ms, int WaitMs = 2)
{
    const auto end = Clock::now() + std::chrono::milliseconds(Ms);
    PumpUntil([&] { return Clock::now() >= end; }, Ms + 1000, WaitMs);
}

// What a shell command prints, without its trailing blanks and newlines.
inline std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

using test_support::Pcm;

// Plays Script(frame index) -> sample (-1..1) on every channel, 16-bit, until Frames frames.
class ToneOut : public TWaveAudioOut {
public:
    ToneOut(TPCMFormat F, std::function<double(std::size_t)> S, std::size_t N)
        : TWaveAudioOut(nullptr), PCM(F), Script(std::move(S)), Frames(N)
    {
    }
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override
    {
        FreeIt = true;
        pWaveFormat = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(pWaveFormat, PCM);
    }
    DWORD FillBlock(void* Buffer, DWORD BufferSize, DWORD&) override
    {
        const WAVEFORMATEX& f = DeviceFormat();
        auto* out = static_cast<std::int16_t*>(Buffer);
        const std::size_t frames = BufferSize / f.nBlockAlign;
        std::size_t n = 0;
        for (; n < frames && Next < Frames; ++n, ++Next)
            for (int c = 0; c < f.nChannels; ++c)
                out[n * f.nChannels + c] = static_cast<std::int16_t>(std::lround(32767 * Script(Next)));
        return static_cast<DWORD>(n * f.nBlockAlign);
    }
    TPCMFormat PCM;
    std::function<double(std::size_t)> Script;
    std::size_t Frames;
    std::size_t Next = 0;
};

// Keeps a copy of everything it captures.
class TapIn : public TWaveAudioIn {
public:
    using TWaveAudioIn::TWaveAudioIn;
    void BlockCaptured(void* Buffer, DWORD BufferSize, bool&) override
    {
        std::lock_guard<std::mutex> lk(M);
        auto* b = static_cast<BYTE*>(Buffer);
        Data.insert(Data.end(), b, b + BufferSize);
    }
    std::mutex M;
    std::vector<BYTE> Data;
};

// The first channel of 16-bit PCM as floats.
inline std::vector<double> Channel0(const std::vector<BYTE>& Data, const WAVEFORMATEX& F)
{
    std::vector<double> v(Data.size() / F.nBlockAlign);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, &Data[i * F.nBlockAlign], 2);
        v[i] = s / 32768.0;
    }
    return v;
}

// Frames where the signal rises above Threshold after at least QuietFrames below it.
inline std::vector<std::size_t> Onsets(const std::vector<double>& x, double Threshold, std::size_t QuietFrames)
{
    std::vector<std::size_t> at;
    std::size_t quiet = QuietFrames;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= Threshold) {
            if (quiet >= QuietFrames) at.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return at;
}

inline int CountEntries(const char* Dir)
{
    int n = 0;
    if (DIR* d = opendir(Dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int OpenFileCount() { return CountEntries("/proc/self/fd"); }

// The kernel's id of each eventfd the process `Pid` ("self" for this one) holds, one entry per
// open copy; empty where the kernel does not show the ids.
inline std::vector<long> EventFdIds(const std::string& Pid)
{
    std::vector<long> ids;
    const std::string dir = "/proc/" + Pid + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return ids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[64] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) <= 0) continue;
        if (std::strcmp(link, "anon_inode:[eventfd]") != 0) continue;
        FILE* f = std::fopen(("/proc/" + Pid + "/fdinfo/" + e->d_name).c_str(), "r");
        if (!f) continue;
        char line[128];
        long id = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "eventfd-id: %ld", &id) == 1) break;
        std::fclose(f);
        if (id >= 0) ids.push_back(id);
    }
    closedir(d);
    return ids;
}

// How many of this process's open files are copies of an eventfd that process `Server` holds:
// wake-up files a sound server handed over, not ones this process made.
inline int ServerEventFdCopies(pid_t Server)
{
    if (Server <= 0) return 0;
    const std::vector<long> theirs = EventFdIds(std::to_string(Server));
    int n = 0;
    for (long id : EventFdIds("self"))
        n += std::find(theirs.begin(), theirs.end(), id) != theirs.end();
    return n;
}

}  // namespace audiotest
