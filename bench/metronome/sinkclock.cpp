// How fast a sink's clock runs against the system's: reads a raw recording of its monitor from
// standard input as it comes, notes the monotonic time each piece arrives at, and at the end of
// the input fits a line through (frames received, time) and prints the sink's rate in parts per
// million off the system's. A recording that comes in pieces late by the scheduler's whims still
// gives the rate to a fraction of a ppm over minutes, as the fit spans them all.
//   metronome_sinkclock FRAME_BYTES RATE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FRAME_BYTES RATE\n", argv[0]);
        return 2;
    }
    const double frameBytes = std::atof(argv[1]), rate = std::atof(argv[2]);
    if (frameBytes <= 0 || rate <= 0) return 2;
    static char buf[1 << 16];
    double bytes = 0, t0 = -1;
    // Running means and co-moments of x (sink seconds) and y (system seconds), from the second
    // second on: the first pieces hold what the server had buffered before the start.
    double n = 0, mx = 0, my = 0, cxx = 0, cxy = 0;
    for (;;) {
        const ssize_t got = read(0, buf, sizeof buf);
        if (got <= 0) break;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const double t = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        if (t0 < 0) t0 = t;
        bytes += double(got);
        const double x = bytes / frameBytes / rate, y = t - t0;
        if (y < 1) continue;
        n += 1;
        const double dx = x - mx;
        mx += dx / n;
        my += (y - my) / n;
        cxx += dx * (x - mx);
        cxy += dx * (y - my);
    }
    if (n < 2 || cxx <= 0) {
        std::printf("sink_ppm=nan points=%.0f\n", n);
        return 1;
    }
    // y = a + b x: b system seconds a sink second.
    const double b = cxy / cxx;
    std::printf("sink_ppm=%+.2f points=%.0f seconds=%.1f\n", (1 / b - 1) * 1e6, n, bytes / frameBytes / rate);
    return 0;
}
