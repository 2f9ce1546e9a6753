// The sound player's line on PipeWire: one playback stream kept running on silence while sounds
// keep coming, each sound placed a fixed lead after its call in the stream's own frames, on the
// beat grid when the sounds are beats. A stream opened per sound starts after whatever delay
// the graph's scheduling gives it, and a metronome hears that as an uneven beat.
#include "platform/winmm/pipewire/PipeWireSoundLine.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/winmm/LockedSoundLine.h"
#include "platform/winmm/SoundGrid.h"
#include "platform/winmm/pipewire/PipeWireLoop.h"
#include "platform/winmm/pipewire/PipeWireStreams.h"

using namespace winmm_detail;

namespace {

// From the call to the sound's first sample: more than the line holds queued and the graph delays.
constexpr std::uint64_t kLeadUs = 50000;
// What each buffer of the line holds, at least a cycle of the graph. The stream has two buffers:
// one the graph plays, one queued behind it; with a buffer of one short cycle (5 ms where another
// client asks for it), a loop thread that comes that late leaves the graph a cycle of silence,
// and every sound after it a cycle late.
constexpr std::uint64_t kChunkUs = 15000;
constexpr std::uint64_t kCycleUs = 10000;    // the latency it asks of the graph
constexpr auto kLinger = std::chrono::seconds(5);  // idle time after which the line closes
constexpr std::uint64_t kMarginUs = 150000;  // how much longer than its lead and audio a sound may take

std::int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Everything with the loop locked; the loop's thread feeds the stream.
class Line {
public:
    bool Open(const WAVEFORMATEX& f) {
        if (s_ && (!SoundLine::SameFormat(format_, f) || !Good())) Close();
        if (s_) return true;
        conn_ = loop_.Connection();
        if (!conn_) return false;
        format_ = f;
        s_ = NewWaveStream(PipeWireLoop::Core(*conn_), f, false, "Sounds",
                           static_cast<std::uint32_t>(f.nSamplesPerSec * kCycleUs / 1000000));
        if (!s_) return false;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void*, pw_stream_state, pw_stream_state, const char*) { PipeWireLoop::Get().Signal(); };
            e.process = [](void* u) { static_cast<Line*>(u)->Feed(); };
            e.io_changed = [](void* u, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position) static_cast<Line*>(u)->position_ = static_cast<spa_io_position*>(area);
            };
            return e;
        }();
        pw_stream_add_listener(s_, &listener_, &events, this);
        written_ = cycle_ = 0;
        out_.clear();
        taken_ = {};
        position_ = nullptr;
        grid_.Reset();
        grid_.SetPeriod(double(periodUs_) * f.nSamplesPerSec / 1e6);
        if (ConnectWaveStream(s_, f, false, false) < 0 || !StreamNegotiated(s_)) {
            Close();
            return false;
        }
        if (!linger_) linger_ = loop_.NewTimer([](void* u, std::uint64_t) { static_cast<Line*>(u)->Linger(); }, this);
        if (!wake_) wake_ = loop_.NewTimer([](void*, std::uint64_t) { PipeWireLoop::Get().Signal(); }, nullptr);
        Touch();
        return true;
    }

    void Close() {
        pending_ = {};
        if (s_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(s_);
        }
        s_ = nullptr;
        conn_.reset();
        loop_.Signal();
    }

    // Plays the sound `kLeadUs` after now; returns once the server has played it.
    bool Play(const WAVEFORMATEX& f, const BYTE* data, DWORD size) {
        if (!Open(f)) return false;
        Touch();
        const std::uint64_t frames = size / f.nBlockAlign;
        const std::uint64_t wanted = Heard() + f.nSamplesPerSec * kLeadUs / 1000000;
        pending_ = {data, frames * f.nBlockAlign, 0, grid_.Place(wanted, written_) * f.nBlockAlign};
        const std::uint64_t end = pending_.start / f.nBlockAlign + frames;
        const auto limit = std::chrono::microseconds(kLeadUs + kMarginUs + frames * 1000000 / f.nSamplesPerSec);
        playing_ = true;
        Feed();
        // A buffer the graph takes feeds the line and wakes this wait; so does a timer set for
        // the sound's end, as a buffer holds more than a cycle.
        const bool heard = loop_.Wait(
            [&] {
                if (!Good()) return true;
                if (pending_.data) return false;
                const std::uint64_t h = Heard();
                if (h < end) loop_.Arm(wake_, std::chrono::microseconds(std::max<std::uint64_t>((end - h) * 1000000 / f.nSamplesPerSec, 1000)));
                return h >= end;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        const bool played = heard && Good() && !pending_.data;
        pending_ = {};
        playing_ = false;
        if (!played) Close();  // a server that stopped answering: the next sound opens anew
        Touch();
        return played;
    }

    // The sounds to come are beats `periodUs` apart; a pulse that ends lets the line go at once.
    void SetPeriod(DWORD periodUs) {
        periodUs_ = periodUs;
        if (periodUs == 0)
            Close();
        else if (s_)
            grid_.SetPeriod(double(periodUs) * format_.nSamplesPerSec / 1e6);
    }

private:
    bool Good() const {
        if (!s_ || !conn_ || !PipeWireLoop::Alive(*conn_)) return false;
        const pw_stream_state st = pw_stream_get_state(s_, nullptr);
        return st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING;
    }

    // Frames of the line the graph has played: those before the buffer it plays, and of that one
    // what the graph's clock has run since it took it, less what is still on its way to the sink,
    // as of now.
    std::uint64_t Heard() {
        pw_time t{};
        if (!s_ || pw_stream_get_time_n(s_, &t, sizeof t) < 0 || t.rate.denom == 0) return 0;
        NoteTaken(t);
        const double rate = format_.nSamplesPerSec;
        const double delay = std::max<double>(0, double(t.delay) * t.rate.num * rate / t.rate.denom);
        const double since = std::max<double>(0, double(MonotonicNs() - t.now) * rate / 1e9);
        const double run = double(std::int64_t(t.ticks - taken_.ticks)) * t.rate.num * rate / t.rate.denom + since;
        const double played = double(taken_.start) + std::clamp(run, 0.0, double(taken_.frames)) -
                              double(t.buffered) - delay;
        return played > 0 ? static_cast<std::uint64_t>(std::llround(played)) : 0;
    }

    // Notes the buffers the graph has taken from the queue since the last look: the last one taken
    // is the one it plays, from the cycle it was taken in.
    void NoteTaken(const pw_time& t) {
        const std::uint64_t left = written_ - std::min<std::uint64_t>(t.queued, written_);
        bool taken = false;
        while (!out_.empty() && out_.front().start < left) {
            taken_ = out_.front();
            out_.pop_front();
            taken = true;
        }
        if (taken) taken_.ticks = t.ticks;
    }

    // Keeps a buffer queued behind the one the graph plays: silence, and the pending sound where
    // it was placed.
    void Feed() {
        if (!s_) return;
        const std::size_t align = format_.nBlockAlign;
        pw_time t{};
        std::uint64_t queued = 0;
        if (pw_stream_get_time_n(s_, &t, sizeof t) == 0 && t.rate.denom) {
            queued = t.queued;
            NoteTaken(t);
        }
        if (const std::uint64_t c = CycleFrames(position_, format_.nSamplesPerSec)) cycle_ = std::min<std::uint64_t>(c, 1u << 16);
        const std::uint64_t cycle = cycle_ ? cycle_ : format_.nSamplesPerSec * kCycleUs / 1000000;
        const std::uint64_t chunk = std::max<std::uint64_t>(format_.nSamplesPerSec * kChunkUs / 1000000, cycle);
        while (queued < chunk) {
            pw_buffer* b = pw_stream_dequeue_buffer(s_);
            if (!b) break;
            spa_data& d = b->buffer->datas[0];
            std::size_t n = 0;
            if (d.data && d.chunk) {
                const std::size_t want = std::clamp<std::size_t>(chunk, 1, d.maxsize / align);
                auto* out = static_cast<BYTE*>(d.data);
                while (n < want) {
                    const std::uint64_t at = written_ * align;
                    std::size_t part = want - n;
                    if (pending_.data && at >= pending_.start) {
                        part = std::min<std::size_t>(part, (pending_.size - pending_.done) / align);
                        std::memcpy(out + n * align, pending_.data + pending_.done, part * align);
                        if ((pending_.done += part * align) >= pending_.size) pending_.data = nullptr;
                    } else {
                        if (pending_.data) part = std::min<std::size_t>(part, (pending_.start - at) / align);
                        std::memset(out + n * align, format_.wBitsPerSample == 8 ? 0x80 : 0, part * align);
                    }
                    n += part;
                    written_ += part;
                }
                d.chunk->offset = 0;
                d.chunk->stride = static_cast<std::int32_t>(align);
                d.chunk->size = static_cast<std::uint32_t>(n * align);
            }
            b->size = n;
            if (n) out_.push_back({written_ - n, n, 0});
            pw_stream_queue_buffer(s_, b);
            queued += n;
            if (n == 0) break;
        }
        loop_.Signal();
    }

    // The line closes after a while without sounds.
    void Touch() { loop_.Arm(linger_, std::chrono::duration_cast<std::chrono::microseconds>(kLinger)); }
    void Linger() {
        // A sound that plays touches the line at its end; a pulse keeps it.
        if (!playing_ && periodUs_ == 0) Close();
    }

    struct Pending {
        const BYTE* data = nullptr;  // null: none, or all written
        std::size_t size = 0, done = 0;
        std::uint64_t start = 0;  // bytes since the open
    };
    struct Out {
        std::uint64_t start = 0, frames = 0;  // of the line
        std::uint64_t ticks = 0;              // the graph's clock when it took the buffer
    };

    PipeWireLoop& loop_ = PipeWireLoop::Get();
    std::shared_ptr<PipeWireConn> conn_;
    WAVEFORMATEX format_{};
    pw_stream* s_ = nullptr;
    spa_hook listener_{};
    std::uint64_t written_ = 0;  // frames since the open
    std::uint64_t cycle_ = 0;    // frames of the line the graph takes each cycle
    std::deque<Out> out_;        // buffers queued, in order
    Out taken_;           // the one the graph took last
    spa_io_position* position_ = nullptr;  // the graph's, while the stream is connected
    Pending pending_;
    bool playing_ = false;  // a call waits for its sound
    DWORD periodUs_ = 0;
    SoundGrid grid_;
    spa_source* linger_ = nullptr;
    spa_source* wake_ = nullptr;
};

}  // namespace

SoundLine& winmm_detail::PipeWireSoundLine() {
    static LockedSoundLine<Line, PipeWireLoop::Locked> lines;
    return lines;
}
