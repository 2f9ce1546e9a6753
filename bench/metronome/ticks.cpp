// Times the metronome's lighting ticks from outside the program: each one opens the click file,
// so every open of it is printed with the time it was seen, in milliseconds of the monotonic
// clock, until the tool is stopped. Watching costs the program nothing, unlike tracing it.
//   metronome_ticks FILE
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int fd = inotify_init();
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_OPEN) < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_OPEN) std::printf("%.3f\n", t.tv_sec * 1e3 + t.tv_nsec / 1e6);
            p += sizeof(inotify_event) + e->len;
        }
    }
}
