// Running the other readers of wave files (sox, ffmpeg, libsndfile, Python) from a test, in a
// folder of its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tool_support {

struct ShellResult {
    int Status;
    std::string Out;
};

inline ShellResult Shell(const std::string& command)
{
    ShellResult r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.Out.append(buf.data(), n);
    const int status = pclose(p);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!r.Out.empty() && (r.Out.back() == '\n' || r.Out.back() == '\r'))
        r.Out.pop_back();
    return r;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class Folder {
public:
    Folder()
    {
        char tmpl[] = "/tmp/wave-interop-XXXXXX";
        FPath = mkdtemp(tmpl);
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// What a peer reader makes of a file: its frame count and, where it decodes, the bytes of those
// frames as 16-bit little-endian PCM (the raw payload for the 16-bit files these tests write).
struct PeerReading {
    std::string Reader;
    long Frames = -1;
    std::vector<std::uint8_t> Samples;
    bool Decodes = false;
};

inline long NumberAfter(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

// sox, ffprobe (with ffmpeg decoding), libsndfile's sndfile-info and Python's wave module.
// Python needs the script beside this header (check_wave.py), which a test that links
// plimo_test_support is given as CHECK_WAVE_SCRIPT.
inline std::vector<PeerReading> ReadWithPeers(const std::string& path, const std::string& checkWaveScript)
{
    std::vector<PeerReading> out;
    const std::string raw = path + ".raw";
    // A reader that counts the frames with one command and decodes them with another.
    auto countAndDecode = [&](const char* name, const std::string& count, const std::string& decode) {
        PeerReading r;
        r.Reader = name;
        const ShellResult n = Shell(count);
        if (n.Status == 0)
            r.Frames = std::strtol(n.Out.c_str(), nullptr, 10);
        if (Shell(decode).Status == 0) {
            r.Samples = ReadFile(raw);
            r.Decodes = true;
        }
        out.push_back(r);
    };
    countAndDecode("sox", "soxi -s " + Quote(path), "sox -V1 " + Quote(path) + " -t raw -e signed -b 16 " + Quote(raw));
    countAndDecode("ffprobe",
                   "ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + Quote(path),
                   "ffmpeg -v error -y -i " + Quote(path) + " -f s16le -c:a pcm_s16le " + Quote(raw));
    {
        PeerReading r;
        r.Reader = "sndfile-info";
        const ShellResult n = Shell("sndfile-info " + Quote(path));
        if (n.Status == 0)
            r.Frames = NumberAfter(n.Out, "Frames      :");
        out.push_back(r);
    }
    {
        PeerReading r;
        r.Reader = "python wave";
        const ShellResult n = Shell("python3 " + Quote(checkWaveScript) + " " + Quote(path) + " " + Quote(raw));
        // "channels width rate frames comptype"
        if (n.Status == 0) {
            long channels, width, rate;
            if (std::sscanf(n.Out.c_str(), "%ld %ld %ld %ld", &channels, &width, &rate, &r.Frames) != 4)
                r.Frames = -1;
            r.Samples = ReadFile(raw);
            r.Decodes = true;
        }
        out.push_back(r);
    }
    std::error_code ec;
    std::filesystem::remove(raw, ec);
    return out;
}

}  // namespace tool_support
