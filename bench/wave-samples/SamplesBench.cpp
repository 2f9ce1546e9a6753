// The sample operations on a 1 MiB block against memcpy of a 1 MiB block in the same run. After
// Google Benchmark's own table, a second one gives each operation's bytes per second as a ratio
// to memcpy's. Mixing counts the bytes of its output (two inputs are read for each).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Pcm.h"
#include "wave/WaveUtils.h"

namespace {

// Each benchmark runs one operation over a block of this size and reports the bytes it handled.
// RatioReporter prints the usual table and keeps each rate by benchmark name, and main divides
// those rates by the one for BM_memcpy. The ratios can be compared because every benchmark counts
// Block bytes per iteration. The names given at registration are also the keys main looks up, so
// the two must change together.
constexpr std::size_t Block = 1 << 20;

// Something like sound: a slow ramp with noise, no value far from the next.
std::vector<BYTE> Signal()
{
    std::vector<BYTE> b(Block);
    std::uint32_t r = 12345;
    for (std::size_t i = 0; i < Block; ++i) {
        r = r * 1664525u + 1013904223u;
        // The sum runs from 64 to 63 + 64 + 15 = 142, so the cast to BYTE loses nothing.
        b[i] = static_cast<BYTE>(((i / 97) & 0x3F) + 64 + (r >> 28));
    }
    return b;
}

void BM_memcpy(benchmark::State& state)
{
    std::vector<BYTE> src = Signal(), dst(Block);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), Block);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as read, so the copy can't be dropped as dead.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

void BM_MeasurePeakPercent(benchmark::State& state)
{
    const WAVEFORMATEX w = test_support::Pcm(2, static_cast<WORD>(state.range(0)), 44100);
    std::vector<BYTE> b = Signal();
    for (auto _ : state) {
        // The call changes nothing in the buffer, so without this barrier the compiler could
        // compute the peak once and reuse it in each iteration.
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(MeasurePeakPercent(b.data(), Block, &w));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

void BM_ReversePCMSamples(benchmark::State& state)
{
    const WAVEFORMATEX w = test_support::Pcm(2, static_cast<WORD>(state.range(0)), 44100);
    std::vector<BYTE> b = Signal();
    for (auto _ : state) {
        ReversePCMSamples(b.data(), Block, &w);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

void BM_FillPCMSilence(benchmark::State& state)
{
    const WAVEFORMATEX w = test_support::Pcm(2, static_cast<WORD>(state.range(0)), 44100);
    std::vector<BYTE> b = Signal();
    for (auto _ : state) {
        FillPCMSilence(b.data(), Block, &w);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

void BM_ScalePCMVolume(benchmark::State& state)
{
    const WAVEFORMATEX w = test_support::Pcm(2, static_cast<WORD>(state.range(0)), 44100);
    std::vector<BYTE> b = Signal();
    LONG percent = -50;
    for (auto _ : state) {
        // Halving and doubling in turn keeps the signal where it was.
        ScalePCMVolume(b.data(), Block, &w, percent);
        // Two passes at -50 in a row would halve the signal again, and repeated halving would soon
        // leave nothing but silence to scale.
        percent = percent == -50 ? 100 : -50;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

void BM_MixPCMBuffers(benchmark::State& state)
{
    const WAVEFORMATEX w = test_support::Pcm(2, static_cast<WORD>(state.range(0)), 44100);
    std::vector<BYTE> a = Signal(), b = Signal(), out(Block);
    const TMixBuffer in[] = {{a.data(), Block}, {b.data(), Block}};
    for (auto _ : state) {
        MixPCMBuffers(in, 2, &w, out.data(), Block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Block);
}

// Registered without an Arg, so its name has no suffix; the others become names such as
// BM_FillPCMSilence/8.
BENCHMARK(BM_memcpy);
BENCHMARK(BM_MeasurePeakPercent)->Arg(8)->Arg(16);
BENCHMARK(BM_ReversePCMSamples)->Arg(8)->Arg(16);
BENCHMARK(BM_FillPCMSilence)->Arg(8)->Arg(16);
BENCHMARK(BM_ScalePCMVolume)->Arg(8)->Arg(16);
BENCHMARK(BM_MixPCMBuffers)->Arg(8)->Arg(16);

// Keeps the console table and remembers every run's bytes per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions the library also reports aggregates such as the mean; only real,
            // successful runs count here.
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            const auto it = r.counters.find("bytes_per_second");
            // A repeated run has the same name, so the last one's rate replaces the earlier.
            if (it != r.counters.end())
                Rates[r.benchmark_name()] = it->second.value;
        }
    }
    // Sorted as text, so the ratios print with /16 ahead of /8.
    std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ref = reporter.Rates.find("BM_memcpy");
    // A benchmark filter can leave memcpy out; the check also keeps zero from being a divisor
    // below.
    if (ref == reporter.Rates.end() || ref->second <= 0) {
        std::printf("\nno memcpy reference in this run: no ratios\n");
        return 0;
    }
    std::printf("\nbytes per second as a ratio to memcpy of a 1 MiB block (%.2f GB/s in this run)\n",
                ref->second / 1e9);
    // Skipping three characters drops the BM_ prefix.
    for (const auto& [name, rate] : reporter.Rates)
        if (name != "BM_memcpy")
            std::printf("  %-28s %6.2f\n", name.c_str() + 3, rate / ref->second);
    const auto peak8 = reporter.Rates.find("BM_MeasurePeakPercent/8");
    const auto peak16 = reporter.Rates.find("BM_MeasurePeakPercent/16");
    if (peak8 != reporter.Rates.end() && peak16 != reporter.Rates.end()) {
        // The slower width decides: 0.62 and 0.47 give 0.47, not met. The exit code stays 0 either
        // way.
        const double worst = std::min(peak8->second, peak16->second) / ref->second;
        std::printf("goal MeasurePeakPercent >= 0.50 of memcpy: %s (%.2f)\n", worst >= 0.5 ? "met" : "NOT met", worst);
    }
    return 0;
}
