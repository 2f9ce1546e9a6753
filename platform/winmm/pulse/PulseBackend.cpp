// The wave devices on a sound server through libpulse: one server stream per open device, all
// on the process's one main loop. The server's requests drive the streams; the device calls
// only ask the loop for service, so none of them waits on the server with a device lock held.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/winmm/Backend.h"
#include "platform/winmm/Device.h"
#include "platform/winmm/ServerBackend.h"
#include "platform/winmm/pulse/PulseLoop.h"
#include "platform/winmm/pulse/PulseSoundLine.h"

using namespace winmm_detail;

namespace {

using Clock = std::chrono::steady_clock;

// A server that answers nothing for this long while a stream has work has stalled.
constexpr auto kStall = std::chrono::seconds(3);
constexpr auto kWatch = std::chrono::milliseconds(500);
// A tail that the server's timing has not reported played this long after it should have ends
// in a drain, which every server answers once it has played it.
constexpr pa_usec_t kTailGraceUs = 30000;
// How long before a block should end the server's timing is asked for.
constexpr pa_usec_t kAskAheadUs = 4000;
// An underrun that new blocks follow within this is a dropout; later ones end a play.
constexpr auto kDropoutWindow = std::chrono::milliseconds(300);

// Silence a playback stream starts with, so that a block arriving a little late still finds the
// previous one playing: the caller's blocks come whole, the server takes them in pieces. It
// starts small and grows by what each underrun showed the blocks to be late by, up to a cap;
// it never shrinks while the stream lives, since the jitter that made it grow comes again.
constexpr pa_usec_t kMarginUs = 3000;
constexpr pa_usec_t kMarginStepUs = 1000;  // beyond the lateness seen, at each underrun
constexpr pa_usec_t kMaxMarginUs = 40000;
// Capture comes in pieces that divide the block and last at most this, so a block is whole soon
// after its last sample was captured and a reset finds little not yet delivered.
constexpr pa_usec_t kCapturePieceUs = 10000;

class PulseStream : public Stream, public PulseClient {
public:
    explicit PulseStream(Device& d) : d_(d), align_(d.format.nBlockAlign) {}
    ~PulseStream() override { Shutdown(); }

    // With the loop locked, on the caller's thread: the stream on the server, ready.
    MMRESULT Connect(pa_context* c) {
        const WAVEFORMATEX& f = d_.format;
        block_ = static_cast<std::uint32_t>(f.nAvgBytesPerSec / 50 / align_ * align_);  // until blocks come
        depth_ = 2;
        s_ = NewServerStream(c, f, d_.input ? "Wave In" : "Wave Out");
        if (!s_) return MMSYSERR_NOMEM;
        pa_stream_set_state_callback(s_, [](pa_stream*, void* u) { static_cast<PulseStream*>(u)->OnState(); }, this);
        auto serve = [](pa_stream*, std::size_t, void* u) { static_cast<PulseStream*>(u)->Answered(); };
        if (d_.input) {
            pa_stream_set_read_callback(s_, serve, this);
            pa_stream_set_overflow_callback(s_, [](pa_stream*, void* u) { static_cast<PulseStream*>(u)->OnOverflow(); }, this);
        } else {
            pa_stream_set_write_callback(s_, serve, this);
            pa_stream_set_underflow_callback(s_, [](pa_stream*, void* u) { static_cast<PulseStream*>(u)->OnUnderflow(); }, this);
            pa_stream_set_started_callback(s_, [](pa_stream*, void* u) { static_cast<PulseStream*>(u)->playing_ = true; }, this);
        }
        pa_stream_set_latency_update_callback(s_, [](pa_stream*, void* u) { static_cast<PulseStream*>(u)->Answered(); }, this);
        applied_ = Attr();
        // Playback also asks for the server's timing when a block should be over. Without
        // libpulse's automatic updates, a block's end is told a round trip late, and a monitor
        // on one buffer is that much longer.
        const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY |
            (d_.input ? PA_STREAM_START_CORKED : PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE));
        corked_ = d_.input;
        const int r = d_.input ? pa_stream_connect_record(s_, nullptr, &applied_, flags)
                               : pa_stream_connect_playback(s_, nullptr, &applied_, flags, nullptr, nullptr);
        if (r < 0 || !StreamReady(s_)) {
            Disconnect();
            return MMSYSERR_NODRIVER;
        }
        loop_.Add(this);
        lastServer_ = Clock::now();
        return MMSYSERR_NOERROR;
    }

    // With the device locked: what the loop is to do next time it serves the stream.
    MMRESULT Start() override {
        if (broken_) return MMSYSERR_NODRIVER;
        running_ = true;
        Wake();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Stop() override {
        if (broken_) return MMSYSERR_NODRIVER;
        running_ = false;
        Wake();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Flush() override {
        flushWanted_ = true;
        if (d_.input) running_ = false;
        written_ = silence_ = heard_ = 0;
        primed_ = sized_ = false;
        drainFloor_ = 0;
        Wake();
        return broken_ ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
    }
    void Wake() override {
        if (const DWORD b = d_.NewestBlockLength()) {
            block_ = std::max<std::uint32_t>(b / align_ * align_, align_);
        }
        if (!d_.input && d_.HasUnwritten() && dryAt_ && Clock::now() - *dryAt_ < kDropoutWindow) {
            ++d_.stats.xruns;
            // The block came this much after the server found the stream dry, which it does a
            // sink's latency ahead of playing: the margin must cover the rest.
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *dryAt_).count();
            Grow(static_cast<pa_usec_t>(late) > sinkUs_ ? static_cast<pa_usec_t>(late) - sinkUs_ : 0);
        }
        if (d_.HasUnwritten()) dryAt_.reset();
        loop_.Ask(this);
    }
    bool SoftVolume() const override { return true; }

    // Without the device lock: the server has done what was asked so far (its answer to a
    // request sent after it), or the deadline passed and the device has failed.
    MMRESULT Settle(std::chrono::steady_clock::time_point deadline) override {
        PulseLoop::Locked lock;
        if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY) return broken_ ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
        Serve();  // what is still only asked for goes to the server first
        bool answered = false;
        pa_operation* op = pa_stream_update_timing_info(
            s_,
            [](pa_stream*, int, void* u) {
                *static_cast<bool*>(u) = true;
                PulseLoop::Get().Signal();
            },
            &answered);
        if (!op) return MMSYSERR_NODRIVER;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const bool ok = loop_.Wait([&] { return answered; }, std::max(left, std::chrono::milliseconds(0)));
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (ok && !broken_) return MMSYSERR_NOERROR;
        broken_ = true;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        d_.Fail();  // the server did not answer in time
        return MMSYSERR_NODRIVER;
    }

    // Without the device lock: the stream leaves the server; no callback runs after this.
    void Shutdown() override {
        PulseLoop::Locked lock;
        Disconnect();
    }

    // On the loop's thread, loop locked.
    void Serve() override {
        if (!s_) return;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        if (d_.closing || d_.Failed()) return;
        if (pa_stream_get_state(s_) != PA_STREAM_READY) return;
        if (flushWanted_) {
            flushWanted_ = false;
            if (d_.input) Read();  // what came before the reset is not the next start's
            CancelDrain();
            Done(pa_stream_flush(s_, nullptr, nullptr));
            playing_ = false;
            dryAt_.reset();
        }
        const pa_buffer_attr want = Attr();
        if (std::memcmp(&want, &applied_, sizeof want) != 0) {
            applied_ = want;
            Done(pa_stream_set_buffer_attr(s_, &applied_, nullptr, nullptr));
        }
        if (corked_ != !running_) {
            corked_ = !running_;
            Done(pa_stream_cork(s_, corked_, nullptr, nullptr));
            AskTiming();  // what the server holds now that it stopped or goes on
        }
        if (d_.input)
            Read();
        else
            Write();
        Watch();
    }

private:
    // The server spoke: a request, data, timing.
    void Answered() {
        lastServer_ = Clock::now();
        Serve();
    }

    // The buffering that the caller's blocks imply.
    pa_buffer_attr Attr() const {
        pa_buffer_attr a;
        a.maxlength = static_cast<std::uint32_t>(-1);
        if (d_.input) {
            // Pieces that divide the block, at least two to it: a whole block would come only
            // with the server's piece that completes it, late by up to a piece.
            const std::uint64_t pieceBytes = std::uint64_t{d_.format.nAvgBytesPerSec} * kCapturePieceUs / 1000000;
            const std::uint32_t parts = static_cast<std::uint32_t>(std::max<std::uint64_t>(2, (block_ + pieceBytes - 1) / pieceBytes));
            a.fragsize = std::max<std::uint32_t>(block_ / parts / align_ * align_, align_);
            a.tlength = a.prebuf = a.minreq = static_cast<std::uint32_t>(-1);
        } else {
            // The caller's queue, held by the server; a request each half block keeps it full,
            // and one block is enough to start on.
            a.tlength = block_ * depth_;
            a.minreq = std::max<std::uint32_t>(block_ / 2 / align_ * align_, align_);
            a.prebuf = block_;
            a.fragsize = static_cast<std::uint32_t>(-1);
        }
        return a;
    }

    void Read() {
        // Peek alone tells that nothing is left: every libpulse call costs a system call.
        const void* data;
        std::size_t n;
        while (pa_stream_peek(s_, &data, &n) == 0 && n > 0) {
            if (running_) {
                if (data) {
                    d_.Push(static_cast<const BYTE*>(data), n);
                } else {  // a hole: the server lost that much; its length keeps the timing
                    hole_.assign(n, d_.format.wBitsPerSample == 8 ? 0x80 : 0);
                    d_.Push(hole_.data(), n);
                    d_.stats.bytesLost += n;
                }
            }
            pa_stream_drop(s_);
        }
    }

    void Write() {
        std::size_t room = pa_stream_writable_size(s_);
        if (running_ && d_.HasUnwritten() && room != static_cast<std::size_t>(-1)) {
            if (!primed_) {
                // A start, or a start again after the stream ran dry: the margin first. What the
                // caller has queued at the first start is its count of blocks; more held after a
                // dry spell is only what the server's buffer already makes late, and must not make
                // it longer. Nor may the buffer change while running: PipeWire answers a new one
                // with a new processing block for the whole graph, and a capture on it loses time.
                primed_ = true;
                if (!sized_) {
                    sized_ = true;
                    depth_ = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(d_.BlocksHeld()), 2, 4);
                }
                const std::size_t m = std::min<std::size_t>(
                    static_cast<std::size_t>(marginUs_) * d_.format.nSamplesPerSec / 1000000 * align_, room);
                if (m > 0) {
                    hole_.assign(m, d_.format.wBitsPerSample == 8 ? 0x80 : 0);
                    if (pa_stream_write(s_, hole_.data(), m, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
                        written_ += m;
                        silence_ += m;
                        room -= m;
                    }
                }
            }
            while (room >= align_ && d_.HasUnwritten()) {
                void* buf = nullptr;
                std::size_t n = room;
                if (pa_stream_begin_write(s_, &buf, &n) < 0 || !buf) break;
                n = d_.Pull(static_cast<BYTE*>(buf), n / align_ * align_);
                if (n == 0) {
                    pa_stream_cancel_write(s_);
                    break;
                }
                if (pa_stream_write(s_, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
                written_ += n;
                room -= std::min(room, n);
                tailDue_ = 0;  // a tail is due from its own last samples on
            }
        }
        Heard();
        if (!d_.HasUnwritten() && d_.HasPending() && running_) {
            // A tail shorter than the pre-buffer starts only when asked to.
            if (!playing_) {
                playing_ = true;
                Done(pa_stream_trigger(s_, nullptr, nullptr));
            }
        }
        ArmTimer();
    }

    // What has been heard, from the server's timing; headers wholly heard go back.
    void Heard() {
        // From the server's last timing, moved on by the time since while the server was
        // playing: libpulse's own estimate can count as played what a paused stream or a sink
        // that rendered ahead has not played.
        std::uint64_t heardAll = heard_ + silence_;
        const pa_timing_info* ti = pa_stream_get_timing_info(s_);
        if (ti) sinkUs_ = ti->sink_usec;
        if (ti && !ti->read_index_corrupt && !ti->write_index_corrupt) {
            const pa_sample_spec* samples = pa_stream_get_sample_spec(s_);
            std::int64_t played = ti->read_index - static_cast<std::int64_t>(pa_usec_to_bytes(ti->sink_usec, samples));
            if (ti->playing && !corked_) {
                const std::int64_t since = static_cast<std::int64_t>(pa_usec_to_bytes(pa_timeval_age(&ti->timestamp), samples));
                played = std::min(played + since, ti->write_index);
            }
            const std::uint64_t queued = static_cast<std::uint64_t>(std::max<std::int64_t>(ti->write_index - played, 0));
            heardAll = written_ > queued ? written_ - queued : 0;
        }
        const std::uint64_t real = written_ - silence_;
        const std::uint64_t h = heardAll > silence_ ? heardAll - silence_ : 0;
        heard_ = std::min(real, std::max({heard_, h, drainFloor_}));
        d_.Played(heard_);
    }

    // Wakes the loop when the oldest written block should have been heard; a tail not
    // reported by its time and a grace is drained.
    void ArmTimer() {
        const std::uint64_t end = d_.FirstInFlightEnd();
        if (end == UINT64_MAX || !running_ || d_.HasUnwritten()) tailDue_ = 0;
        if (end == UINT64_MAX || !running_) return;
        const pa_sample_spec* samples = pa_stream_get_sample_spec(s_);
        // The server's timing is asked for a little before the block should end, so that its
        // answer is there to tell, at the end, that the block has been heard.
        const pa_usec_t left = pa_bytes_to_usec(end > heard_ ? end - heard_ : 0, samples);
        pa_usec_t wait = left > kAskAheadUs + 1000 ? left - kAskAheadUs : left + 500;
        if (!d_.HasUnwritten()) {
            const pa_usec_t now = pa_rtclock_now();
            if (tailDue_ == 0) tailDue_ = now + pa_bytes_to_usec(written_ - silence_ - heard_, samples) + kTailGraceUs;
            if (!drain_ && now >= tailDue_) {
                drainAt_ = written_ - silence_;
                drain_ = pa_stream_drain(
                    s_,
                    [](pa_stream*, int ok, void* u) {
                        auto* self = static_cast<PulseStream*>(u);
                        pa_operation_unref(self->drain_);
                        self->drain_ = nullptr;
                        bool more;
                        {
                            std::lock_guard<std::recursive_mutex> g(self->d_.lock);
                            if (ok) self->drainFloor_ = std::max(self->drainFloor_, self->drainAt_);
                            more = self->written_ - self->silence_ > self->drainAt_;
                        }
                        // The server keeps a drain asked for until the stream has run dry, and
                        // then answers it instead of telling of the underrun: with samples
                        // written after it, that answer is the underrun.
                        if (ok && more) self->OnUnderflow();
                        self->Answered();
                    },
                    this);
            }
            if (!drain_) wait = std::min(wait, tailDue_ > now ? tailDue_ - now : 0);
        }
        Rearm(timer_, std::max<pa_usec_t>(wait, 500));
    }

    // Now and then while there is work: asks the server for its timing, and gives the device
    // up when it stays silent.
    void Watch() {
        const bool work = d_.input ? running_ : d_.HasPending();
        if (!work) return;
        const auto silent = Clock::now() - lastServer_;
        if (silent > kStall) {
            broken_ = true;
            ReportDeviceError("the sound server stopped taking or giving samples");
            d_.Fail();  // the server stopped answering: an error, not a hang
            return;
        }
        if (silent > kWatch) AskTiming();
        // Left running once armed: moving it at every piece of data costs the loop a wake-up.
        if (!watchArmed_) {
            watchArmed_ = true;
            Rearm(watch_, std::chrono::duration_cast<std::chrono::microseconds>(kWatch).count());
        }
    }

    void Rearm(pa_time_event*& t, pa_usec_t usec) {
        pa_mainloop_api* api = loop_.Api();
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, usec);
        if (t) {
            api->time_restart(t, &tv);
            return;
        }
        t = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event* e, const timeval*, void* u) {
                auto* self = static_cast<PulseStream*>(u);
                if (e == self->timer_) self->AskTiming();
                if (e == self->watch_) self->watchArmed_ = false;
                self->Serve();
            },
            this);
    }

    // One request for the server's timing at a time; its answer serves the stream.
    void AskTiming() {
        if (timing_ || !s_) return;
        timing_ = pa_stream_update_timing_info(
            s_,
            [](pa_stream*, int, void* u) {
                auto* self = static_cast<PulseStream*>(u);
                pa_operation_unref(self->timing_);
                self->timing_ = nullptr;
                self->Answered();
            },
            this);
    }

    void OnState() {
        const pa_stream_state_t st = pa_stream_get_state(s_);
        loop_.Signal();
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            broken_ = true;
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            d_.Fail();  // the server went away
        }
    }
    void OnUnderflow() {
        playing_ = false;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        primed_ = false;  // the margin again before the next block
        if (d_.HasUnwritten()) {
            ++d_.stats.xruns;
            Grow(0);
        } else
            dryAt_ = Clock::now();
    }
    // With the device locked: after an underrun, the margin the next start puts in.
    void Grow(pa_usec_t lateUs) {
        marginUs_ = std::min(kMaxMarginUs, marginUs_ + lateUs + kMarginStepUs);
    }
    void OnOverflow() {
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        ++d_.stats.xruns;
    }

    static void Cancel(pa_operation*& o) {
        if (!o) return;
        pa_operation_cancel(o);
        pa_operation_unref(o);
        o = nullptr;
    }
    void CancelDrain() { Cancel(drain_); }
    static void Done(pa_operation* o) {
        if (o) pa_operation_unref(o);
    }

    // With the loop locked.
    void Disconnect() {
        if (!s_) return;
        loop_.Remove(this);
        pa_mainloop_api* api = loop_.Api();
        for (pa_time_event** t : {&timer_, &watch_})
            if (*t) {
                api->time_free(*t);
                *t = nullptr;
            }
        CancelDrain();
        Cancel(timing_);
        DetachServerStream(s_);
        s_ = nullptr;
    }

    Device& d_;
    const std::size_t align_;
    PulseLoop& loop_ = PulseLoop::Get();
    // With the loop locked.
    pa_stream* s_ = nullptr;
    pa_buffer_attr applied_{};
    pa_time_event* timer_ = nullptr;
    pa_time_event* watch_ = nullptr;
    bool watchArmed_ = false;
    pa_operation* drain_ = nullptr;
    pa_operation* timing_ = nullptr;
    Clock::time_point lastServer_;
    bool corked_ = false, playing_ = false;
    pa_usec_t tailDue_ = 0;  // when a tail without more blocks behind it should have been heard
    std::vector<BYTE> hole_;
    // With the device locked (and the loop, where the loop's thread changes them).
    std::atomic<bool> broken_{false};
    bool running_ = false, flushWanted_ = false, primed_ = false, sized_ = false;
    std::uint32_t block_ = 0, depth_ = 0;
    pa_usec_t marginUs_ = kMarginUs;
    pa_usec_t sinkUs_ = 0;  // the sink's latency, as last reported
    std::uint64_t written_ = 0, silence_ = 0, heard_ = 0;  // bytes since the open or the flush
    std::uint64_t drainFloor_ = 0, drainAt_ = 0;
    std::optional<Clock::time_point> dryAt_;
};

class PulseBackend : public ServerBackend<PulseLoop, PulseStream> {
public:
    PulseBackend() : ServerBackend("sound server's ") {}
    MMRESULT Query(bool, const WAVEFORMATEX&) override {
        PulseLoop::Locked lock;
        return PulseLoop::Get().Context() ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
    }
    SoundLine* Sounds() override { return &PulseSoundLine(); }
    // Where a PulseAudio server answers it is used directly; on PipeWire, ALSA through its pulse
    // plugin keeps the monitor's delay shorter for now.
    bool ServesByDefault() override {
        {
            PulseLoop::Locked lock;
            if (!PulseLoop::Get().Context()) return false;
        }
        return !PulseLoop::Get().OnPipeWire();
    }

protected:
    MMRESULT Connect(PulseStream& s) override {
        pa_context* c = PulseLoop::Get().Context();
        return c ? s.Connect(c) : MMSYSERR_NODRIVER;
    }
};

}  // namespace

namespace winmm_detail {

Backend& PulseBackendInstance() {
    static PulseBackend b;
    return b;
}

}  // namespace winmm_detail
