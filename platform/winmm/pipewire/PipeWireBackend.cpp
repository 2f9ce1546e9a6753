// The wave devices on PipeWire itself: one pw_stream per open device, on the default sink or
// source as the session manager chooses it, all on the process's one thread loop. The graph's
// cycles drive the streams; the device calls only ask the loop for service, so none of them
// waits on the server with a device lock held.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/winmm/Device.h"
#include "platform/winmm/KnownEndpoints.h"
#include "platform/winmm/pipewire/PipeWireLoop.h"
#include "platform/winmm/pipewire/PipeWireSoundLine.h"
#include "platform/winmm/pipewire/PipeWireStreams.h"

using namespace winmm_detail;

namespace {

using Clock = std::chrono::steady_clock;

// A server that gives no cycle and answers nothing for this long while a stream has work has
// stalled.
constexpr auto kStall = std::chrono::seconds(3);
constexpr auto kWatch = std::chrono::milliseconds(500);
// A dry spell that new blocks end within this is a dropout; a longer one ended a play.
constexpr auto kDropoutWindow = std::chrono::milliseconds(300);
// The longest cycle a stream asks of the graph (which rounds it down to a power of two frames).
constexpr auto kLongestCycle = std::chrono::milliseconds(10);
// How long a close waits for the server to have let go of the stream.
constexpr auto kShutdownSync = std::chrono::milliseconds(1000);

std::int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class PipeWireStream : public Stream, public PipeWireClient {
public:
    explicit PipeWireStream(Device& d) : d_(d), align_(d.format.nBlockAlign), rate_(d.format.nSamplesPerSec) {}
    ~PipeWireStream() override { Shutdown(); }

    // With the loop locked, on the caller's thread: the stream on the server, negotiated.
    MMRESULT Connect(std::shared_ptr<PipeWireConn> conn) {
        conn_ = std::move(conn);
        block_ = std::max<std::uint32_t>(rate_ / 50, 1);  // until blocks come
        cycle_ = block_;                                   // until the graph asks
        applied_ = block_;
        s_ = NewWaveStream(PipeWireLoop::Core(*conn_), d_.format, d_.input, d_.input ? "Wave In" : "Wave Out",
                           applied_);
        if (!s_) return MMSYSERR_NOMEM;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* u, pw_stream_state, pw_stream_state st, const char*) {
                static_cast<PipeWireStream*>(u)->OnState(st);
            };
            e.process = [](void* u) { static_cast<PipeWireStream*>(u)->OnProcess(); };
            e.io_changed = [](void* u, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position) static_cast<PipeWireStream*>(u)->position_ = static_cast<spa_io_position*>(area);
            };
            return e;
        }();
        pw_stream_add_listener(s_, &listener_, &events, this);
        listening_ = true;
        active_ = !d_.input;  // capture runs once started
        if (ConnectWaveStream(s_, d_.format, d_.input, !active_) < 0 || !StreamNegotiated(s_)) {
            Disconnect();
            return MMSYSERR_NODRIVER;
        }
        loop_.Add(this);
        timer_ = loop_.NewTimer([](void* u, std::uint64_t) { static_cast<PipeWireStream*>(u)->Serve(); }, this);
        watch_ = loop_.NewTimer([](void* u, std::uint64_t) { static_cast<PipeWireStream*>(u)->Serve(); }, this);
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
        written_ = heard_ = silence_ = 0;
        silences_.clear();
        sized_ = primed_ = false;
        Wake();
        return broken_ ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
    }
    void Wake() override {
        if (const DWORD b = d_.NewestBlockLength()) block_ = std::max<std::uint32_t>(b / align_, 1);
        loop_.Ask(this);
    }
    bool SoftVolume() const override { return true; }

    // Without the device lock: the server has done what was asked so far (its answer to a
    // round trip after it), or the deadline passed and the device has failed.
    MMRESULT Settle(std::chrono::steady_clock::time_point deadline) override {
        PipeWireLoop::Locked lock;
        if (!s_ || broken_) return broken_ ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
        Serve();  // what is still only asked for goes to the server first
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!broken_ && loop_.Sync(*conn_, std::max(left, std::chrono::milliseconds(0)))) return MMSYSERR_NOERROR;
        broken_ = true;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        d_.Fail();  // the server did not answer in time
        return MMSYSERR_NODRIVER;
    }

    // Without the device lock: the stream leaves the server; no callback runs after this. A
    // round trip after it lets the server hand back the stream's shared memory, whose files
    // would otherwise stay open a while after the close.
    void Shutdown() override {
        PipeWireLoop::Locked lock;
        std::shared_ptr<PipeWireConn> conn = conn_;
        Disconnect();
        if (conn && !broken_) loop_.Sync(*conn, kShutdownSync);
    }

    // On the loop's thread, loop locked.
    void Serve() override {
        if (!s_ || broken_) return;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        if (d_.closing || d_.Failed()) return;
        if (flushWanted_) {
            flushWanted_ = false;
            if (d_.input) Read();  // what came before the reset is not the next start's
            pw_stream_flush(s_, false);
            lastLeft_ = 0;
            leftAt_ = 0;
            playing_ = false;
        }
        // The cycle the caller's blocks imply: for capture at each start, for playback once, at
        // its first block (a new one while running regroups the whole graph). Half a block, and
        // no more than kLongestCycle: a block waits for the cycle that completes it, and playback
        // holds a cycle of margin, so the monitor's delay is its block plus a few cycles.
        if (d_.input ? running_ && !active_ : !sized_ && d_.HasUnwritten()) {
            sized_ = true;
            const auto longest = static_cast<std::uint32_t>(std::chrono::microseconds(kLongestCycle).count() * rate_ / 1000000);
            Latency(std::max<std::uint32_t>(std::min(block_ / 2, longest), 1));
        }
        if (active_ != running_) {
            active_ = running_;
            pw_stream_set_active(s_, active_);
        }
        if (d_.input)
            Read();
        else
            Write();
        Watch();
    }

    void Broken() override {
        broken_ = true;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        d_.Fail();  // the server went away
    }

private:
    void Latency(std::uint32_t frames) {
        if (frames == applied_) return;
        applied_ = frames;
        SetWaveStreamLatency(s_, frames, rate_);
    }

    void OnProcess() {
        lastServer_ = Clock::now();
        if (!d_.input) {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            Timing();  // the cycle's length, before a start needs it
        }
        Serve();
    }

    void OnState(pw_stream_state st) {
        loop_.Signal();
        if (st == PW_STREAM_STATE_ERROR || (st == PW_STREAM_STATE_UNCONNECTED && s_ && loop_.Alive(*conn_))) {
            if (broken_) return;
            broken_ = true;
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            d_.Fail();  // the server dropped the stream
        }
    }

    void Read() {
        while (pw_buffer* b = pw_stream_dequeue_buffer(s_)) {
            const spa_data& data = b->buffer->datas[0];
            if (running_ && data.data && data.chunk && data.maxsize > 0) {
                const std::uint32_t offset = data.chunk->offset % data.maxsize;
                std::size_t n = std::min<std::size_t>(data.chunk->size, data.maxsize - offset);
                n -= n % align_;
                if (n > 0) d_.Push(static_cast<const BYTE*>(data.data) + offset, n);
            }
            pw_stream_queue_buffer(s_, b);
        }
    }

    // Playback keeps the stream's queue as full as the caller's blocks allow, in buffers of a
    // cycle each. The graph takes a cycle's worth from the queue each cycle and plays silence for
    // whatever it lacks; so a cycle of silence goes first whenever the stream starts or ran dry,
    // which keeps a whole cycle queued when a block arrives after its cycle began or the blocks
    // do not divide into cycles.
    void Write() {
        if (running_ && d_.HasUnwritten()) {
            Timing();
            if (playing_ && queued_ == 0 && cycleNs_ > 0) {
                // The stream ran dry before this block: a cycle passed with nothing queued.
                const std::int64_t now = MonotonicNs(), dry = leftAt_ + cycleNs_;
                if (now > dry) {
                    playing_ = primed_ = false;
                    if (now - dry < std::chrono::nanoseconds(kDropoutWindow).count()) ++d_.stats.xruns;
                }
            }
            while (d_.HasUnwritten()) {
                pw_buffer* b = pw_stream_dequeue_buffer(s_);
                if (!b) break;
                spa_data& data = b->buffer->datas[0];
                std::size_t frames = 0;
                if (data.data && data.chunk) {
                    const std::size_t want = std::clamp<std::size_t>(cycle_, 1, data.maxsize / align_);
                    auto* out = static_cast<BYTE*>(data.data);
                    if (!primed_) {
                        frames = want;
                        std::memset(out, d_.format.wBitsPerSample == 8 ? 0x80 : 0, frames * align_);
                        silences_.push_back({written_, frames});
                        primed_ = true;
                    } else {
                        frames = d_.Pull(out, want * align_) / align_;
                    }
                    data.chunk->offset = 0;
                    data.chunk->stride = static_cast<std::int32_t>(align_);
                    data.chunk->size = static_cast<std::uint32_t>(frames * align_);
                }
                b->size = frames;
                pw_stream_queue_buffer(s_, b);
                written_ += frames;
                queued_ += frames;
                if (frames == 0) break;
            }
        }
        Heard();
        ArmTimer();
    }

    // The stream's clock: what is still queued, when the last frames left the queue, how long
    // a cycle is. Returns what has left the queue.
    std::uint64_t Timing() {
        pw_time t{};
        if (pw_stream_get_time_n(s_, &t, sizeof t) < 0 || t.rate.denom == 0) return lastLeft_;
        queued_ = std::min<std::uint64_t>(t.queued, written_);
        const std::uint64_t left = written_ - queued_;
        // One cycle of the graph, in time and in the stream's frames.
        if (const std::uint64_t c = CycleFrames(position_, rate_)) cycle_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(c, 1u << 16));
        if (const std::int64_t ns = CycleNs(position_)) cycleNs_ = ns;
        if (left != lastLeft_) {
            lastLeft_ = left;
            leftAt_ = t.now;
            playing_ = true;
        }
        const double delay = std::max<double>(0, double(t.delay) * t.rate.num * rate_ / t.rate.denom);
        pipe_ = double(t.buffered) + delay;
        return left;
    }

    // What has been played, from the stream's clock; headers wholly played go back.
    void Heard() {
        const std::uint64_t left = Timing();
        const double since = double(MonotonicNs() - leftAt_) * rate_ / 1e9;
        // What left the queue at the last cycle plays through that cycle, after the delay.
        const double inPipe = std::max(0.0, pipe_ + std::min<double>(cycle_, left) - std::max(0.0, since));
        const std::uint64_t all = left - std::min<std::uint64_t>(left, std::uint64_t(std::ceil(inPipe)));
        // The caller's frames among them: the silence before each start is not its.
        while (!silences_.empty() && silences_.front().first + silences_.front().second <= all) {
            silence_ += silences_.front().second;
            silences_.pop_front();
        }
        std::uint64_t inSilence = 0;
        if (!silences_.empty() && silences_.front().first < all) inSilence = all - silences_.front().first;
        const std::uint64_t own = all - std::min(all, silence_ + inSilence);
        heard_ = std::max(heard_, own);
        d_.Played(heard_ * align_);
    }

    // Wakes the loop when the oldest written block should have been played.
    void ArmTimer() {
        const std::uint64_t end = d_.FirstInFlightEnd();
        if (end == UINT64_MAX || !running_) return;
        const std::uint64_t frames = end / align_ > heard_ ? end / align_ - heard_ + (primed_ ? 0 : cycle_) : 0;
        loop_.Arm(timer_, std::chrono::microseconds(frames * 1000000 / rate_ + 1000));
    }

    // Now and then while there is work: a round trip to the server, and the device given up
    // when the server stays silent.
    void Watch() {
        const bool work = d_.input ? running_ : d_.HasPending();
        if (!work) return;
        if (syncing_ && conn_->synced - syncSeq_ >= 0) {
            syncing_ = false;
            lastServer_ = Clock::now();
        }
        const auto silent = Clock::now() - lastServer_;
        if (silent > kStall) {
            broken_ = true;
            ReportDeviceError("the sound server stopped taking or giving samples");
            d_.Fail();  // the server stopped answering: an error, not a hang
            return;
        }
        if (silent > kWatch && !syncing_) {
            syncing_ = true;
            syncSeq_ = pw_core_sync(PipeWireLoop::Core(*conn_), PW_ID_CORE, 0);
        }
        loop_.Arm(watch_, std::chrono::duration_cast<std::chrono::microseconds>(kWatch));
    }

    // With the loop locked.
    void Disconnect() {
        if (!s_) return;
        loop_.Remove(this);
        loop_.FreeTimer(timer_);
        loop_.FreeTimer(watch_);
        if (listening_) spa_hook_remove(&listener_);
        listening_ = false;
        pw_stream_destroy(s_);
        s_ = nullptr;
        position_ = nullptr;
        conn_.reset();
    }

    Device& d_;
    const std::size_t align_;
    const std::uint32_t rate_;
    PipeWireLoop& loop_ = PipeWireLoop::Get();
    // With the loop locked.
    std::shared_ptr<PipeWireConn> conn_;
    pw_stream* s_ = nullptr;
    spa_hook listener_{};
    bool listening_ = false;
    spa_source* timer_ = nullptr;
    spa_source* watch_ = nullptr;
    Clock::time_point lastServer_;
    bool syncing_ = false;
    int syncSeq_ = 0;
    bool active_ = false;
    std::uint32_t applied_ = 0;  // frames of the latency asked for
    // The stream's clock (frames of the stream).
    std::uint64_t queued_ = 0, lastLeft_ = 0;
    std::int64_t leftAt_ = 0, cycleNs_ = 0;
    spa_io_position* position_ = nullptr;  // the graph's, while the stream is connected
    double pipe_ = 0;
    bool playing_ = false;
    // With the device locked (and the loop, where the loop's thread changes them).
    std::atomic<bool> broken_{false};
    bool running_ = false, flushWanted_ = false, sized_ = false, primed_ = false;
    std::uint32_t block_ = 0;               // frames of the caller's newest block
    std::uint32_t cycle_ = 0;               // frames of the stream the graph takes each cycle
    std::uint64_t written_ = 0, heard_ = 0;  // frames since the open or the flush; heard: the caller's
    std::deque<std::pair<std::uint64_t, std::uint64_t>> silences_;  // where each start's silence is
    std::uint64_t silence_ = 0;                                     // frames of it already played
};

class PipeWireBackend : public Backend {
public:
    UINT NumDevs(bool input) override {
        const auto e = endpoints_.Refresh(input);
        return e.name.empty() ? 0 : e.count;
    }
    // Called with a device lock held too (the volume calls): from what the server said last.
    void Caps(bool input, WAVEOUTCAPSA& caps) override {
        PipeWireLoop::Endpoint e = endpoints_.Known(input);
        if (e.name.empty() && OpenDeviceCount() == 0) e = endpoints_.Refresh(input);
        caps = {};
        std::strncpy(caps.szPname, e.description.empty() ? "Sound server" : e.description.c_str(),
                     sizeof caps.szPname - 1);
        caps.dwFormats = 0x0FFF;  // the server converts whatever it is given
        caps.wChannels = static_cast<WORD>(std::clamp(e.channels, 1u, 2u));
        caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE;
    }
    MMRESULT Query(bool, const WAVEFORMATEX&) override {
        return PipeWireLoop::Get().Answers() ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
    }
    MMRESULT Open(Device& d, std::unique_ptr<Stream>& stream) override {
        auto s = std::make_unique<PipeWireStream>(d);
        MMRESULT r;
        {
            PipeWireLoop::Locked lock;
            auto conn = PipeWireLoop::Get().Connection();
            r = conn ? s->Connect(conn) : MMSYSERR_NODRIVER;
        }
        if (r != MMSYSERR_NOERROR) {  // the stream goes with the loop unlocked
            ReportDeviceError(std::string("cannot open the PipeWire ") + (d.input ? "capture" : "playback") +
                              " stream: the server did not answer or refused it");
            return r;
        }
        if (endpoints_.Known(d.input).name.empty()) endpoints_.Refresh(d.input);  // for the calls that may not ask
        std::lock_guard<std::recursive_mutex> g(d.lock);
        if (!d.input) s->Start();  // playback runs unless paused
        stream = std::move(s);
        return MMSYSERR_NOERROR;
    }
    SoundLine* Sounds() override { return &PipeWireSoundLine(); }
    // PipeWire itself where it answers, unless the environment names a pulse server and not a
    // PipeWire one: that server is the one meant, whatever daemon the session runs.
    bool ServesByDefault() override {
        return (!std::getenv("PULSE_SERVER") || std::getenv("PIPEWIRE_REMOTE")) && PipeWireLoop::Get().Answers();
    }

private:
    KnownEndpoints<PipeWireLoop> endpoints_;
};

}  // namespace

namespace winmm_detail {

Backend& PipeWireBackendInstance() {
    static PipeWireBackend b;
    return b;
}

}  // namespace winmm_detail
