// Rate conversion speed against sox, measured in the same run on the same file.
//
//   bench_acm_convert [runs]
//
// Writes one minute of 44.1 kHz 16-bit stereo (two sines) to a temporary wave file, then, in
// alternating runs, converts it to 48 kHz with sox, with the adapter's ConvertFormat (loaded from
// the file, converted, saved to a file, as sox does) and with ConvertAudioData alone. Prints
// medians, the ratios sox / ours (above 1: we are faster) and the SNR of the results against the
// ideal sines.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Classes.h"
#include "tests/support/Pcm.h"
#include "wave/WaveConvert.h"
#include "wave/WaveStorage.h"

// POSIX leaves it to the program to declare this variable; it hands our environment on to sox.
extern char** environ;

namespace {

constexpr DWORD kFrom = 44100, kTo = 48000;
// The channels carry different tones, so swapped channels would show up as a very poor SNR.
constexpr double kSeconds = 60, kLeftHz = 997, kRightHz = 1499, kAmp = 0.7;

// Used both to write the input and to judge the results, so the two agree on phase: time 0 is the
// first frame.
double Ideal(unsigned ch, double t)
{
    return kAmp * std::sin(2 * std::numbers::pi * (ch ? kRightHz : kLeftHz) * t);
}

// Appends the bytes as they lie in memory, which is the order a wave file needs only on a
// little-endian machine.
void Put32(std::string& s, DWORD v) { s.append(reinterpret_cast<const char*>(&v), 4); }

void WriteWave(const std::filesystem::path& p, const WAVEFORMATEX& f, const void* data, DWORD size)
{
    std::string h = "RIFF";
    // Counts everything after this field: "WAVE", the format chunk with its header, the data
    // header and the data. One minute is 10584000 bytes of data, so 10584036 is written.
    Put32(h, 4 + 8 + 16 + 8 + size);
    h += "WAVEfmt ";
    Put32(h, 16);
    // A plain PCM format chunk is 16 bytes long, so the structure's last field, cbSize, is left
    // out.
    h.append(reinterpret_cast<const char*>(&f), 16);
    h += "data";
    Put32(h, size);
    std::ofstream out(p, std::ios::binary);
    out.write(h.data(), std::streamsize(h.size()));
    out.write(static_cast<const char*>(data), size);
}

// The data chunk of a canonical file, or of what sox writes (it may add chunks before "data").
std::vector<BYTE> ReadWaveData(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 12; at + 8 <= all.size();) {
        DWORD len;
        std::memcpy(&len, &all[at + 4], 4);
        if (std::memcmp(&all[at], "data", 4) == 0) {
            // A length field larger than the rest of the file is cut to the bytes that are there.
            len = DWORD(std::min<std::size_t>(len, all.size() - at - 8));
            return std::vector<BYTE>(all.begin() + long(at) + 8, all.begin() + long(at + 8 + len));
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + len + (len & 1);
    }
    return {};
}

double SnrDb(const BYTE* data, std::size_t frames, DWORD rate)
{
    double sig = 0, err = 0;
    // Leaves out 10 ms at each end, 480 frames at 48 kHz, where a resampling filter lacks
    // neighbours on one side.
    const std::size_t skip = rate / 100;
    // Written as a sum because the unsigned frames - skip would wrap round for a very short
    // result.
    for (std::size_t i = skip; i + skip < frames; ++i)
        for (unsigned c = 0; c < 2; ++c) {
            std::int16_t v;
            std::memcpy(&v, data + 4 * i + 2 * c, 2);
            double want = Ideal(c, double(i) / rate), got = v / 32768.0;
            sig += want * want;
            // Every difference from the sine counts as noise, a shift in time or a change in level
            // included.
            err += (got - want) * (got - want);
        }
    return 10 * std::log10(sig / err);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Needs at least one value. An even count takes the upper of the middle two: of 4 runs, the
    // third smallest.
    return v[v.size() / 2];
}

template <class F>
double Seconds(F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool RunSox(const std::string& in, const std::string& out)
{
    std::vector<std::string> args = {"sox", "-q", in, "-r", std::to_string(kTo), out};
    // These pointers lead into the strings of args, which must stay unchanged until the process
    // has been started.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to 1, so the medians have a value to work
    // on.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/plimo-acm-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl, input = dir / "in.wav", soxOut = dir / "sox.wav",
                                ourOut = dir / "ours.wav";

    const WAVEFORMATEX src = test_support::Pcm(2, 16, kFrom), dst = test_support::Pcm(2, 16, kTo);
    const auto frames = std::size_t(kSeconds * kFrom);
    std::vector<BYTE> signal(frames * 4);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < 2; ++c) {
            // The peak is 0.7 * 32768, about 22938, well inside the 16-bit range.
            auto v = std::int16_t(std::lround(Ideal(c, double(i) / kFrom) * 32768));
            std::memcpy(&signal[4 * i + 2 * c], &v, 2);
        }
    WriteWave(input, src, signal.data(), DWORD(signal.size()));

    std::vector<double> sox, adapterFile, oursConvert;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
        sox.push_back(Seconds([&] { ok = RunSox(input, soxOut); }));
        if (!ok) {
            std::fprintf(stderr, "sox failed to run (is it installed?)\n");
            return 1;
        }
        adapterFile.push_back(Seconds([&] {
            // Declared before the adapter so that it is destroyed after it, as the adapter works
            // on this stream.
            TMemoryStream image;
            TWaveStreamAdapter adapter(&image, soReference);
            adapter.LoadFromFile(input.string());
            ok = adapter.ConvertFormat(&dst);
            adapter.SaveToFile(ourOut.string());
        }));
        if (!ok) {
            std::fprintf(stderr, "ConvertFormat failed\n");
            return 1;
        }
        double convert = 0;
        {
            // Read outside the timed part, so that only the conversion is measured.
            std::vector<BYTE> in = ReadWaveData(input);
            void* out = nullptr;
            DWORD size = 0;
            convert = Seconds([&] {
                ok = ConvertAudioData(&src, in.data(), DWORD(in.size()), &dst, out, size);
            });
            FreeMem(out);
        }
        oursConvert.push_back(convert);
        if (!ok) {
            std::fprintf(stderr, "ConvertAudioData failed\n");
            return 1;
        }
    }

    const double s = Median(sox), f = Median(adapterFile), c = Median(oursConvert);
    // Each run overwrites both files, so the SNR and the frame counts describe the last run, while
    // the times are medians of them all.
    const auto ours = ReadWaveData(ourOut), theirs = ReadWaveData(soxOut);
    std::printf("one minute, 44100 Hz 16-bit stereo -> 48000 Hz, %d runs, medians\n", runs);
    std::printf("  sox (process, file to file)          %8.1f ms\n", s * 1e3);
    std::printf("  ConvertFormat, file to file          %8.1f ms   ratio sox/ours %.2f\n", f * 1e3, s / f);
    std::printf("  ConvertAudioData, conversion only    %8.1f ms   ratio sox/ours %.2f\n", c * 1e3, s / c);
    std::printf("  SNR against the ideal sines: ours %.1f dB (%zu frames), sox %.1f dB (%zu frames)\n",
                SnrDb(ours.data(), ours.size() / 4, kTo), ours.size() / 4,
                SnrDb(theirs.data(), theirs.size() / 4, kTo), theirs.size() / 4);
    std::filesystem::remove_all(dir);
    return 0;
}
