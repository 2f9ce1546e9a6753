// The sound player's line on a sound server: one playback stream kept running on silence while
// sounds keep coming, each sound placed a fixed lead after its call in the stream's own clock,
// as the server times it. A stream opened per sound starts after whatever delay the server's
// scheduling gives it, and a metronome hears that as an uneven beat.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/winmm/LockedSoundLine.h"
#include "platform/winmm/SoundGrid.h"
#include "platform/winmm/pulse/PulseLoop.h"
#include "platform/winmm/pulse/PulseSoundLine.h"

using namespace winmm_detail;

namespace {

// From the call to the sound's first sample: more than the server holds of the line.
constexpr pa_usec_t kLeadUs = 50000;
constexpr pa_usec_t kQueueUs = 30000, kRequestUs = 10000;  // what the line keeps queued, refilled by
constexpr pa_usec_t kLingerUs = 5000000;                     // idle time after which the line closes
constexpr pa_usec_t kMarginUs = 150000;  // how much longer than its lead and audio a sound may take
// A sink's clock runs apart from the system's (the test server's null sink some 100 ppm fast,
// more with short blocks), and the calls keep to the system's. So the beat is placed in the
// system's time, and the line's clock, the server's timing fitted against the system's over the
// last seconds, says which of the line's samples sound then: the clicks keep to their calls, and
// the line never writes further ahead of them than it queues. While the stream settles the fit
// follows the server's timing point by point; it starts again from the server's timing when that
// parts from it by more than kJumpUs (a stall: the line lost time).
constexpr pa_usec_t kSettleUs = 1000000;
constexpr pa_usec_t kJumpUs = 10000;
constexpr double kFitUs = 30e6;        // how long a reading counts in the fit (its weight's time constant)
// The rate starts from the last one known (1 after an open) and moves to the readings' as their
// spread in time grows past this, so a click never jumps when the rate is learnt.
constexpr double kRateSpanUs = 2e6;
constexpr double kMaxRateOff = 1e-3;   // no sink's clock runs further off than this

// A line through (monotonic time, stream time) readings, in microseconds, each reading's weight
// falling with its age.
class ClockFit {
public:
    bool Known() const { return known_; }
    void Restart(double t, double T) {
        known_ = true;
        prior_ = rate_;
        w_ = 1;
        mt_ = last_ = t;
        mT_ = T;
        ctt_ = ctT_ = 0;
    }
    void Add(double t, double T) {
        if (!known_) return Restart(t, T);
        const double decay = std::exp(-std::max(0.0, t - last_) / kFitUs);
        last_ = std::max(last_, t);
        const double kept = w_ * decay;
        w_ = kept + 1;
        const double dt = t - mt_, dT = T - mT_;
        mt_ += dt / w_;
        mT_ += dT / w_;
        ctt_ = ctt_ * decay + kept / w_ * dt * dt;
        ctT_ = ctT_ * decay + kept / w_ * dt * dT;
        const double prior = w_ * kRateSpanUs * kRateSpanUs;
        rate_ = std::clamp((ctT_ + prior * prior_) / (ctt_ + prior), 1 - kMaxRateOff, 1 + kMaxRateOff);
    }
    double At(double t) const { return mT_ + rate_ * (t - mt_); }  // stream time at monotonic t
    void Forget() {
        known_ = false;
        rate_ = prior_ = 1;
    }

private:
    bool known_ = false;
    double w_ = 0, mt_ = 0, mT_ = 0, last_ = 0, ctt_ = 0, ctT_ = 0;
    double rate_ = 1, prior_ = 1;  // stream time per monotonic time: fitted, and where the fit started
};

// Everything with the loop locked; the loop's thread feeds the stream.
class Line {
public:
    ~Line() { Close(); }

    bool Open(const WAVEFORMATEX& f) {
        if (s_ && (!SoundLine::SameFormat(format_, f) || !PA_STREAM_IS_GOOD(pa_stream_get_state(s_)))) Close();
        if (s_) return true;
        pa_context* c = loop_.Context();
        if (!c) return false;
        format_ = f;
        s_ = NewServerStream(c, f, "Sounds");
        if (!s_) return false;
        silence_.assign(pa_usec_to_bytes(kRequestUs, pa_stream_get_sample_spec(s_)), f.wBitsPerSample == 8 ? 0x80 : 0);
        pa_stream_set_state_callback(s_, [](pa_stream*, void*) { PulseLoop::Get().Signal(); }, nullptr);
        pa_stream_set_write_callback(s_, [](pa_stream*, std::size_t, void* u) { static_cast<Line*>(u)->Feed(); }, this);
        pa_stream_set_latency_update_callback(s_, [](pa_stream*, void*) { PulseLoop::Get().Signal(); }, nullptr);
        pa_buffer_attr a;
        a.maxlength = static_cast<std::uint32_t>(-1);
        a.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kQueueUs, pa_stream_get_sample_spec(s_)));
        a.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestUs, pa_stream_get_sample_spec(s_)));
        a.prebuf = a.minreq;
        a.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        written_ = 0;
        clock_.Forget();
        openedAt_ = pa_rtclock_now();
        playingAt_ = 0;
        settled_ = false;
        grid_.Reset();
        grid_.SetPeriod(double(periodUs_) * f.nSamplesPerSec / 1e6);
        if (pa_stream_connect_playback(s_, nullptr, &a, flags, nullptr, nullptr) < 0 || !StreamReady(s_)) {
            Close();
            return false;
        }
        Touch();
        return true;
    }

    void Close() {
        pending_ = {};
        if (linger_) {
            loop_.Api()->time_free(linger_);
            linger_ = nullptr;
        }
        if (s_) DetachServerStream(s_);
        s_ = nullptr;
        loop_.Signal();
    }

    // Plays the sound `kLeadUs` after now; returns once the server has played it.
    bool Play(const WAVEFORMATEX& f, const BYTE* data, DWORD size) {
        if (!Open(f)) return false;
        Touch();
        const std::uint64_t frames = size / f.nBlockAlign;
        const pa_usec_t now = pa_rtclock_now();
        Observe(now);
        // The grid is in frames of the system's time since the open; the written frames the
        // line can no longer place before, in that time.
        const double rate = f.nSamplesPerSec;
        const std::uint64_t writtenFrames = written_ / f.nBlockAlign;
        const double wanted = double(now - openedAt_ + kLeadUs) * rate / 1e6;
        const double writtenAt = double(now - openedAt_) + (double(writtenFrames) * 1e6 / rate - Clock(now));
        const std::uint64_t point = grid_.Place(static_cast<std::uint64_t>(std::llround(wanted)),
                                                static_cast<std::uint64_t>(std::ceil(std::max(0.0, writtenAt) * rate / 1e6)));
        const double sounds = std::max(0.0, Clock(double(openedAt_) + double(point) * 1e6 / rate) * rate / 1e6);
        const std::uint64_t start = std::max(static_cast<std::uint64_t>(std::llround(sounds)), writtenFrames);
        pending_ = {data, frames * f.nBlockAlign, 0, start * f.nBlockAlign};
        const std::uint64_t end = start + frames;
        const auto limit = std::chrono::microseconds(kLeadUs + kMarginUs + frames * 1000000 / f.nSamplesPerSec);
        playing_ = true;
        Feed();
        const bool heard = loop_.Wait(
            [&] {
                if (!s_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) return true;
                if (pending_.data) return false;
                const std::uint64_t h = Heard();
                if (h < end) Wake(pa_bytes_to_usec((end - h) * f.nBlockAlign, pa_stream_get_sample_spec(s_)));
                return h >= end;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        const bool played = heard && s_ && PA_STREAM_IS_GOOD(pa_stream_get_state(s_)) && !pending_.data;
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
    // Frames of the line the server has played.
    std::uint64_t Heard() {
        const pa_usec_t now = pa_rtclock_now();
        Observe(now);
        return static_cast<std::uint64_t>(std::max(0.0, Clock(double(now))) * format_.nSamplesPerSec / 1e6);
    }

    // Takes the server's timing of the stream at `now` into the line's clock.
    void Observe(pa_usec_t now) {
        pa_usec_t t = 0;
        if (!s_ || pa_stream_get_time(s_, &t) < 0) return;
        // Until the server plays the stream its time stands at 0.
        if (t == 0 || !settled_) {
            clock_.Restart(double(now), double(t));
            if (t > 0 && !settled_) {
                if (!playingAt_) playingAt_ = now;
                settled_ = now >= playingAt_ + kSettleUs;
            }
            return;
        }
        if (std::fabs(double(t) - clock_.At(double(now))) > double(kJumpUs))
            clock_.Restart(double(now), double(t));
        else
            clock_.Add(double(now), double(t));
    }
    // The line's time played, in microseconds, at the monotonic `now`.
    double Clock(double now) const { return clock_.Known() ? clock_.At(now) : 0; }

    // Fills what the server asks for: silence, and the pending sound where it was placed.
    void Feed() {
        if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY) return;
        std::size_t room = pa_stream_writable_size(s_);
        if (room == static_cast<std::size_t>(-1)) return;
        room -= room % format_.nBlockAlign;
        while (room > 0) {
            const BYTE* from = silence_.data();
            std::size_t n = std::min(room, silence_.size());
            if (pending_.data && written_ >= pending_.start) {
                from = pending_.data + pending_.done;
                n = std::min<std::size_t>(room, pending_.size - pending_.done);
            } else if (pending_.data) {
                n = std::min<std::size_t>(n, pending_.start - written_);
            }
            if (pa_stream_write(s_, from, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            written_ += n;
            room -= n;
            if (pending_.data && from != silence_.data() && (pending_.done += n) == pending_.size) pending_.data = nullptr;
        }
        loop_.Signal();
    }

    // The waiting call looks again after `usec`.
    void Wake(pa_usec_t usec) {
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, std::max<pa_usec_t>(usec, 1000));
        pa_mainloop_api* api = loop_.Api();
        if (wake_)
            api->time_restart(wake_, &tv);
        else
            wake_ = api->time_new(api, &tv, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) { PulseLoop::Get().Signal(); }, nullptr);
    }

    // The line closes after a while without sounds.
    void Touch() {
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, kLingerUs);
        pa_mainloop_api* api = loop_.Api();
        if (linger_)
            api->time_restart(linger_, &tv);
        else
            linger_ = api->time_new(
                api, &tv,
                [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                    auto* self = static_cast<Line*>(u);
                    // A sound that plays touches the line at its end; a pulse keeps it.
                    if (!self->playing_ && self->periodUs_ == 0) self->Close();
                },
                this);
    }

    struct Pending {
        const BYTE* data = nullptr;  // null: none, or all written
        std::size_t size = 0, done = 0;
        std::uint64_t start = 0;  // bytes since the open
    };

    PulseLoop& loop_ = PulseLoop::Get();
    WAVEFORMATEX format_{};
    pa_stream* s_ = nullptr;
    std::vector<BYTE> silence_;
    std::uint64_t written_ = 0;  // bytes since the open
    Pending pending_;
    bool playing_ = false;  // a call waits for its sound
    DWORD periodUs_ = 0;
    ClockFit clock_;
    pa_usec_t openedAt_ = 0, playingAt_ = 0;  // pa_rtclock_now()
    bool settled_ = false;
    SoundGrid grid_;
    pa_time_event* linger_ = nullptr;
    pa_time_event* wake_ = nullptr;
};

}  // namespace

SoundLine& winmm_detail::PulseSoundLine() {
    static LockedSoundLine<Line, PulseLoop::Locked> lines;
    return lines;
}
