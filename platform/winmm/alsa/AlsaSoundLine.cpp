// The sound player's line on ALSA: one playback stream, kept running on silence while sounds
// keep coming, each sound placed a fixed lead after its call in the stream's own sample clock as
// the server runs it, the beats of a pulse on a grid of their period. A stream opened per sound
// starts after whatever delay the server's scheduling gives it, and a metronome hears that as an
// uneven beat. The silence is kept by what the server has taken, not by the delay it reports,
// which some servers let drift from what they actually play.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winmm/SoundGrid.h"
#include "platform/winmm/alsa/AlsaPcm.h"
#include "platform/winmm/alsa/AlsaSoundLine.h"

using namespace winmm_detail;

namespace {

using Clock = std::chrono::steady_clock;

// From the call to the sound's first sample: room for what the silence keeps queued, and for
// opening a line where none is ready. The same for every sound, so that a beat keeps its place.
constexpr auto kLead = std::chrono::milliseconds(50);
constexpr double kLowSeconds = 0.02;     // the silence keeps at least this much more than the
                                         // server's largest take queued,
constexpr double kChunkSeconds = 0.005;  // added this much at a time
// Idle time after which the line closes, unless the sounds are beats of a pulse, which keep it
// open as long as the pulse lasts.
constexpr auto kLinger = std::chrono::seconds(5);
// A server that ran a stream dry may wait for more than the low mark before it plays on, while
// taking nothing: silence is added when nothing was taken for this long.
constexpr auto kStuck = std::chrono::milliseconds(30);
// The buffer bounds what is queued, so the lead always reaches beyond it.
constexpr unsigned kPeriodUs = 10000, kBufferUs = 40000;
constexpr auto kMargin = std::chrono::seconds(2);  // how long a stream may take nothing
// How much longer than its lead and audio a sound may take: its caller waits no longer.
constexpr auto kPlayMargin = std::chrono::milliseconds(150);
// Readings of the server's position the line's clock looks back over.
constexpr std::size_t kClockSamples = 128;

// The line's sample clock as the server runs it: which frame of the stream the server takes at a
// given moment. The server takes the stream in blocks of its own, so a reading is behind by as
// long as it came after the last take; the readings that came right after one are on time, and
// the clock goes by the most advanced reading of the recent ones. Only the offset is learnt: the
// server's rate is the stream's, within a few parts in 10^5 that the window follows.
class ServerClock {
public:
    explicit ServerClock(double rate) : rate_(rate) {}
    bool Known() const { return !offsets_.empty(); }
    void Restart() { offsets_.clear(); }
    void Sample(Clock::time_point t, std::uint64_t taken) {
        if (offsets_.empty()) origin_ = t;
        if (offsets_.size() == kClockSamples) offsets_.pop_front();
        offsets_.push_back(static_cast<double>(taken) - Ideal(t));
        offset_ = *std::max_element(offsets_.begin(), offsets_.end());
    }
    double At(Clock::time_point t) const { return Ideal(t) + offset_; }

private:
    double Ideal(Clock::time_point t) const { return std::chrono::duration<double>(t - origin_).count() * rate_; }

    const double rate_;
    Clock::time_point origin_;
    std::deque<double> offsets_;
    double offset_ = 0;
};

class Line {
public:
    Line(const WAVEFORMATEX& f, snd_pcm_t* pcm, snd_pcm_uframes_t buffer)
        : format(f), pcm_(pcm), buffer_(buffer), silence_(Frames(kChunkSeconds) * f.nBlockAlign, f.wBitsPerSample == 8 ? 0x80 : 0),
          clock_(f.nSamplesPerSec) {
        lastUse_ = Clock::now();
    }

    const WAVEFORMATEX format;

    // Starts the thread that keeps the line fed; it owns the line from then on and closes it.
    static void Run(const std::shared_ptr<Line>& line) {
        std::thread([line] { line->Feed(); }).detach();
    }

    // True while the line plays; it then stays open for a while longer.
    bool Claim() {
        std::lock_guard<std::mutex> g(m_);
        lastUse_ = Clock::now();
        return !ended_ && !broken_;
    }

    // The sounds to come are beats `periodUs` apart (0: no longer).
    void SetPeriod(DWORD periodUs) {
        std::lock_guard<std::mutex> g(m_);
        pulse_ = periodUs != 0;
        grid_.SetPeriod(double(periodUs) * format.nSamplesPerSec / 1e6);
    }

    // Ends the feeding; waits a little for the close unless the server stopped answering.
    void Stop(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> l(m_);
        stop_ = true;
        changed_.notify_all();
        if (!broken_) changed_.wait_for(l, wait, [this] { return closed_; });
    }

    // Plays the sound `kLead` after `called`, or on its beat; returns once it has been heard.
    bool Play(const BYTE* data, std::size_t frames, Clock::time_point called) {
        std::unique_lock<std::mutex> l(m_);
        if (ended_ || broken_) return false;
        lastUse_ = Clock::now();
        const Position now = Poll();
        // Where the call falls in the stream, by the server's own clock once it has one.
        double wanted = static_cast<double>(now.taken) +
                        std::chrono::duration<double>(called + kLead - Clock::now()).count() * format.nSamplesPerSec;
        if (clock_.Known()) wanted = clock_.At(called + kLead);
        // The feeding thread writes it when the silence has reached its place, so that no more
        // than usual is ever queued: a server sizes its own buffering after the stream's.
        pending_ = {data, frames, grid_.Place(static_cast<std::uint64_t>(std::max(wanted, 0.0)), written_)};
        const std::uint64_t end = pending_.start + frames;
        changed_.notify_all();
        const auto deadline = Clock::now() + kLead + std::chrono::milliseconds(frames * 1000 / format.nSamplesPerSec) + kPlayMargin;
        // Heard when the stream's clock has passed the end; the silence that follows keeps the
        // stream going meanwhile.
        playing_ = true;
        while (!broken_ && !ended_) {
            auto next = std::chrono::microseconds(10000);
            if (!pending_.data) {
                const std::uint64_t heard = Poll().heard;
                if (heard >= end) break;
                next = std::min(next, std::chrono::microseconds((end - heard) * 1000000 / format.nSamplesPerSec));
            }
            if (Clock::now() > deadline) {
                broken_ = true;
                break;
            }
            changed_.wait_for(l, std::max<std::chrono::microseconds>(next, std::chrono::milliseconds(1)));
        }
        const bool played = !broken_ && !ended_ && !pending_.data;
        pending_ = {};
        playing_ = false;
        lastUse_ = Clock::now();
        return played;
    }

private:
    std::uint64_t Frames(double seconds) const { return static_cast<std::uint64_t>(seconds * format.nSamplesPerSec); }

    // The largest block the server has taken at once.
    std::uint64_t Take() const { return std::min<std::uint64_t>(largestTake_, buffer_ / 2); }

    struct Position {
        std::uint64_t taken = 0;  // frames the server has taken from the stream's buffer
        std::uint64_t heard = 0;  // of those, what it reports played as well
    };

    // Where the server is in the stream; all of it taken once the stream ran dry.
    Position Poll() {
        snd_pcm_sframes_t avail = 0, delay = 0;
        int err = snd_pcm_avail_delay(pcm_, &avail, &delay);
        if (err == -EPIPE || snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN) {
            snd_pcm_prepare(pcm_);
            // The server played silence of its own meanwhile: the stream's clock starts afresh.
            clock_.Restart();
            grid_.Reset();
            taken_ = written_;
            return {written_, written_};
        }
        if (err == -ESTRPIPE && snd_pcm_recover(pcm_, err, 1) < 0) broken_ = true;
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) broken_ = true;
        // Other errors: no timing yet (a server answers it once the stream runs).
        if (err < 0) return {taken_, taken_};
        const std::uint64_t room = std::min<std::uint64_t>(std::max<snd_pcm_sframes_t>(avail, 0), buffer_);
        const std::uint64_t queued = buffer_ - room;
        Position p;
        p.taken = written_ > queued ? written_ - queued : 0;
        p.taken = std::max(p.taken, taken_);
        const std::uint64_t late = delay > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(delay), written_) : 0;
        p.heard = std::min(p.taken, written_ - late);
        if (p.taken > taken_) {
            largestTake_ = std::max(largestTake_, p.taken - taken_);
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) clock_.Sample(Clock::now(), p.taken);
        }
        taken_ = p.taken;
        return p;
    }

    void WriteSilence(std::uint64_t frames) {
        const std::size_t chunk = silence_.size() / format.nBlockAlign;
        while (frames > 0 && !broken_) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, chunk));
            Write(silence_.data(), n);
            frames -= n;
        }
    }

    // Writes all of it, waiting for room; a stream that takes nothing for the margin is broken.
    void Write(const BYTE* data, std::size_t frames) {
        auto lastProgress = Clock::now();
        for (int recoveries = 0; frames > 0 && !broken_;) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
            if (n == -EAGAIN || n == 0) {
                if (Clock::now() - lastProgress > kMargin) broken_ = true;
                else snd_pcm_wait(pcm_, 10);
                continue;
            }
            if (n < 0) {
                if (++recoveries > 3 || snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) broken_ = true;
                continue;
            }
            lastProgress = Clock::now();
            written_ += static_cast<std::uint64_t>(n);
            data += static_cast<std::size_t>(n) * format.nBlockAlign;
            frames -= static_cast<std::size_t>(n);
        }
    }

    void Feed() {
        const std::uint64_t chunk = Frames(kChunkSeconds);
        std::unique_lock<std::mutex> l(m_);
        std::uint64_t lastTaken = 0;
        auto lastMove = Clock::now();
        while (!stop_ && !broken_ && (playing_ || pulse_ || Clock::now() - lastUse_ < kLinger)) {
            const std::uint64_t low = std::min(Frames(kLowSeconds) + Take(), buffer_ - 2 * chunk);
            std::uint64_t taken = Poll().taken;
            const auto now = Clock::now();
            if (taken != lastTaken) {
                lastTaken = taken;
                lastMove = now;
            }
            const bool stuck = now - lastMove > kStuck;
            if (stuck) lastMove = now;
            if (pending_.data && pending_.start <= written_ + chunk) {
                if (pending_.start > written_) WriteSilence(pending_.start - written_);
                Write(pending_.data, pending_.frames);
                pending_.data = nullptr;
                changed_.notify_all();
                taken = Poll().taken;
            } else if ((written_ - taken < low || stuck) && !broken_) {
                WriteSilence(chunk);
            }
            // Started once the low mark is there (or the whole of a shorter sound): a server that
            // takes a block the stream does not hold fills it with something of its own.
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && (written_ - taken >= low || (playing_ && !pending_.data)))
                snd_pcm_start(pcm_);
            // Back when the queue reaches its low mark again.
            const std::uint64_t queued = written_ - taken;
            const auto sleep = std::chrono::microseconds(queued > low ? (queued - low) * 1000000 / format.nSamplesPerSec : 0);
            changed_.wait_for(l, std::clamp<std::chrono::microseconds>(sleep, std::chrono::milliseconds(1),
                                                                        std::chrono::milliseconds(20)));
        }
        ended_ = true;
        changed_.notify_all();
        const bool broken = broken_;
        l.unlock();
        // A server that stopped answering may hold the close; nobody waits for it then.
        if (!broken) snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        l.lock();
        closed_ = true;
        changed_.notify_all();
    }

    struct Pending {
        const BYTE* data = nullptr;  // null: none, or written
        std::size_t frames = 0;
        std::uint64_t start = 0;  // in frames since the open
    };

    snd_pcm_t* const pcm_;
    const std::uint64_t buffer_;
    const std::vector<BYTE> silence_;
    std::mutex m_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;  // frames since the open
    std::uint64_t taken_ = 0;    // of those, taken by the server
    std::uint64_t largestTake_ = 0;
    ServerClock clock_;
    Pending pending_;
    SoundGrid grid_;
    bool pulse_ = false;  // the sounds are beats of a pulse: the line stays open
    Clock::time_point lastUse_;
    bool stop_ = false, broken_ = false, ended_ = false, closed_ = false;
    bool playing_ = false;  // a call waits for its sound
};

// The line always runs 16-bit: what a server fills a gap of an unsigned 8-bit stream with may be
// zeros, which are full scale there.
WAVEFORMATEX LineFormat(const WAVEFORMATEX& f) {
    WAVEFORMATEX l = f;
    l.wBitsPerSample = 16;
    l.nBlockAlign = static_cast<WORD>(2 * f.nChannels);
    l.nAvgBytesPerSec = f.nSamplesPerSec * l.nBlockAlign;
    l.cbSize = 0;
    return l;
}

// The line starts the stream itself, once enough is queued.
void StartByHand(snd_pcm_t* pcm) {
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_get_boundary(sw, &boundary) < 0) return;
    if (snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary) >= 0) snd_pcm_sw_params(pcm, sw);
}

// The one line of the process; sounds play one after another.
class Lines : public SoundLine {
public:
    ~Lines() override { Close(); }
    void Close() override {
        std::lock_guard<std::mutex> g(m_);
        Drop();
    }
    bool Play(const WAVEFORMATEX& f, const BYTE* data, DWORD size) override {
        const auto called = Clock::now();
        std::lock_guard<std::mutex> g(m_);
        if (!Open(f)) return false;
        if (f.wBitsPerSample != 8) return line_->Play(data, size / f.nBlockAlign, called);
        std::vector<BYTE> wide(std::size_t(size) * 2);
        for (std::size_t i = 0; i < size; ++i) {
            const auto v = static_cast<std::int16_t>((data[i] - 128) * 256);
            wide[2 * i] = static_cast<BYTE>(v & 0xFF);
            wide[2 * i + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
        }
        return line_->Play(wide.data(), size / f.nBlockAlign, called);
    }
    void Ready(const WAVEFORMATEX& f) override {
        std::lock_guard<std::mutex> g(m_);
        Open(f);
    }
    // A pulse that ends lets the line go at once: nothing keeps a stream running for nothing.
    void SetPeriod(DWORD periodUs) override {
        std::lock_guard<std::mutex> g(m_);
        periodUs_ = periodUs;
        if (periodUs == 0) Drop();
        else if (line_) line_->SetPeriod(periodUs);
    }

private:
    // The line for `f`, opened when there is none or the one there cannot play it.
    bool Open(const WAVEFORMATEX& sound) {
        const WAVEFORMATEX f = LineFormat(sound);
        if (line_ && (!SameFormat(line_->format, f) || !line_->Claim())) Drop();
        if (!line_) {
            snd_pcm_t* pcm;
            AlsaPcmLayout layout;
            if (OpenAlsaPcm(false, f, kPeriodUs, kBufferUs, pcm, layout) != MMSYSERR_NOERROR) return false;
            StartByHand(pcm);
            line_ = std::make_shared<Line>(f, pcm, layout.buffer);
            line_->SetPeriod(periodUs_);
            Line::Run(line_);
        }
        return true;
    }

    void Drop() {
        if (line_) line_->Stop(std::chrono::seconds(1));
        line_.reset();
    }

    std::mutex m_;
    std::shared_ptr<Line> line_;
    DWORD periodUs_ = 0;
};

}  // namespace

SoundLine& winmm_detail::AlsaSoundLine() {
    static Lines lines;
    return lines;
}
