// A sink's clock against the system's, from a raw recording of its monitor that comes in pieces.
//   metronome_sinkclock FRAME_BYTES RATE PIECES [RAW]
//     reads the recording from standard input as it comes (copying it to RAW), notes the monotonic
//     time each piece arrives at (PIECES: "frames milliseconds", one a line), and at the end
//     prints the sink's rate in parts per million off the system's, from a line through them all.
//   metronome_sinkclock map PIECES RATE < ONSETS
//     gives each onset (milliseconds of the recording, one a line) in milliseconds of the
//     monotonic clock: from a line through the pieces of the 30 s around it, so a sink whose rate
//     wanders is followed. The pieces come late by the scheduler's whims and by their own length;
//     over a thousand of them that lateness is a constant and a fraction of a millisecond. The
//     first and last 2 s of pieces are left out: what the server held at the start comes at
//     once, and the end comes as the recorder stops.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct Fit {
    double n = 0, mx = 0, my = 0, cxx = 0, cxy = 0;
    void Add(double x, double y) {
        n += 1;
        const double dx = x - mx;
        mx += dx / n;
        my += (y - my) / n;
        cxx += dx * (x - mx);
        cxy += dx * (y - my);
    }
    double Slope() const { return cxy / cxx; }
    double At(double x) const { return my + Slope() * (x - mx); }
};

int Map(const char* pieces, double rate) {
    std::vector<double> frames, ms;
    if (std::FILE* f = std::fopen(pieces, "r")) {
        double a, b;
        while (std::fscanf(f, "%lf %lf", &a, &b) == 2) {
            frames.push_back(a);
            ms.push_back(b);
        }
        std::fclose(f);
    }
    std::size_t first = 0, end = ms.size();
    while (first < end && ms[first] < ms.front() + 2000) ++first;
    while (end > first && ms[end - 1] > ms.back() - 2000) --end;
    if (end - first < 2) return 1;
    const double half = 15 * rate;
    double onset;
    while (std::scanf("%lf", &onset) == 1) {
        const double x = onset * rate / 1000;
        // The window kept within the pieces that count, its width whole where they allow.
        const double from = std::max(frames[first], std::min(x - half, frames[end - 1] - 2 * half));
        Fit fit;
        for (std::size_t i = first; i < end; ++i)
            if (frames[i] >= from && frames[i] <= from + 2 * half) fit.Add(frames[i], ms[i]);
        if (fit.n < 2 || fit.cxx <= 0) return 1;
        std::printf("%.4f\n", fit.At(x));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "map") == 0) return Map(argv[2], std::atof(argv[3]));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FRAME_BYTES RATE PIECES [RAW] | map PIECES RATE\n", argv[0]);
        return 2;
    }
    const double frameBytes = std::atof(argv[1]), rate = std::atof(argv[2]);
    std::FILE* pieces = std::fopen(argv[3], "w");
    std::FILE* raw = argc > 4 ? std::fopen(argv[4], "wb") : nullptr;
    if (frameBytes <= 0 || rate <= 0 || !pieces || (argc > 4 && !raw)) return 2;
    static char buf[1 << 16];
    double bytes = 0, t0 = -1;
    Fit fit;  // sink seconds against system seconds, from the second second on: the first pieces
              // hold what the server had buffered before the start
    for (;;) {
        const ssize_t got = read(0, buf, sizeof buf);
        if (got <= 0) break;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const double t = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        if (raw) std::fwrite(buf, 1, std::size_t(got), raw);
        if (t0 < 0) t0 = t;
        bytes += double(got);
        const double x = bytes / frameBytes / rate;
        std::fprintf(pieces, "%.0f %.4f\n", bytes / frameBytes, t * 1000);
        if (t - t0 >= 1) fit.Add(x, t - t0);
    }
    if (raw) std::fclose(raw);
    std::fclose(pieces);
    if (fit.n < 2 || fit.cxx <= 0) {
        std::printf("sink_ppm=nan points=%.0f\n", fit.n);
        return 1;
    }
    std::printf("sink_ppm=%+.2f points=%.0f seconds=%.1f\n", (1 / fit.Slope() - 1) * 1e6, fit.n, bytes / frameBytes / rate);
    return 0;
}
