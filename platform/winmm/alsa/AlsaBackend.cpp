// The real devices: ALSA's "default" PCM, one I/O thread per open device. Only that thread
// calls into the PCM, and never with the device's lock held: the calls that wait on the
// server (start, drop, prepare, pause, the delay) hold up no caller and no notification.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winmm/Backend.h"
#include "platform/winmm/Device.h"
#include "platform/winmm/alsa/AlsaPcm.h"
#include "platform/winmm/alsa/AlsaSoundLine.h"

using namespace winmm_detail;

namespace {

using Clock = std::chrono::steady_clock;

unsigned EnvMicroseconds(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<unsigned>(n) : fallback;
}

// What the PCM is opened with, before the caller's blocks are known.
unsigned OpenPeriodUs(bool input) {
    return input ? EnvMicroseconds("PLIMO_ALSA_CAPTURE_PERIOD_US", 10000) : EnvMicroseconds("PLIMO_ALSA_PERIOD_US", 10000);
}
unsigned OpenBufferUs(bool input) { return input ? 200000 : EnvMicroseconds("PLIMO_ALSA_BUFFER_US", 100000); }

// What a block may come late without a gap, whatever its length: the caller's and the
// server's scheduling, not the block, make it late.
constexpr unsigned kMarginUs = 12500;

// The layout the caller's blocks ask for.
struct Plan {
    unsigned periodUs = 0, bufferUs = 0, marginUs = 0;
};

// Playback: periods a quarter of the longest block (short ones only for short blocks), a
// margin of silence ahead of the first block so that the next one may come a little late, and
// room for everything queued plus that margin. Capture: periods that divide the blocks, so
// that a block is complete when a period arrives, and slack for a late reader after them.
Plan PlanFor(bool input, std::uint64_t longestUs, std::uint64_t totalUs) {
    Plan p;
    if (input) {
        // Longer capture periods make PipeWire break 8-bit streams up; 10 ms costs little.
        const std::uint64_t parts = std::max<std::uint64_t>(1, (longestUs + 9999) / 10000);
        p.periodUs = static_cast<unsigned>(std::clamp<std::uint64_t>(longestUs / parts, 5000, 10000));
        p.bufferUs = static_cast<unsigned>(std::clamp<std::uint64_t>(4 * totalUs, 200000, 2000000));
    } else {
        p.periodUs = static_cast<unsigned>(std::clamp<std::uint64_t>(longestUs / 4, 5000, 50000));
        p.marginUs = EnvMicroseconds("PLIMO_ALSA_MARGIN_US", kMarginUs);
        p.bufferUs = static_cast<unsigned>(
            std::clamp<std::uint64_t>(totalUs + p.marginUs + 2 * p.periodUs, 4 * p.periodUs, 2000000));
    }
    return p;
}

constexpr int kDoneSlackMs = 10;  // how late a played block may be reported
// A stream that has nothing more to play is done this long after its last sample was due,
// whether or not the server says so (some never report the last few frames as played).
constexpr auto kDrainSlack = std::chrono::milliseconds(30);
constexpr auto kNoProgress = std::chrono::seconds(3);

class AlsaStream : public Stream {
public:
    AlsaStream(Device& d, snd_pcm_t* pcm, const AlsaPcmLayout& layout)
        : d_(d), pcm_(pcm), layout_(layout), align_(d.format.nBlockAlign), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        scratch_.resize(layout_.buffer * align_);
        thread_ = std::thread([this] { Run(); });
    }
    ~AlsaStream() override {
        if (thread_.joinable()) Shutdown();
        if (pcm_) snd_pcm_close(pcm_);  // may wait on the server: the device layer runs this aside
        if (wake_ >= 0) close(wake_);
    }

    // Requests, with the device's lock held; the I/O thread carries them out.
    MMRESULT Start() override {
        want_ = true;
        Wake();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Stop() override {
        want_ = false;
        Wake();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Flush() override {
        if (d_.input) want_ = false;
        ++flushAsked_;
        Wake();
        return MMSYSERR_NOERROR;
    }
    void Wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
    bool SoftVolume() const override { return true; }
    MMRESULT Settle(Clock::time_point deadline) override {
        const std::uint64_t asked = flushAsked_.load();
        std::unique_lock<std::mutex> l(ackLock_);
        return ack_.wait_until(l, deadline, [&] { return flushDone_ >= asked; }) ? MMSYSERR_NOERROR
                                                                                 : MMSYSERR_NODRIVER;
    }
    void Shutdown() override {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
    // What the device side asked for, taken under its lock.
    struct Asked {
        std::uint64_t flush = 0;
        bool run = false, unwritten = false, pending = false, dead = false;
        std::uint64_t firstEnd = UINT64_MAX;
        std::size_t total = 0, longest = 0;
    };
    Asked Take() {
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        Asked a;
        a.flush = flushAsked_.load();
        a.run = want_;
        a.dead = d_.Failed() || d_.closing;
        a.unwritten = !d_.input && d_.HasUnwritten();
        a.pending = d_.HasPending();
        a.firstEnd = d_.input ? UINT64_MAX : d_.FirstInFlightEnd();
        d_.QueueShape(a.total, a.longest);
        return a;
    }
    std::uint64_t Us(std::size_t bytes) const { return bytes * 1000000ull / d_.format.nAvgBytesPerSec; }
    snd_pcm_uframes_t Frames(unsigned us) const {
        return static_cast<snd_pcm_uframes_t>(static_cast<std::uint64_t>(us) * d_.format.nSamplesPerSec / 1000000);
    }
    int PeriodMs() const { return std::max(1, static_cast<int>(layout_.period * 1000 / d_.format.nSamplesPerSec)); }

    void Fail() {
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        d_.Fail();
    }

    // Sets the PCM up for the blocks queued now, where they ask for a layout far from the one
    // it has. The PCM holds nothing here.
    bool Fit(const Asked& a) {
        const Plan p = PlanFor(d_.input, Us(a.longest), Us(a.total));
        margin_ = Frames(p.marginUs);
        const double period = static_cast<double>(Frames(p.periodUs));
        const bool far = period > 1.5 * layout_.period || 1.5 * period < layout_.period ||
                         Frames(p.bufferUs) > layout_.buffer;
        if (!far) return true;
        AlsaPcmLayout l;
        if (ConfigureAlsaPcm(pcm_, d_.input, d_.format, p.periodUs, p.bufferUs, margin_, l) != MMSYSERR_NOERROR) {
            // The old layout is gone with the failed attempt: set it up as it was opened.
            if (ConfigureAlsaPcm(pcm_, d_.input, d_.format, OpenPeriodUs(d_.input), OpenBufferUs(d_.input), margin_,
                                 l) != MMSYSERR_NOERROR)
                return false;
        }
        layout_ = l;
        if (scratch_.size() < layout_.buffer * align_) scratch_.resize(layout_.buffer * align_);
        return true;
    }

    void Run() {
        const int nfds = snd_pcm_poll_descriptors_count(pcm_);
        std::vector<pollfd> fds(std::max(nfds, 0) + 1);
        snd_pcm_poll_descriptors(pcm_, fds.data(), nfds);
        fds[nfds] = {wake_, POLLIN, 0};
        auto lastProgress = Clock::now();
        bool spurious = false;  // the stream's descriptors were ready with nothing behind them
        while (!stop_) {
            const Asked a = Take();
            if (a.flush != flushSeen_) {
                Drop();
                flushSeen_ = a.flush;
                std::lock_guard<std::mutex> g(ackLock_);
                flushDone_ = a.flush;
                ack_.notify_all();
                continue;
            }
            bool usePcm = false;
            int timeout = 100;
            if (!a.dead) {
                if (!Follow(a)) {
                    Fail();
                    continue;
                }
                usePcm = d_.input ? running_ : running_ && (a.unwritten || staged_ < stage_.size());
                if (usePcm && prepare_) {
                    usePcm = false;
                    timeout = 0;
                } else if (usePcm && spurious) {
                    // Until the server delivers, a stream just started reports itself ready
                    // again at once: look again in a millisecond instead of spinning.
                    usePcm = false;
                    timeout = 1;
                } else if (usePcm) {
                    // The stream's descriptors wake us once a period; the timeout only guards
                    // against a stream that stopped moving, and must not double the wake-ups.
                    timeout = 4 * PeriodMs();
                } else if (!d_.input && a.pending) {
                    // Only blocks to report: sleep until the first one is heard, and a little
                    // longer, so that in a steady stream the next write's wake-up does it.
                    const std::uint64_t end = a.firstEnd, heard = DeviceBytes(heard_);
                    const std::uint64_t left = end > heard ? end - heard : 0;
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
            spurious = false;
            if (a.dead) continue;
            if (usePcm && r > 0) {
                // Lets plugins (pulse among them) settle their wake-up descriptors; without it
                // they stay readable and the loop spins.
                unsigned short revents = 0;
                snd_pcm_poll_descriptors_revents(pcm_, fds.data(), nfds, &revents);
                spurious = revents == 0 && !(fds[nfds].revents & POLLIN);
                if (revents & (POLLERR | POLLNVAL)) {
                    const snd_pcm_state_t st = snd_pcm_state(pcm_);
                    if (st == SND_PCM_STATE_DISCONNECTED) {
                        Fail();
                        continue;
                    }
                    if (st == SND_PCM_STATE_SUSPENDED && !Recover(-ESTRPIPE)) continue;
                }
            }
            const bool progressed = d_.input ? (running_ && Read(a)) : Write(a);
            const auto now = Clock::now();
            const bool waiting = running_ && a.run && (d_.input || a.pending);
            if (progressed || !waiting)
                lastProgress = now;
            else if (now - lastProgress > kNoProgress) {
                ReportDeviceError("the sound server stopped taking or giving samples");
                Fail();  // the device stopped moving: end in an error, not a hang
            }
        }
    }

    // Brings the PCM to the state asked for: capture running or stopped, playback held or not.
    bool Follow(const Asked& a) {
        if (d_.input) {
            if (a.run && !running_) {
                if (!Fit(a)) return false;
                int err = snd_pcm_prepare(pcm_);
                if (err >= 0) err = snd_pcm_start(pcm_);
                if (err < 0) return false;
                running_ = true;
            } else if (!a.run && running_) {
                snd_pcm_drop(pcm_);
                running_ = false;
            }
            return true;
        }
        if (!a.run && running_) {
            if (layout_.canPause && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm_, 1) >= 0)
                paused_ = true;
            // Without pause support the device plays out what it holds; nothing new goes in.
            running_ = false;
        } else if (a.run && !running_) {
            if (paused_ && snd_pcm_pause(pcm_, 0) < 0) return false;
            paused_ = false;
            running_ = true;
            heardAt_ = Clock::now();
        }
        return true;
    }

    // The reset: what the PCM holds goes, and it is ready for what comes next.
    void Drop() {
        snd_pcm_drop(pcm_);
        if (!d_.input) snd_pcm_prepare(pcm_);
        if (d_.input) running_ = false;
        paused_ = false;
        written_ = heard_ = 0;
        gaps_.clear();
        silenceHeard_ = 0;
        stage_.clear();
        staged_ = 0;
        prepare_ = false;
        dry_ = false;
    }

    // Handles an error of the stream; false when the device is gone.
    bool Recover(int err) {
        if (err == -EAGAIN) return true;
        if (snd_pcm_recover(pcm_, err, 1) < 0) {
            Fail();
            return false;
        }
        {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            ++d_.stats.xruns;
        }
        if (d_.input && running_) snd_pcm_start(pcm_);
        return true;
    }

    // Capture: everything the device has, into the device's ring. True when data came.
    bool Read(const Asked& a) {
        bool got = false;
        // Non-blocking: a read takes what is there, up to the scratch size. Recoveries are
        // bounded so that a stream failing over and over cannot keep the thread here.
        for (int recoveries = 0; recoveries < 3;) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, scratch_.data(), layout_.buffer);
            if (n == -EAGAIN || n == 0) return got;
            if (n < 0) {
                ++recoveries;
                if (!Recover(static_cast<int>(n))) return got;
                continue;
            }
            {
                std::lock_guard<std::recursive_mutex> g(d_.lock);
                // Samples read after a stop or a reset was asked for belong to no buffer.
                if (!want_ || flushAsked_ != a.flush || d_.closing || d_.Failed()) return got;
                d_.Push(scratch_.data(), static_cast<std::size_t>(n) * align_);
            }
            got = true;
            if (static_cast<snd_pcm_uframes_t>(n) < layout_.buffer) return got;  // took all there was
        }
        return got;
    }

    // Playback positions: the PCM's frames include the silence put ahead of blocks.
    std::uint64_t DeviceBytes(std::uint64_t pcmFrames) const {
        std::uint64_t silence = silenceHeard_;
        for (const auto& g : gaps_)
            if (pcmFrames > g.first) silence += std::min(pcmFrames - g.first, g.second);
        return (pcmFrames - std::min(pcmFrames, silence)) * align_;
    }

    // Takes up to `room` frames of the queued blocks to write, led by the margin when the
    // stream starts or ran dry, so that the next block finds it still playing.
    void Stage(snd_pcm_uframes_t room, std::uint64_t flush) {
        stage_.clear();
        staged_ = 0;
        snd_pcm_uframes_t lead = 0;
        if ((written_ == 0 || dry_) && margin_ > 0) lead = std::min<snd_pcm_uframes_t>(margin_, room / 2);
        stage_.resize((room - lead) * align_);
        std::size_t bytes;
        {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            if (flushAsked_ != flush || d_.closing || d_.Failed()) {
                stage_.clear();
                return;
            }
            bytes = d_.Pull(stage_.data(), stage_.size());
        }
        stage_.resize(bytes);
        if (bytes == 0) return;
        if (lead > 0) {
            const BYTE quiet = d_.format.wBitsPerSample == 8 ? 0x80 : 0;
            stage_.insert(stage_.begin(), lead * align_, quiet);
            gaps_.push_back({written_, lead});
        }
    }

    // Playback: fills the free space from the queue, then reports what has been heard.
    bool Write(const Asked& a) {
        bool moved = false;
        const auto now = Clock::now();
        if (running_ && (a.unwritten || staged_ < stage_.size())) {
            if (prepare_) {
                // Ran dry and stopped: ready it again, fitted to the blocks now queued.
                prepare_ = false;
                if (snd_pcm_prepare(pcm_) < 0 || !Fit(a)) {
                    Fail();
                    return false;
                }
            } else if (written_ == 0 && !Fit(a)) {
                Fail();
                return false;
            }
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail == -EPIPE) return RanDry(a, true);
            if (avail < 0) {
                if (!Recover(static_cast<int>(avail))) return false;
                avail = snd_pcm_avail_update(pcm_);
            }
            if (avail > 0 && staged_ >= stage_.size())
                Stage(std::min<snd_pcm_uframes_t>(avail, layout_.buffer), a.flush);
            if (avail > 0 && staged_ < stage_.size()) {
                const snd_pcm_uframes_t frames =
                    std::min<snd_pcm_uframes_t>(avail, (stage_.size() - staged_) / align_);
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, stage_.data() + staged_, frames);
                if (n == -EPIPE) return RanDry(a, true);
                if (n < 0 && n != -EAGAIN && !Recover(static_cast<int>(n))) return false;
                if (n > 0) {
                    staged_ += static_cast<std::size_t>(n) * align_;
                    written_ += static_cast<std::uint64_t>(n);
                    dry_ = false;
                    moved = true;
                }
            }
            // A tail shorter than the start threshold would never start by itself.
            if (staged_ >= stage_.size() && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && written_ > 0) {
                const Asked after = Take();
                if (!after.unwritten) snd_pcm_start(pcm_);
            }
        }
        // Asking for the delay costs the server a round trip: ask only when the oldest block
        // should have been heard by now, or now and then.
        if (a.firstEnd == UINT64_MAX) return moved;
        // Paused, the device plays nothing: the delay that the pulse plugin reports then, from
        // libpulse's estimate, can count as played what a rewinding sink handed back.
        if (paused_) return moved;
        const double since = std::chrono::duration<double>(now - lastQuery_).count();
        const std::uint64_t predicted =
            DeviceBytes(heard_) + (running_ ? static_cast<std::uint64_t>(since * d_.format.nAvgBytesPerSec) : 0);
        if (predicted < a.firstEnd && since < 0.05) return moved;
        lastQuery_ = now;
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        if (st == SND_PCM_STATE_XRUN) return RanDry(a, a.unwritten) || moved;
        if (st == SND_PCM_STATE_DISCONNECTED) {
            Fail();
            return false;
        }
        std::uint64_t heard = heard_;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) >= 0) {
            const std::uint64_t d = static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0));
            heard = std::max(heard, written_ > d ? written_ - d : 0);
        }
        if (heard > heard_) heardAt_ = now;
        // Nothing more to play, and the last samples were due a while ago: they have been
        // played, whether or not the server counts them.
        const bool tail = !a.unwritten && staged_ >= stage_.size() && running_;
        const auto due = heardAt_ + std::chrono::microseconds((written_ - heard) * 1000000 / d_.format.nSamplesPerSec);
        if (tail && written_ - heard <= layout_.buffer && now > due + kDrainSlack) heard = written_;
        if (tail && heard == written_) dry_ = true;
        return Report(heard, a.flush) || moved;
    }

    // The stream stopped for want of samples: everything written has been played. It is made
    // ready again once there is something to write; `counts` when that was an underrun.
    bool RanDry(const Asked& a, bool counts) {
        prepare_ = true;
        dry_ = true;
        stage_.clear();  // what was taken but not written is lost with the stream's own
        staged_ = 0;
        if (counts) {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            ++d_.stats.xruns;
        }
        return Report(written_, a.flush);
    }

    bool Report(std::uint64_t heard, std::uint64_t flush) {
        if (heard <= heard_) return false;
        heard_ = heard;
        while (!gaps_.empty() && gaps_.front().first + gaps_.front().second <= heard_) {
            silenceHeard_ += gaps_.front().second;
            gaps_.pop_front();
        }
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        if (flushAsked_ == flush && !d_.closing && !d_.Failed()) d_.Played(DeviceBytes(heard_));
        return true;
    }

    Device& d_;
    snd_pcm_t* pcm_;
    AlsaPcmLayout layout_;
    const std::size_t align_;
    const int wake_;
    std::vector<BYTE> scratch_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    // Asked for with the device's lock held.
    bool want_ = false;
    std::atomic<std::uint64_t> flushAsked_{0};
    // Flushes done, for Settle.
    std::mutex ackLock_;
    std::condition_variable ack_;
    std::uint64_t flushDone_ = 0;

    // The I/O thread's own.
    std::uint64_t flushSeen_ = 0;
    bool running_ = false;  // capture started / playback not held
    bool paused_ = false;   // the PCM was paused by us
    bool prepare_ = false;  // ran dry: to be prepared before the next write
    bool dry_ = false;      // everything written has been played
    snd_pcm_uframes_t margin_ = 0;
    std::uint64_t written_ = 0, heard_ = 0;  // PCM frames since open or flush
    std::deque<std::pair<std::uint64_t, std::uint64_t>> gaps_;  // silence put in: where, how long
    std::uint64_t silenceHeard_ = 0;
    std::vector<BYTE> stage_;  // taken from the queue, written up to `staged_`
    std::size_t staged_ = 0;
    Clock::time_point lastQuery_{}, heardAt_{};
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
        const MMRESULT r = OpenAlsaPcm(input, f, OpenPeriodUs(input), OpenBufferUs(input), pcm, layout);
        if (pcm) snd_pcm_close(pcm);
        return r;
    }
    MMRESULT Open(Device& d, std::unique_ptr<Stream>& stream) override {
        snd_pcm_t* pcm;
        AlsaPcmLayout layout;
        const MMRESULT r = OpenAlsaPcm(d.input, d.format, OpenPeriodUs(d.input), OpenBufferUs(d.input), pcm, layout);
        if (r != MMSYSERR_NOERROR) return r;
        std::lock_guard<std::recursive_mutex> g(d.lock);
        auto s = std::make_unique<AlsaStream>(d, pcm, layout);
        if (!d.input) s->Start();  // playback runs unless paused
        stream = std::move(s);
        return MMSYSERR_NOERROR;
    }
    SoundLine* Sounds() override { return &AlsaSoundLine(); }
    // "default" reaches the hardware, or a server through its plugin: the backend where no other serves.
    bool ServesByDefault() override { return true; }
};

}  // namespace

namespace winmm_detail {

Backend& AlsaBackendInstance() {
    static AlsaBackend b;
    return b;
}

}  // namespace winmm_detail
