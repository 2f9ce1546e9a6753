// Recordings cut off the hard way, in a process of their own that records as the program does
// (the redirector on the virtual input, through the wave stream adapter into a file stream):
// killed at random moments, or stopped by a file size limit. Each file is then read by sox,
// ffprobe, libsndfile, Python's wave module and our own reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Classes.h"
#include "tests/support/ToolSupport.h"
#include "tests/wave/storage-recording/RecordingSignal.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace {

using namespace tool_support;
using Bytes = std::vector<std::uint8_t>;

// The child records Stereo16bit22050Hz.
constexpr long kFrameBytes = 4;
constexpr long kBytesPerSecond = 22050 * kFrameBytes;
constexpr long kBlockBytes = 1764;  // the child's 20 ms buffers

class Child {
public:
    // FileSizeLimit > 0: the child's files may grow no further (RLIMIT_FSIZE), and the signal
    // that would end it there is ignored, so that its writes fall short as on a full disk.
    Child(const std::vector<std::string>& Args, rlim_t FileSizeLimit = 0)
    {
        int out[2];
        if (pipe(out) != 0) return;
        FPid = fork();
        if (FPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            if (FileSizeLimit) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{FileSizeLimit, FileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char*> argv{const_cast<char*>(RECORDING_CHILD)};
            for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(RECORDING_CHILD, argv.data());
            _exit(127);
        }
        close(out[1]);
        FOut = fdopen(out[0], "r");
    }
    ~Child()
    {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            Wait();
        }
        if (FOut) fclose(FOut);
    }
    // The child's next line of output; empty at its end.
    std::string Line()
    {
        char buf[256];
        if (!FOut || !fgets(buf, sizeof buf, FOut)) return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void Kill() { kill(FPid, SIGKILL); }
    int Wait()
    {
        int status = 0;
        if (FPid > 0 && waitpid(FPid, &status, 0) == FPid) FPid = -1;
        return status;
    }

private:
    pid_t FPid = -1;
    FILE* FOut = nullptr;
};

struct OwnReading {
    bool Valid = false;
    DWORD DataOffset = 0, DataSize = 0;
    Bytes Payload;
};

OwnReading ReadOwn(const std::string& path)
{
    OwnReading r;
    TFileStream file(path, fmOpenRead);
    TWaveStreamAdapter a(&file);
    r.Valid = a.GetIsValid();
    r.DataOffset = a.GetDataOffset();
    r.DataSize = a.GetDataSize();
    void* data = nullptr;
    if (a.AcquireData(data, false))
        r.Payload.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + r.DataSize);
    a.ReleaseData(data, false);
    return r;
}

// Every reader gives our frame count, and every decoder our samples: the signal from its start.
void ExpectPeersAgree(const std::string& path, const OwnReading& own)
{
    const long frames = static_cast<long>(own.DataSize / kFrameBytes);
    EXPECT_EQ(own.DataSize % kFrameBytes, 0u);
    EXPECT_EQ(own.Payload, recording_test::SignalBytes(0, own.DataSize)) << "our samples";
    for (const PeerReading& peer : ReadWithPeers(path, CHECK_WAVE_SCRIPT)) {
        EXPECT_EQ(peer.Frames, frames) << peer.Reader;
        if (peer.Decodes) {
            EXPECT_TRUE(peer.Samples == own.Payload) << peer.Reader << " samples";
        }
    }
}

TEST(RecordingCutOff, ToolsArePresent)
{
    // CI must run these checks: a missing reader is a failure, not a skip.
    for (const char* tool : {"sox --version", "ffprobe -version", "ffmpeg -version", "sndfile-info --version",
                             "python3 -c 'import wave'"})
        EXPECT_EQ(Shell(std::string(tool) + " >/dev/null").Status, 0) << tool;
}

TEST(RecordingCutOff, KilledAtRandomMomentsTheFileHoldsAllButTheLastSecond)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(300, 2600);
    Folder folder;
    for (int round = 0; round < 10; ++round) {
        const std::string path = folder / ("killed-" + std::to_string(round) + ".wav");
        const int ms = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(ms) + " ms");
        {
            Child child({path});
            ASSERT_EQ(child.Line(), "recording");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            child.Kill();
            const int status = child.Wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        const OwnReading own = ReadOwn(path);
        ASSERT_TRUE(own.Valid);
        // Everything the child got into the file, announced or not.
        const long held = static_cast<long>(std::filesystem::file_size(path)) - static_cast<long>(own.DataOffset);
        ASSERT_GT(held, 0);
        EXPECT_LE(static_cast<long>(own.DataSize), held);
        // A kill may fall between a block and the header update that follows it.
        EXPECT_GT(static_cast<long>(own.DataSize), held - kBytesPerSecond - kBlockBytes)
            << "more than a second of audio lost";
        ExpectPeersAgree(path, own);
    }
}

// A file size limit stops the recording mid-block: the file ends on a whole frame with sizes
// that match it, the failure is reported once, and the monitoring goes on.
class FullFile : public ::testing::TestWithParam<bool> {};

TEST_P(FullFile, KeepsWholeFramesReportsOnceAndMonitoringGoesOn)
{
    const bool throughBoxes = GetParam();
    Folder folder;
    const std::string path = folder / "full.wav";
    // About 0.7 s of audio, and not on a frame or a block.
    const rlim_t limit = 46 + 61234 + 3;
    std::vector<std::string> args{path, "--seconds", "2"};
    if (throughBoxes) args.push_back("--boxes");
    std::string summary;
    {
        Child child(args, limit);
        ASSERT_EQ(child.Line(), "recording");
        summary = child.Line();
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << summary;
    }
    int failures = -1;
    unsigned long playedAfter = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "failures %d played_after %lu", &failures, &playedAfter), 2) << summary;
    EXPECT_EQ(failures, 1);
    EXPECT_GT(playedAfter, static_cast<unsigned long>(kBytesPerSecond / 2)) << "monitoring stopped";

    const Bytes file = ReadFile(path);
    const OwnReading own = ReadOwn(path);
    ASSERT_TRUE(own.Valid);
    EXPECT_LE(file.size(), limit);
    EXPECT_GT(own.DataSize, static_cast<DWORD>(limit - 46 - 2 * kBlockBytes));  // up to the last whole block
    EXPECT_EQ(file.size(), std::size_t{own.DataOffset} + own.DataSize);
    const std::uint32_t riff = file[4] | (file[5] << 8) | (file[6] << 16) | (std::uint32_t(file[7]) << 24);
    EXPECT_EQ(riff + 8, file.size());
    ExpectPeersAgree(path, own);
}

INSTANTIATE_TEST_SUITE_P(Report, FullFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughTheBox" : "ThroughOnError"; });

}  // namespace
