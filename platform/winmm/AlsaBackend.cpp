// The real devices: ALSA's "default" PCM, one I/O thread per open device.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/winmm/AlsaPcm.h"
#include "platform/winmm/Device.h"

using namespace winmm_detail;

namespace {

unsigned EnvMicroseconds(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<unsigned>(n) : fallback;
}

// Small periods keep the monitoring delay close to the buffer length the caller chose. Capture
// wakes once a period (servers may deliver in smaller pieces); 10 ms matches the shortest
// buffers callers use, playback keeps 5 ms so that its 20 ms queue refills in time.
unsigned PeriodUs(bool input) {
    return input ? EnvMicroseconds("PLIMO_ALSA_CAPTURE_PERIOD_US", 10000) : EnvMicroseconds("PLIMO_ALSA_PERIOD_US", 5000);
}
// Capture latency is the period; the depth of its buffer is slack.
unsigned BufferUs(bool input) { return input ? 200000 : EnvMicroseconds("PLIMO_ALSA_BUFFER_US", 20000); }
constexpr int kDoneSlackMs = 10;               // how late a played block may be reported

class AlsaStream : public Stream {
public:
    AlsaStream(Device& d, snd_pcm_t* pcm, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, bool canPause)
        : d_(d), pcm_(pcm), period_(period), bufferFrames_(buffer), canPause_(canPause),
          wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        scratch_.resize(bufferFrames_ * d.format.nBlockAlign);
        thread_ = std::thread([this] { Run(); });
    }
    ~AlsaStream() override {
        if (thread_.joinable()) Shutdown();
        if (stalled_) {
            // A server that stopped answering holds every call into the stream, the close too:
            // it ends without us, when the server comes back.
            std::thread([pcm = pcm_] { snd_pcm_close(pcm); }).detach();
        } else if (pcm_) {
            snd_pcm_close(pcm_);
        }
        if (wake_ >= 0) close(wake_);
    }

    MMRESULT Start() override {
        if (stalled_) return MMSYSERR_ERROR;
        if (d_.input) {
            int err = snd_pcm_prepare(pcm_);
            if (err >= 0) err = snd_pcm_start(pcm_);
            if (err < 0) return FromAlsa(err);
        } else if (snd_pcm_state(pcm_) == SND_PCM_STATE_PAUSED) {
            const int err = snd_pcm_pause(pcm_, 0);
            if (err < 0) return FromAlsa(err);
        }
        running_ = true;
        Wake();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Stop() override {
        running_ = false;
        if (stalled_) return MMSYSERR_NOERROR;
        if (d_.input) {
            Read();  // what the device holds up to now belongs to the buffer being filled
            snd_pcm_drop(pcm_);
        } else if (canPause_ && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
            snd_pcm_pause(pcm_, 1);
        }
        // Without pause support the device plays out what it holds; nothing new goes in.
        return MMSYSERR_NOERROR;
    }
    MMRESULT Flush() override {
        if (stalled_) return MMSYSERR_NOERROR;
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        written_ = 0;
        heardBytes_ = 0;
        if (d_.input) running_ = false;
        return MMSYSERR_NOERROR;
    }
    void Wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
    bool SoftVolume() const override { return true; }
    void Shutdown() override {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        const int nfds = snd_pcm_poll_descriptors_count(pcm_);
        std::vector<pollfd> fds(std::max(nfds, 0) + 1);
        snd_pcm_poll_descriptors(pcm_, fds.data(), nfds);
        fds[nfds] = {wake_, POLLIN, 0};
        const int periodMs = std::max(1, static_cast<int>(period_ * 1000 / d_.format.nSamplesPerSec));
        auto lastProgress = std::chrono::steady_clock::now();
        bool spurious = false;  // the stream's descriptors were ready with nothing behind them
        while (!stop_) {
            bool usePcm;
            int timeout = 100;
            {
                std::lock_guard<std::recursive_mutex> g(d_.lock);
                usePcm = running_ && !d_.Failed() && (d_.input || d_.HasUnwritten());
                if (usePcm && spurious) {
                    // Until the server delivers, a stream just started reports itself ready
                    // again at once: look again in a millisecond instead of spinning.
                    usePcm = false;
                    timeout = 1;
                } else if (usePcm) {
                    // The stream's descriptors wake us once a period; the timeout only guards
                    // against a stream that stopped moving, and must not double the wake-ups.
                    timeout = 4 * periodMs;
                } else if (!d_.input && d_.HasPending()) {
                    // Only blocks to report: sleep until the first one is heard, and a little
                    // longer, so that in a steady stream the next write's wake-up does it.
                    const std::uint64_t end = d_.FirstInFlightEnd();
                    const std::uint64_t left = end > heardBytes_ ? end - heardBytes_ : 0;
                    timeout = static_cast<int>(std::clamp<std::uint64_t>(
                        left * 1000 / d_.format.nAvgBytesPerSec + 1 + kDoneSlackMs, 1, 100));
                }
            }
            for (int i = 0; i <= nfds; ++i) fds[i].revents = 0;
            const int r = poll(usePcm ? fds.data() : fds.data() + nfds, usePcm ? nfds + 1 : 1, timeout);
            if (fds[nfds].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] ssize_t n = read(wake_, &v, sizeof v);
            }
            if (stop_) break;
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            spurious = false;
            if (d_.Failed() || d_.closing) continue;
            if (usePcm && r > 0) {
                // Lets plugins (pulse among them) settle their wake-up descriptors; without it
                // they stay readable and the loop spins.
                unsigned short revents = 0;
                snd_pcm_poll_descriptors_revents(pcm_, fds.data(), nfds, &revents);
                spurious = revents == 0 && !(fds[nfds].revents & POLLIN);
                if (revents & (POLLERR | POLLNVAL)) {
                    const snd_pcm_state_t st = snd_pcm_state(pcm_);
                    if (st == SND_PCM_STATE_DISCONNECTED)
                        Recover(-ENODEV, false);
                    else if (st == SND_PCM_STATE_SUSPENDED)
                        Recover(-ESTRPIPE, true);
                }
            }
            const bool progressed = d_.input ? (running_ && Read()) : Write();
            const auto now = std::chrono::steady_clock::now();
            const bool waiting = running_ && (d_.input || d_.HasPending());
            if (progressed || !waiting)
                lastProgress = now;
            else if (now - lastProgress > std::chrono::seconds(3)) {
                stalled_ = true;
                d_.Fail();  // the device stopped moving: end in an error, not a hang
            }
        }
    }

    // Handles an error of the stream; false when the device is gone.
    bool Recover(int err, bool counts) {
        if (err == -EAGAIN) return true;
        if (snd_pcm_recover(pcm_, err, 1) < 0) {
            d_.Fail();
            return false;
        }
        if (counts) ++d_.stats.xruns;
        if (d_.input && running_) snd_pcm_start(pcm_);
        return true;
    }

    // Capture: everything the device has, into the device's ring. True when data came.
    bool Read() {
        bool got = false;
        // Non-blocking: a read takes what is there, up to the scratch size. Recoveries are
        // bounded so that a stream failing over and over cannot hold the lock for ever.
        for (int recoveries = 0; recoveries < 3;) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, scratch_.data(), bufferFrames_);
            if (n == -EAGAIN || n == 0) return got;
            if (n < 0) {
                ++recoveries;
                if (!Recover(static_cast<int>(n), true)) return got;
                continue;
            }
            d_.Push(scratch_.data(), static_cast<std::size_t>(n) * d_.format.nBlockAlign);
            got = true;
            if (static_cast<snd_pcm_uframes_t>(n) < bufferFrames_) return got;  // took all there was
        }
        return got;
    }

    // Playback: fills the free space from the queue, then reports what has been heard.
    bool Write() {
        bool moved = false;
        const std::size_t align = d_.format.nBlockAlign;
        if (running_ && d_.HasUnwritten()) {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                if (!Recover(static_cast<int>(avail), d_.HasUnwritten())) return false;
                avail = snd_pcm_avail_update(pcm_);
            }
            if (avail > 0) {
                const std::size_t bytes = d_.Pull(scratch_.data(), std::min<std::size_t>(avail, bufferFrames_) * align);
                const std::size_t frames = bytes / align;
                std::size_t off = 0;
                for (int recoveries = 0, waits = 0; off < frames && recoveries < 3;) {
                    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, scratch_.data() + off * align, frames - off);
                    if (n == -EAGAIN) {
                        if (++waits > 300) {  // three seconds without room: the device is gone
                            stalled_ = true;
                            d_.Fail();
                            return false;
                        }
                        snd_pcm_wait(pcm_, 10);
                        continue;
                    }
                    if (n < 0) {
                        ++recoveries;
                        if (!Recover(static_cast<int>(n), true)) return false;
                        continue;
                    }
                    off += static_cast<std::size_t>(n);
                }
                written_ += off;
                moved = off > 0;
            }
            // A tail shorter than the start threshold would never start by itself.
            if (!d_.HasUnwritten() && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && written_ > 0)
                snd_pcm_start(pcm_);
        }
        // Asking for the delay costs the server a round trip: ask only when the oldest block
        // should have been heard by now, or now and then.
        const std::uint64_t end = d_.FirstInFlightEnd();
        if (end == UINT64_MAX) return moved;
        const auto now = std::chrono::steady_clock::now();
        const double since = std::chrono::duration<double>(now - lastQuery_).count();
        const std::uint64_t predicted =
            heardBytes_ + (running_ ? static_cast<std::uint64_t>(since * d_.format.nAvgBytesPerSec) : 0);
        if (predicted < end && since < 0.05) return moved;
        lastQuery_ = now;
        std::uint64_t heard = written_;
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        if (st == SND_PCM_STATE_XRUN) {
            // Ran dry: everything written has been played. Ready it for the next block.
            snd_pcm_prepare(pcm_);
        } else if (st == SND_PCM_STATE_DISCONNECTED) {
            d_.Fail();
            return false;
        } else {
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(pcm_, &delay) >= 0 && delay > 0)
                heard = written_ > static_cast<std::uint64_t>(delay) ? written_ - delay : 0;
        }
        const std::uint64_t before = heardBytes_;
        heardBytes_ = heard * align;
        d_.Played(heardBytes_);
        return moved || heardBytes_ != before;
    }

    Device& d_;
    snd_pcm_t* pcm_;
    const snd_pcm_uframes_t period_, bufferFrames_;
    const bool canPause_;
    const int wake_;
    std::vector<BYTE> scratch_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};  // the server stopped answering: no more calls into the stream
    bool running_ = false;  // with the device lock held
    std::uint64_t written_ = 0, heardBytes_ = 0;  // frames / bytes since open or flush
    std::chrono::steady_clock::time_point lastQuery_{};
};

class AlsaBackend : public Backend {
public:
    UINT NumDevs(bool input) override { return AlsaPcmPresent(input) ? 1 : 0; }
    void Caps(bool input, WAVEOUTCAPSA& caps) override {
        caps = {};
        std::strcpy(caps.szPname, input ? "ALSA default capture" : "ALSA default playback");
        caps.dwFormats = 0x0FFF;  // "default" converts whatever it is given
        caps.wChannels = 2;
        caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE;
    }
    MMRESULT Query(bool input, const WAVEFORMATEX& f) override {
        snd_pcm_t* pcm;
        AlsaPcmLayout layout;
        const MMRESULT r = OpenAlsaPcm(input, f, PeriodUs(input), BufferUs(input), pcm, layout);
        if (pcm) snd_pcm_close(pcm);
        return r;
    }
    MMRESULT Open(Device& d, std::unique_ptr<Stream>& stream) override {
        snd_pcm_t* pcm;
        AlsaPcmLayout layout;
        const MMRESULT r = OpenAlsaPcm(d.input, d.format, PeriodUs(d.input), BufferUs(d.input), pcm, layout);
        if (r != MMSYSERR_NOERROR) return r;
        std::lock_guard<std::recursive_mutex> g(d.lock);
        auto s = std::make_unique<AlsaStream>(d, pcm, layout.period, layout.buffer, layout.canPause);
        if (!d.input) s->Start();  // playback runs unless paused
        stream = std::move(s);
        return MMSYSERR_NOERROR;
    }
    std::optional<bool> PlaySound(const WAVEFORMATEX& f, const BYTE* data, DWORD size) override {
        return AlsaPlaySound(f, data, size);
    }
    void ReadySound(const WAVEFORMATEX& f) override { AlsaReadySound(f); }
    void CloseSoundLine() override { AlsaCloseSoundLine(); }
    void SetSoundPeriod(DWORD periodUs) override { AlsaSetSoundPeriod(periodUs); }
};

}  // namespace

namespace winmm_detail {

Backend& AlsaBackendInstance() {
    static AlsaBackend b;
    return b;
}

}  // namespace winmm_detail
