// Finds the clicks in a 16-bit PCM wave recording and reports the intervals between them.
//   metronome_onsets FILE.wav [name [ONSETS]]
// Prints one line: name, onset count, mean interval, standard deviation and the largest
// deviation from the mean, in milliseconds. With ONSETS, each onset's time in milliseconds from
// the start of the recording is written there, one a line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [name]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "%s: no RIFF/WAVE file\n", argv[1]);
        return 1;
    }
    unsigned channels = 0, rate = 0, bits = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= f.size();) {
        std::uint32_t size = Le32(&f[at + 4]);
        if (!std::memcmp(&f[at], "fmt ", 4) && at + 24 <= f.size()) {
            channels = Le16(&f[at + 10]);
            rate = Le32(&f[at + 12]);
            bits = Le16(&f[at + 22]);
        } else if (!std::memcmp(&f[at], "data", 4)) {
            data = &f[at + 8];
            // Recorders that stream leave the size open: take what is there.
            dataSize = std::min<std::size_t>(size, f.size() - at - 8);
            if (size == 0 || size == 0xFFFFFFFFu) dataSize = f.size() - at - 8;
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (!data || bits != 16 || channels == 0 || rate == 0) {
        std::fprintf(stderr, "%s: needs 16-bit PCM\n", argv[1]);
        return 1;
    }
    std::size_t frames = dataSize / (2 * channels);
    std::vector<double> x(frames);
    double peak = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        double m = 0;
        for (unsigned c = 0; c < channels; ++c) {
            auto v = static_cast<std::int16_t>(Le16(data + (i * channels + c) * 2));
            m = std::max(m, std::fabs(double(v)));
        }
        x[i] = m;
        peak = std::max(peak, m);
    }
    // An onset is the first sample above a fifth of the loudest one, at least 200 ms after the
    // previous onset; the click dies away well within that.
    // Silence has no clicks, whatever its faint noise does.
    if (peak < 1000) {
        std::printf("%s onsets=0 mean_ms=0 sd_ms=0 maxdev_ms=0 (silent)\n", argc > 2 ? argv[2] : argv[1]);
        return 1;
    }
    const double threshold = peak / 5;
    const std::size_t gap = rate / 5;
    std::vector<double> onsets;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < frames; ++i) {
        if (x[i] >= threshold && (!any || i - last >= gap)) {
            onsets.push_back(1000.0 * double(i) / rate);
            last = i;
            any = true;
        }
    }
    if (argc > 3) {
        if (std::FILE* list = std::fopen(argv[3], "w")) {
            for (double o : onsets) std::fprintf(list, "%.4f\n", o);
            std::fclose(list);
        }
    }
    std::vector<double> iv;
    for (std::size_t i = 1; i < onsets.size(); ++i) iv.push_back(onsets[i] - onsets[i - 1]);
    double mean = 0, var = 0, worst = 0;
    for (double d : iv) mean += d;
    if (!iv.empty()) mean /= double(iv.size());
    for (double d : iv) {
        var += (d - mean) * (d - mean);
        worst = std::max(worst, std::fabs(d - mean));
    }
    double sd = iv.size() > 1 ? std::sqrt(var / double(iv.size() - 1)) : 0;
    std::printf("%s onsets=%zu mean_ms=%.3f sd_ms=%.3f maxdev_ms=%.3f\n", argc > 2 ? argv[2] : argv[1],
                onsets.size(), mean, sd, worst);
    return onsets.size() >= 2 ? 0 : 1;
}
