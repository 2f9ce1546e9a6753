// The wave devices on PipeWire itself: one pw_stream per open device, on the default sink or
// source as the session manager chooses it, all on the process's one thread loop. The graph's
// cycles drive the streams; the device calls only ask the loop for service, so none of them
// waits on the server with a device lock held.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

#include "platform/winmm/Device.h"
#include "platform/winmm/ServerBackend.h"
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
// A first block that came closer than this to the cycle that plays it gets a cycle of margin.
constexpr auto kNearCycle = std::chrono::nanoseconds(std::chrono::milliseconds(1));
// The longest cycle a stream asks of the graph (which rounds it down to a power of two frames).
constexpr auto kLongestCycle = std::chrono::milliseconds(10);
// How long a close waits for the server to have let go of the stream.
constexpr auto kShutdownSync = std::chrono::milliseconds(1000);
// The longest a capture's cycle waits for the block it completed to be written to the playbacks
// it runs, and the most of a cycle that wait takes: the graph waits for it.
constexpr auto kPaceWait = std::chrono::microseconds(1500);
constexpr int kPaceShare = 3;
// Cycles shorter than this leave the graph too little time for that wait, and the short blocks
// that bring them gain too little by it: their playbacks run right after the capture.
constexpr auto kShortestPacedCycle = std::chrono::nanoseconds(std::chrono::milliseconds(4));

std::int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the process's running capture last told of the block it completed, so that a playback
// fed with those blocks (a monitor) starts no later than the latest of them needs: blocks end
// at varying points of the capture's cycles, and one that ends early in a cycle is handed over
// a cycle later than its neighbours.
struct CaptureMark {
    std::int64_t cycleNs = 0;       // start of the capture cycle that completed the block
    std::int64_t cycleLength = 0;   // ns
    std::uint32_t rate = 0;
    std::uint32_t blockFrames = 0;
    std::uint32_t tail = 0;         // frames of the block in that cycle
    std::uint32_t leastTail = 0;    // the fewest any block of this capture has in its last cycle
};
std::mutex gMarkLock;  // a leaf lock
CaptureMark gMark;

class PipeWireStream;

// The playbacks opened while a capture of this process is connected run in that capture's
// cycles (PW_STREAM_FLAG_TRIGGER), after the caller had a moment to write the block the cycle
// completed: a monitor's block then plays in the cycle that completed it, not the next. The
// graph does not wait for a playback nobody triggers, and no cycle waits longer than the
// bound; without a capture left the playbacks go back to the graph's own schedule.
struct Pacing {
    // Held while the capture runs the paced playbacks, so before their device locks; never
    // while waiting on the graph's thread. Recursive: a stream's state may change in a run.
    std::recursive_mutex lock;
    std::vector<PipeWireStream*> captures;  // the first paces
    std::vector<PipeWireStream*> paced;
    std::mutex writeLock;  // a leaf lock
    std::condition_variable written;
    std::uint64_t writes = 0;  // blocks the caller wrote to paced playbacks
};
Pacing gPace;

class PipeWireStream : public Stream, public PipeWireClient {
public:
    explicit PipeWireStream(Device& d) : d_(d), align_(d.format.nBlockAlign), rate_(d.format.nSamplesPerSec) {}
    ~PipeWireStream() override { Shutdown(); }

    // With the loop locked, on the caller's thread: the stream on the server, negotiated.
    MMRESULT Connect(std::shared_ptr<PipeWireConn> conn) {
        conn_ = std::move(conn);
        block_ = std::max<std::uint32_t>(rate_ / 50, 1);  // until blocks come
        applied_ = block_;
        s_ = NewWaveStream(PipeWireLoop::Core(*conn_), d_.format, d_.input, d_.input ? "Wave In" : "Wave Out",
                           applied_);
        if (!s_) return MMSYSERR_NOMEM;
        // The process's wave streams run on one driver: a monitor's capture and playback then
        // share the graph's cycles, woken together, and one device's clock paces the other.
        static const std::string group = "plimo-" + std::to_string(getpid());
        const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_GROUP, group.c_str());
        const spa_dict dict = SPA_DICT_INIT(&item, 1);
        pw_stream_update_properties(s_, &dict);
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
        bool paced = false;
        if (!d_.input) {
            // Not beside a capture on its way out: that would hand this one back soon.
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            paced = !gPace.captures.empty() && gPace.captures.front()->Lasting();
        }
        if (ConnectWaveStream(s_, d_.format, d_.input, !active_, true, paced) < 0 || !StreamNegotiated(s_)) {
            Disconnect();
            return MMSYSERR_NODRIVER;
        }
        if (d_.input || paced) JoinPacing();
        loop_.Add(this);
        watch_ = loop_.NewTimer([](void* u, std::uint64_t) { static_cast<PipeWireStream*>(u)->Watch(); }, this);
        loop_.Arm(watch_, std::chrono::duration_cast<std::chrono::microseconds>(kWatch), true);
        lastServer_ = MonotonicNs();
        return MMSYSERR_NOERROR;
    }

    // With the device locked: what the loop is to do next time it serves the stream.
    MMRESULT Start() override {
        if (broken_) return MMSYSERR_NODRIVER;
        if (d_.input && !running_) captured_ = 0;  // blocks count from here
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
        if (d_.input) running_ = false;  // what comes before the next start is not its
        captured_ = 0;
        streamFrames_ = dataFrames_ = heard_ = 0;
        marks_.clear();
        sized_ = playing_ = false;
        dryAt_ = arrived_ = 0;
        Wake();
        return broken_ ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
    }
    void Wake() override {
        if (const DWORD b = d_.NewestBlockLength()) block_ = std::max<std::uint32_t>(b / align_, 1);
        if (!d_.input && !playing_ && d_.HasUnwritten() && !arrived_) arrived_ = MonotonicNs();
        if (paced_ && d_.HasUnwritten()) {
            std::lock_guard<std::mutex> g(gPace.writeLock);
            ++gPace.writes;
            gPace.written.notify_all();
        }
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

    // On the loop's thread, loop locked: what the caller asked of the stream itself. The calls
    // on the stream go with the device lock free: they may wait for the graph's thread, which
    // takes that lock to move samples.
    void Serve() override {
        if (!s_ || broken_) return;
        std::optional<std::uint32_t> latency;
        bool activate = false, pace = false, reconnect = false;
        {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            if (d_.closing || d_.Failed()) return;
            // The cycle the caller's blocks imply: for capture at each start, for playback once,
            // at its first block (a new one while running regroups the whole graph). Half a
            // block, and no more than kLongestCycle: a block waits for the cycle that completes
            // it, and capture in short pieces loses little at a reset.
            if (d_.input ? running_ && !sized_ : !sized_ && d_.HasUnwritten()) {
                sized_ = true;
                const auto longest = static_cast<std::uint32_t>(std::chrono::microseconds(kLongestCycle).count() * rate_ / 1000000);
                latency = std::max<std::uint32_t>(std::min(block_ / 2, longest), 1);
            }
            if (d_.input && !running_) sized_ = false;
            // Capture stays active once started: a stopped one drops what the graph gives.
            activate = running_ && !active_;
            if (activate) active_ = true;
            pace = paced_ && d_.HasUnwritten();
            reconnect = unpaced_ && d_.HasPending();
        }
        if (latency && *latency != applied_) {
            applied_ = *latency;
            SetWaveStreamLatency(s_, applied_, rate_);
        }
        if (activate) pw_stream_set_active(s_, true);
        if (pace) ActivatePacer();
        if (reconnect) Reconnect();
    }

    void Broken() override {
        broken_ = true;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        d_.Fail();  // the server went away
    }

private:
    // On the graph's thread, each cycle (a paced playback's: in its capture's).
    void OnProcess() {
        lastServer_ = MonotonicNs();
        if (!d_.input) {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            Write();
            return;
        }
        std::uint64_t writes;
        {
            std::lock_guard<std::mutex> g(gPace.writeLock);
            writes = gPace.writes;
        }
        bool completed;
        {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            completed = Read();
        }
        Pace(completed, writes);
    }

    // On the graph's thread, the device unlocked: the paced playbacks run, once the block this
    // cycle completed was written (`writes` counted before it was handed over) or the bound
    // passed.
    void Pace(bool completed, std::uint64_t writes) {
        {
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            if (gPace.paced.empty() || gPace.captures.empty() || gPace.captures.front() != this) return;
        }
        const std::int64_t cycle = CycleNs(position_);
        if (completed && cycle >= kShortestPacedCycle.count()) {
            auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(kPaceWait);
            bound = std::min(bound, std::chrono::nanoseconds(cycle / kPaceShare));
            std::unique_lock<std::mutex> l(gPace.writeLock);
            gPace.written.wait_for(l, bound, [&] { return gPace.writes != writes; });
        }
        std::lock_guard<std::recursive_mutex> g(gPace.lock);
        if (gPace.captures.empty() || gPace.captures.front() != this) return;
        for (PipeWireStream* p : gPace.paced)
            if (p->s_ && p->streaming_) pw_stream_trigger_process(p->s_);
    }

    bool Lasting() const { return !broken_ && !d_.closing && !d_.Failed(); }

    // With the loop locked, once connected: a capture may pace, a playback opened as paced is.
    void JoinPacing() {
        bool gone = false;
        {
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            if (d_.input) {
                gPace.captures.push_back(this);
            } else if (gPace.captures.empty()) {
                gone = true;  // the capture left while this connected
            } else {
                gPace.paced.push_back(this);
                paced_ = true;
            }
        }
        if (gone) Unpace();
    }

    // With the loop locked: a paced playback with blocks to play needs its capture's cycles,
    // even before that capture starts (it drops what comes before its start).
    static void ActivatePacer() {
        PipeWireStream* pacer = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            if (!gPace.captures.empty() && !gPace.paced.empty()) pacer = gPace.captures.front();
        }
        if (!pacer || pacer->active_ || !pacer->s_ || pacer->broken_) return;
        pacer->active_ = true;
        pw_stream_set_active(pacer->s_, true);
    }

    // With the loop locked, before the stream goes: a capture leaving hands its playbacks to
    // the next one, or back to the graph's schedule.
    void LeavePacing() {
        std::vector<PipeWireStream*> unpaced;
        bool handed = false;
        {
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            auto& list = d_.input ? gPace.captures : gPace.paced;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
            if (!d_.input || gPace.paced.empty()) return;
            if (gPace.captures.empty())
                unpaced.swap(gPace.paced);
            else
                handed = true;
        }
        for (PipeWireStream* p : unpaced) p->Unpace();
        if (handed) ActivatePacer();
    }

    // With the loop locked, out of the paced list: the playback connects again, on the graph's
    // schedule, once it has something to play (a monitor's output is closed next, as a rule).
    // What is queued waits meanwhile.
    void Unpace() {
        paced_ = false;
        unpaced_ = true;
        bool work;
        {
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            work = d_.HasPending();
        }
        if (work) Reconnect();
    }

    void Reconnect() {
        unpaced_ = false;
        if (!s_ || broken_ || d_.closing) return;
        switching_ = Switch::Leaving;
        pw_stream_disconnect(s_);
        position_ = nullptr;  // the next connection hands its own
        switching_ = Switch::Coming;
        // The stream keeps the property its trigger flag gave it.
        const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_TRIGGER, "false");
        const spa_dict dict = SPA_DICT_INIT(&item, 1);
        pw_stream_update_properties(s_, &dict);
        if (ConnectWaveStream(s_, d_.format, false, false, true) < 0) {
            broken_ = true;
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            d_.Fail();  // the server refused the stream
        }
    }

    void OnState(pw_stream_state st) {
        {
            // Only a streaming playback has its buffers: once it stops, no run is under way
            // or begins until it streams again.
            std::lock_guard<std::recursive_mutex> g(gPace.lock);
            streaming_ = st == PW_STREAM_STATE_STREAMING;
        }
        loop_.Signal();
        if (switching_ == Switch::Leaving) return;
        if (switching_ == Switch::Coming) {
            if (st == PW_STREAM_STATE_UNCONNECTED || st == PW_STREAM_STATE_CONNECTING) return;
            switching_ = Switch::None;
        }
        if (st == PW_STREAM_STATE_ERROR || (st == PW_STREAM_STATE_UNCONNECTED && s_ && loop_.Alive(*conn_))) {
            if (broken_) return;
            broken_ = true;
            std::lock_guard<std::recursive_mutex> g(d_.lock);
            d_.Fail();  // the server dropped the stream
        }
    }

    // Each cycle's samples go to the device as they come, so that a block is complete in the
    // cycle that holds its last sample and a reset finds everything before it delivered. True
    // when a block ended in this cycle.
    bool Read() {
        const spa_io_position* pos = position_;
        bool completed = false;
        while (pw_buffer* b = pw_stream_dequeue_buffer(s_)) {
            const spa_data& data = b->buffer->datas[0];
            if (running_ && !d_.closing && !d_.Failed() && data.data && data.chunk && data.maxsize > 0) {
                const std::uint32_t offset = data.chunk->offset % data.maxsize;
                std::size_t n = std::min<std::size_t>(data.chunk->size, data.maxsize - offset);
                n -= n % align_;
                if (n > 0) {
                    d_.Push(static_cast<const BYTE*>(data.data) + offset, n);
                    completed = Mark(pos, n / align_) || completed;
                }
            }
            pw_stream_queue_buffer(s_, b);
        }
        return completed;
    }

    // Where the blocks of this capture end in its cycles, for a playback of them (CaptureMark).
    bool Mark(const spa_io_position* pos, std::uint64_t frames) {
        const std::uint64_t before = captured_;
        captured_ += frames;
        if (block_ == 0 || captured_ / block_ == before / block_) return false;
        if (!pos) return true;
        const std::uint64_t end = captured_ / block_ * block_;
        CaptureMark m;
        m.cycleNs = static_cast<std::int64_t>(pos->clock.nsec);
        m.cycleLength = CycleNs(pos);
        m.rate = rate_;
        m.blockFrames = block_;
        m.tail = static_cast<std::uint32_t>(end - before);
        // Cycles of whole frames alike (no rate conversion), counted from a cycle's start: every
        // block ends the same number of frames past a multiple of gcd(block, cycle).
        const std::uint64_t cycle = CycleFrames(pos, rate_);
        const bool even = pos->clock.rate.denom == rate_ && cycle == frames && cycle > 0;
        m.leastTail = even ? static_cast<std::uint32_t>(std::gcd<std::uint64_t>(block_, cycle)) : 1;
        std::lock_guard<std::mutex> g(gMarkLock);
        gMark = m;
        return true;
    }

    // Silence before a play's first block, so that none of the blocks to come is late. A block
    // handed over just after a capture cycle began plays from the next cycle on; one that ended
    // later in its cycle than the fewest frames any block ends with holds that difference.
    std::uint64_t Lead(std::int64_t cycleStart, std::int64_t cycleLength, std::uint64_t cycle) {
        CaptureMark m;
        {
            std::lock_guard<std::mutex> g(gMarkLock);
            m = gMark;
        }
        const std::uint64_t unknown = cycle;  // blocks from elsewhere: a cycle of margin
        if (m.rate != rate_ || m.blockFrames != block_ || m.cycleLength <= 0 || cycleLength <= 0) return unknown;
        // The mark belongs to this block: it completed within the last two cycles.
        const std::int64_t age = cycleStart - m.cycleNs;
        if (age < 0 || age > 2 * std::max(cycleLength, m.cycleLength) + 1000000) return unknown;
        std::uint64_t lead = m.tail > m.leastTail ? m.tail - m.leastTail : 0;
        // A block that came just before this cycle began may come just after it next time. A
        // paced playback in cycles long enough runs after its block came, in the cycle that
        // completed it.
        const bool waited = paced_ && cycleLength >= kShortestPacedCycle.count();
        if (!waited && arrived_ && cycleStart - arrived_ < kNearCycle.count()) lead += cycle;
        return lead;
    }

    // Playback fills each cycle of the graph as it comes, from the caller's blocks; silence
    // where it has none. Queuing nothing ahead keeps the delay to the cycle's own.
    void Write() {
        const spa_io_position* pos = position_;
        pw_buffer* b = pw_stream_dequeue_buffer(s_);
        if (!b) return;
        spa_data& data = b->buffer->datas[0];
        std::uint64_t frames = 0;
        if (data.data && data.chunk) {
            const std::uint64_t cycle = std::max<std::uint64_t>(CycleFrames(pos, rate_), 1);
            frames = std::min<std::uint64_t>(b->requested ? b->requested : cycle, data.maxsize / align_);
            auto* out = static_cast<BYTE*>(data.data);
            std::uint64_t done = 0;
            const bool live = running_ && !d_.closing && !d_.Failed();
            const std::int64_t now = pos ? static_cast<std::int64_t>(pos->clock.nsec) : MonotonicNs();
            if (live && !playing_ && d_.HasUnwritten()) {
                // A play starts: after a dry spell this short its blocks were late.
                if (dryAt_ && now - dryAt_ < std::chrono::nanoseconds(kDropoutWindow).count()) ++d_.stats.xruns;
                playing_ = true;
                lead_ = Lead(now, CycleNs(pos), cycle);
                arrived_ = 0;
            }
            if (live && playing_) {
                const std::uint64_t quiet = std::min(lead_, frames);
                Silence(out, quiet);
                lead_ -= quiet;
                done = quiet;
                const std::uint64_t got = d_.Pull(out + done * align_, (frames - done) * align_) / align_;
                done += got;
                dataFrames_ += got;
                if (done < frames) {
                    // The blocks ran out: the play ends, or its next block is late.
                    playing_ = false;
                    dryAt_ = now;
                }
            }
            Silence(out + done * align_, frames - done);
            data.chunk->offset = 0;
            data.chunk->stride = static_cast<std::int32_t>(align_);
            data.chunk->size = static_cast<std::uint32_t>(frames * align_);
        }
        b->size = frames;
        const std::uint64_t before = streamFrames_;
        pw_stream_queue_buffer(s_, b);
        streamFrames_ += frames;
        Heard(before);
        marks_.push_back({streamFrames_, dataFrames_});
        while (marks_.size() > 512) marks_.pop_front();
    }

    void Silence(BYTE* out, std::uint64_t frames) {
        if (frames) std::memset(out, d_.format.wBitsPerSample == 8 ? 0x80 : 0, frames * align_);
    }

    // What earlier cycles took has been played once the graph's delay has passed; headers
    // wholly played go back.
    void Heard(std::uint64_t taken) {
        pw_time t{};
        std::uint64_t pipe = 0;
        if (pw_stream_get_time_n(s_, &t, sizeof t) == 0 && t.rate.denom)
            pipe = t.buffered + static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.delay) * t.rate.num * rate_ / t.rate.denom);
        const std::uint64_t played = taken > pipe ? taken - pipe : 0;
        while (!marks_.empty() && marks_.front().first <= played) {
            heard_ = std::max(heard_, marks_.front().second);
            marks_.pop_front();
        }
        d_.Played(heard_ * align_);
    }

    // Every kWatch while there is work: a round trip to the server, and the device given up
    // when the server stays silent.
    void Watch() {
        if (!s_ || broken_) return;
        std::lock_guard<std::recursive_mutex> g(d_.lock);
        if (d_.closing || d_.Failed()) return;
        const bool work = d_.input ? running_ : d_.HasPending();
        if (!work) {
            lastServer_ = MonotonicNs();
            return;
        }
        if (syncing_ && conn_->synced - syncSeq_ >= 0) {
            syncing_ = false;
            lastServer_ = MonotonicNs();
        }
        const std::int64_t silent = MonotonicNs() - lastServer_;
        if (silent > std::chrono::nanoseconds(kStall).count()) {
            broken_ = true;
            ReportDeviceError("the sound server stopped taking or giving samples");
            d_.Fail();  // the server stopped answering: an error, not a hang
            return;
        }
        if (silent > std::chrono::nanoseconds(kWatch).count() && !syncing_) {
            syncing_ = true;
            syncSeq_ = pw_core_sync(PipeWireLoop::Core(*conn_), PW_ID_CORE, 0);
        }
    }

    // With the loop locked.
    void Disconnect() {
        if (!s_) return;
        LeavePacing();
        loop_.Remove(this);
        loop_.FreeTimer(watch_);
        // Off the graph's thread before the listener goes: removed while a cycle runs, it can
        // leave that cycle's process event without its stream.
        switching_ = Switch::Leaving;
        pw_stream_disconnect(s_);
        if (listening_) spa_hook_remove(&listener_);
        listening_ = false;
        pw_stream_destroy(s_);
        switching_ = Switch::None;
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
    spa_source* watch_ = nullptr;
    bool syncing_ = false;
    int syncSeq_ = 0;
    bool active_ = false;
    enum class Switch { None, Leaving, Coming };
    Switch switching_ = Switch::None;  // off the server, or connecting again out of the paced playbacks
    bool unpaced_ = false;             // to connect again before it plays
    std::uint32_t applied_ = 0;  // frames of the latency asked for
    std::atomic<std::int64_t> lastServer_{0};             // when the graph last ran the stream
    std::atomic<spa_io_position*> position_{nullptr};     // the graph's, while the stream is connected
    // With the device locked.
    std::atomic<bool> broken_{false};
    std::atomic<bool> paced_{false};  // playback: run by a capture's cycles
    bool streaming_ = false;          // with gPace.lock held
    bool running_ = false, sized_ = false;
    std::uint32_t block_ = 0;        // frames of the caller's newest block
    std::uint64_t captured_ = 0;     // capture: frames since the start
    // Playback: frames written since the open or the flush, all and the caller's; the caller's
    // heard; the stream's frame where each cycle ended, with the caller's frames up to there.
    std::uint64_t streamFrames_ = 0, dataFrames_ = 0, heard_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> marks_;
    bool playing_ = false;           // a play's blocks are being written
    std::uint64_t lead_ = 0;         // silence still to go before them
    std::int64_t arrived_ = 0;       // when the first block of the next play came
    std::int64_t dryAt_ = 0;         // when the last play ran out
};

class PipeWireBackend : public ServerBackend<PipeWireLoop, PipeWireStream> {
public:
    PipeWireBackend() : ServerBackend("PipeWire ") {}
    MMRESULT Query(bool, const WAVEFORMATEX&) override {
        return PipeWireLoop::Get().Answers() ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
    }
    SoundLine* Sounds() override { return &PipeWireSoundLine(); }
    // PipeWire itself where it answers, unless the environment names a pulse server and not a
    // PipeWire one: that server is the one meant, whatever daemon the session runs.
    bool ServesByDefault() override {
        return (!std::getenv("PULSE_SERVER") || std::getenv("PIPEWIRE_REMOTE")) && PipeWireLoop::Get().Answers();
    }

protected:
    MMRESULT Connect(PipeWireStream& s) override {
        auto conn = PipeWireLoop::Get().Connection();
        return conn ? s.Connect(conn) : MMSYSERR_NODRIVER;
    }
};

}  // namespace

namespace winmm_detail {

Backend& PipeWireBackendInstance() {
    static PipeWireBackend b;
    return b;
}

}  // namespace winmm_detail
