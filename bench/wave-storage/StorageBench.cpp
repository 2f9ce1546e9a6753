// WriteBytes of 10 ms blocks into a TFileStream against write(2) of the same blocks to a plain file,
// both measured in the same run. "ratio" is the adapter's throughput over write(2)'s: 1 is parity.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/rtl/Classes.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where both files go; PLIMO_BENCH_DIR picks a disk other than the temporary folder's.
std::string Folder()
{
    const char* dir = std::getenv("PLIMO_BENCH_DIR");
    return dir ? dir : std::filesystem::temp_directory_path().string();
}

void WriteBytesVsWrite(benchmark::State& state)
{
    WAVEFORMATEX w{};
    FillPCMFormat(&w, static_cast<TPCMFormat>(state.range(0)));
    const int blocks = static_cast<int>(state.range(1));
    const DWORD blockSize = DurationToBufferSize(&w, 10);
    std::vector<BYTE> block(blockSize);
    for (DWORD i = 0; i < blockSize; ++i)
        block[i] = static_cast<BYTE>(i * 31 + 7);

    const std::string base = Folder() + "/bench-wave-storage-" + std::to_string(getpid());
    const std::string adapterPath = base + "-adapter.wav", plainPath = base + "-plain.raw";
    TFileStream file(adapterPath, fmCreate);
    TWaveStreamAdapter adapter(&file);
    const int fd = ::open(plainPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot create the reference file");
        return;
    }

    double adapterSeconds = 0, plainSeconds = 0;
    bool adapterFirst = true;
    auto runAdapter = [&] {
        adapter.StartWriting(&w);  // empties the file and writes the 46-byte header: not timed
        const auto t0 = Clock::now();
        for (int i = 0; i < blocks; ++i)
            if (adapter.WriteBytes(block.data(), static_cast<LONG>(blockSize)) != static_cast<LONG>(blockSize))
                state.SkipWithError("WriteBytes failed");
        const auto t1 = Clock::now();
        adapter.FinishWriting();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        adapterSeconds += s;
        return s;
    };
    auto runPlain = [&] {
        // The same starting point: an emptied file with 46 bytes in front.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, block.data(), 46 < blockSize ? 46 : blockSize, 0) < 0 ||
            ::lseek(fd, 46, SEEK_SET) != 46)
            state.SkipWithError("reference file set-up failed");
        const auto t0 = Clock::now();
        for (int i = 0; i < blocks; ++i)
            if (::write(fd, block.data(), blockSize) != static_cast<ssize_t>(blockSize))
                state.SkipWithError("write failed");
        const auto t1 = Clock::now();
        plainSeconds += std::chrono::duration<double>(t1 - t0).count();
    };
    for (auto _ : state) {
        // Alternate which one goes first, so neither always finds the page cache warmed by the other.
        double s;
        if (adapterFirst) {
            s = runAdapter();
            runPlain();
        } else {
            runPlain();
            s = runAdapter();
        }
        adapterFirst = !adapterFirst;
        state.SetIterationTime(s);
    }
    ::close(fd);
    std::filesystem::remove(adapterPath);
    std::filesystem::remove(plainPath);

    const double bytes = double(state.iterations()) * blocks * blockSize;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["block_bytes"] = blockSize;
    state.counters["ratio"] = adapterSeconds > 0 ? plainSeconds / adapterSeconds : 0;
    state.counters["adapter_MiBps"] = adapterSeconds > 0 ? bytes / adapterSeconds / (1 << 20) : 0;
    state.counters["write2_MiBps"] = plainSeconds > 0 ? bytes / plainSeconds / (1 << 20) : 0;
}

// 10 s of recording per iteration: 1000 blocks of 10 ms.
BENCHMARK(WriteBytesVsWrite)
    ->ArgNames({"format", "blocks"})
    ->Args({Mono8Bit8000Hz, 1000})
    ->Args({Stereo16bit44100Hz, 1000})
    ->Args({Stereo16bit48000Hz, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
