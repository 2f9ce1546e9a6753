/*
 * Moves wave headers between the caller and a backend's stream and gives them back marked done.
 * Captured bytes go from Push into a ring and on through Drain into queued headers; for playback,
 * Pull copies queued blocks out and Played returns them once the reported position passes their
 * end. The device's lock guards queues and counters but is not held while the server is waited
 * for: ResetDevice and EndStream do that on detached threads, one after another under serverWork.
 * After Fail, the headers are back and Add, Start, Stop and Position answer MMSYSERR_NODRIVER.
 */
#include "platform/winmm/Device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/core/Messages.h"

namespace winmm_detail {

bool PlainPcm(const WAVEFORMATEX& f) {
    if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f.nChannels < 1 || f.nChannels > 8) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 192000) return false;
    // The derived fields must match exactly, since the code below divides by nBlockAlign and sizes
    // the ring from nAvgBytesPerSec. 16-bit stereo at 44100 Hz needs 4 and 176400.
    if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
    return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

void FillMmTime(MMTIME& t, UINT type, std::uint64_t bytes, const WAVEFORMATEX& f) {
    const std::uint64_t frames = f.nBlockAlign ? bytes / f.nBlockAlign : 0;
    // Rounded to the nearest millisecond: 100 frames at 44100 Hz are 2.27 ms and give 2. The
    // 64-bit product keeps long positions from overflowing before the cast.
    const std::uint64_t ms = f.nSamplesPerSec ? (frames * 1000 + f.nSamplesPerSec / 2) / f.nSamplesPerSec : 0;
    switch (type) {
    case TIME_MS:
        t.wType = TIME_MS;
        t.u.ms = static_cast<DWORD>(ms);
        break;
    case TIME_SAMPLES:
        t.wType = TIME_SAMPLES;
        t.u.sample = static_cast<DWORD>(frames);
        break;
    case TIME_SMPTE: {
        t.wType = TIME_SMPTE;
        const std::uint64_t s = ms / 1000;
        t.u.smpte.hour = static_cast<BYTE>(s / 3600 % 256);
        t.u.smpte.min = static_cast<BYTE>(s / 60 % 60);
        t.u.smpte.sec = static_cast<BYTE>(s % 60);
        // Frames at 30 a second, rounded down: 1500 ms is second 1, frame 500 * 30 / 1000 = 15.
        t.u.smpte.frame = static_cast<BYTE>(ms % 1000 * 30 / 1000);
        t.u.smpte.fps = 30;
        t.u.smpte.dummy = 0;
        t.u.smpte.pad[0] = t.u.smpte.pad[1] = 0;
        break;
    }
    default:  // bytes for what a wave device cannot count in (MIDI, ticks)
        t.wType = TIME_BYTES;
        t.u.cb = static_cast<DWORD>(bytes);
        break;
    }
}

void ReportDeviceError(const std::string& what) {
    std::fprintf(stderr, "PLIMO audio: %s\n", what.c_str());
}

namespace {
thread_local Device* lastOutput = nullptr;
}

Device* LastOutputCreatedOnThisThread() { return lastOutput; }

Device::Device(bool in, const WAVEFORMATEX& f, DWORD callbackKind, DWORD_PTR callbackTarget)
    : input(in), format(f), kind_(callbackKind), target_(callbackTarget) {
    if (!input) lastOutput = this;
    // The ring holds a whole number of frames, so its wrap never splits one. 16-bit stereo at
    // 44100 Hz gets 352800 bytes; slow formats get about 4096.
    if (input) {
        // Two seconds: a notification handler may stall that long before capture drops data.
        ring_.resize(std::max<std::size_t>(f.nAvgBytesPerSec * 2, 4096) / f.nBlockAlign * f.nBlockAlign);
    }
}

void Device::Post(UINT msg, LPARAM lParam) {
    // A destroyed window or a thread without a queue loses the message; nothing else to do.
    if (kind_ == CALLBACK_WINDOW)
        PostMessage(reinterpret_cast<HWND>(target_), msg, static_cast<WPARAM>(handle), lParam);
    else if (kind_ == CALLBACK_THREAD)
        PostThreadMessage(static_cast<DWORD>(target_), msg, static_cast<WPARAM>(handle), lParam);
}

// The flags are settled before the message goes out, because its receiver may look at the header
// or queue it again at once. The header must already be out of the device's queues.
void Device::Done(WAVEHDR* h) {
    h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    h->lpNext = nullptr;
    Post(input ? MM_WIM_DATA : MM_WOM_DONE, reinterpret_cast<LPARAM>(h));
    idle.notify_all();
}

MMRESULT Device::Add(WAVEHDR* h) {
    if (failed_) return MMSYSERR_NODRIVER;
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    h->lpNext = nullptr;
    if (input) h->dwBytesRecorded = 0;
    queue_.push_back(h);
    // A header can therefore be filled and given back before this call returns, when the ring
    // already holds enough.
    if (input)
        Drain();  // capture needs no wake-up: the ring is emptied into the queue right here
    else if (stream)
        stream->Wake();
    return MMSYSERR_NOERROR;
}

// Starting what already runs succeeds without asking the stream. The state changes only once the
// stream has accepted, so a refused start can be tried again.
MMRESULT Device::Start() {
    if (failed_) return MMSYSERR_NODRIVER;
    if (input ? started_ : !paused_) return MMSYSERR_NOERROR;
    const MMRESULT r = stream->Start();
    if (r != MMSYSERR_NOERROR) return r;
    if (input)
        started_ = true;
    else
        paused_ = false;
    stream->Wake();
    return MMSYSERR_NOERROR;
}

MMRESULT Device::Stop() {
    if (failed_) return MMSYSERR_NODRIVER;
    if (input ? !started_ : paused_) return MMSYSERR_NOERROR;
    const MMRESULT r = stream->Stop();
    if (r != MMSYSERR_NOERROR) return r;
    if (input) {
        started_ = false;
        // The buffer being filled comes back with what it holds; empty ones stay queued.
        if (!queue_.empty() && queue_.front()->dwBytesRecorded > 0) {
            WAVEHDR* h = queue_.front();
            queue_.pop_front();
            Done(h);
        }
    } else {
        paused_ = true;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT Device::Reset() {
    if (!failed_ && stream) {
        // Asked for first: if the stream refuses, the headers and counters stay as they were. A
        // failed device skips this and still gets its headers back.
        const MMRESULT r = stream->Flush();
        if (r != MMSYSERR_NOERROR) return r;
    }
    if (input) {
        started_ = false;
        ringHead_ = ringSize_ = 0;
        captured_ = 0;
    } else {
        // Reset also ends a pause: what is written next is played.
        if (paused_ && !failed_ && stream) stream->Start();
        paused_ = false;
        written_ = played_ = 0;
        cur_ = 0;
        offset_ = 0;
        inLoop_ = false;
    }
    ReturnAll();
    return MMSYSERR_NOERROR;
}

void Device::ReturnAll() {
    // Both queues are emptied before the first header goes back, so Done never runs on a header
    // the device still lists. Written blocks are older than queued ones and go first.
    std::deque<Flight> flights;
    flights.swap(inFlight_);
    std::deque<WAVEHDR*> queued;
    queued.swap(queue_);
    for (auto& f : flights) Done(f.h);
    for (WAVEHDR* h : queued) Done(h);
}

namespace {

// Shared by the waiting caller and the worker, either of which may finish last; hence the
// shared_ptr that holds it.
struct Outcome {
    std::mutex m;
    std::condition_variable done;
    bool ended = false;
};

// Runs `work` on a thread of its own with the device's server work held; the caller waits for
// it at most kCallerWait. True when it ended in that time.
bool RunBounded(const std::shared_ptr<Device>& d, std::function<void()> work) {
    auto outcome = std::make_shared<Outcome>();
    // The device lives on until the work has ended, however late that is.
    std::thread([d, outcome, work = std::move(work)] {
        {
            std::lock_guard<std::mutex> g(d->serverWork);
            work();
        }
        // Set under the mutex, so the caller cannot miss the wake-up between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> g(outcome->m);
        outcome->ended = true;
        outcome->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(outcome->m);
    return outcome->done.wait_for(l, kCallerWait, [&] { return outcome->ended; });
}

}  // namespace

MMRESULT ResetDevice(const std::shared_ptr<Device>& d) {
    {
        std::lock_guard<std::recursive_mutex> g(d->lock);
        if (d->closing) return MMSYSERR_INVALHANDLE;
        if (const MMRESULT r = d->Reset()) return r;
        if (d->Failed() || !d->stream) return MMSYSERR_NOERROR;
    }
    // On the heap because the work may store its result after this function has returned.
    auto result = std::make_shared<std::atomic<MMRESULT>>(MMSYSERR_NOERROR);
    // Fixed before the thread starts, so time spent queueing for serverWork counts against it too.
    const auto deadline = std::chrono::steady_clock::now() + kServerDeadline;
    const bool ended = RunBounded(d, [d, result, deadline] {
        Stream* s;
        {
            std::lock_guard<std::recursive_mutex> g(d->lock);
            // Looked at again, since the device may have failed or lost its stream while this work
            // waited its turn.
            if (d->Failed() || !d->stream) return;
            s = d->stream.get();  // only server work takes it away, and that waits for this
        }
        // Called without the device's lock, which the stream's own thread may need to carry out
        // the flush.
        if (s->Settle(deadline) == MMSYSERR_NOERROR) return;
        *result = MMSYSERR_NODRIVER;
        ReportDeviceError("the sound server did not answer a reset within 5 s");
        std::lock_guard<std::recursive_mutex> g(d->lock);
        d->Fail();
    });
    // Not settled yet: the headers are back, and what the server still owes is waited for
    // off this thread.
    return ended ? result->load() : MMSYSERR_NOERROR;
}

void EndStream(const std::shared_ptr<Device>& d) {
    RunBounded(d, [d] {
        std::unique_ptr<Stream> s;
        bool failed;
        {
            std::lock_guard<std::recursive_mutex> g(d->lock);
            failed = d->Failed();
            // Once moved out, the stream is out of reach for other calls on the device. It is
            // freed when this work ends, after Shutdown and without the lock.
            s = std::move(d->stream);
        }
        if (!s) return;
        // A failed device's server already let it down once: its stream only ends.
        if (!failed && s->Settle(std::chrono::steady_clock::now() + kServerDeadline) != MMSYSERR_NOERROR) {
            ReportDeviceError("the sound server did not answer a close within 5 s");
            std::lock_guard<std::recursive_mutex> g(d->lock);
            d->Fail();
        }
        // Bounded by the backend itself; a backend that waits longer only keeps this thread.
        s->Shutdown();
    });
}

MMRESULT Device::Position(MMTIME& t, UINT forcedType) {
    if (failed_) return MMSYSERR_NODRIVER;
    // For capture this counts all bytes the stream delivered, including those still in the ring or
    // dropped from it.
    FillMmTime(t, forcedType ? forcedType : t.wType, input ? captured_ : played_, format);
    return MMSYSERR_NOERROR;
}

void Device::Fail() {
    // Only the first failure acts; the exchange makes repeated calls harmless. The flag is up
    // before the headers go back.
    if (failed_.exchange(true)) return;
    ReturnAll();
    started_ = false;
    // A device already being closed, or one without a handle, is not retired as well.
    if (closing || !handle) return;
    closing = true;
    // Not here: the caller holds this device's lock, and may be a stream's own thread.
    std::thread([d = shared_from_this()] { RetireFailedDevice(d); }).detach();
}

void Device::Push(const BYTE* data, std::size_t count) {
    captured_ += count;
    stats.bytesTransferred += count;
    const std::size_t cap = ring_.size();
    if (count > cap) {  // only the newest part can be kept
        stats.bytesLost += count - cap;
        data += count - cap;
        count = cap;
    }
    // On overflow the oldest bytes give way. With a ring of 4096 holding 4000, a push of 200 drops
    // 104 from the head.
    if (ringSize_ + count > cap) {
        const std::size_t drop = ringSize_ + count - cap;
        stats.bytesLost += drop;
        ringHead_ = (ringHead_ + drop) % cap;
        ringSize_ -= drop;
    }
    std::size_t tail = (ringHead_ + ringSize_) % cap;
    while (count > 0) {
        // At most two copies: up to the end of the ring, then from its start.
        const std::size_t n = std::min(count, cap - tail);
        std::memcpy(ring_.data() + tail, data, n);
        data += n;
        count -= n;
        ringSize_ += n;
        tail = (tail + n) % cap;
    }
    Drain();
}

void Device::Drain() {
    const std::size_t align = format.nBlockAlign;
    while (!queue_.empty()) {
        WAVEHDR* h = queue_.front();
        std::size_t room = h->dwBufferLength - h->dwBytesRecorded;
        room -= room % align;  // frames are never split between two buffers
        // Tested before the ring is, so a full header goes back even when no data is left. With
        // 4-byte frames a 1002-byte buffer is full at 1000, and one shorter than a frame returns
        // empty.
        if (room == 0) {
            queue_.pop_front();
            Done(h);
            continue;
        }
        if (ringSize_ == 0) break;
        std::size_t n = std::min(room, ringSize_);
        while (n > 0) {
            const std::size_t part = std::min(n, ring_.size() - ringHead_);
            std::memcpy(h->lpData + h->dwBytesRecorded, ring_.data() + ringHead_, part);
            h->dwBytesRecorded += static_cast<DWORD>(part);
            ringHead_ = (ringHead_ + part) % ring_.size();
            ringSize_ -= part;
            n -= part;
        }
    }
}

static void ScaleVolume(BYTE* p, std::size_t n, const WAVEFORMATEX& f, DWORD volume) {
    // The low word scales the left channel and the high word the right; channels past the second
    // use the left value. Channels are counted from `p`, which must start on a frame.
    const std::int32_t left = volume & 0xFFFF, right = volume >> 16;
    const std::size_t ch = f.nChannels;
    if (f.wBitsPerSample == 16) {
        const std::size_t samples = n / 2;
        for (std::size_t i = 0; i < samples; ++i) {
            const std::int32_t v = (ch >= 2 && i % ch == 1) ? right : left;
            std::int16_t s;
            std::memcpy(&s, p + 2 * i, 2);
            // The product fits 32 bits: 32768 * 65535 is just below 2^31. At volume 0x8000 a
            // sample of 1000 becomes 500.
            s = static_cast<std::int16_t>(s * v / 0xFFFF);
            std::memcpy(p + 2 * i, &s, 2);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t v = (ch >= 2 && i % ch == 1) ? right : left;
            // 8-bit samples are unsigned with silence at 128, so only the distance from it is
            // scaled: 228 at 0x8000 becomes 178.
            p[i] = static_cast<BYTE>((static_cast<std::int32_t>(p[i]) - 128) * v / 0xFFFF + 128);
        }
    }
}

std::size_t Device::Pull(BYTE* out, std::size_t count) {
    if (failed_ || paused_) return 0;
    std::size_t done = 0;
    // Bounded: a run of empty blocks inside a loop must not spin for ever.
    for (int guard = 0; guard < 100000 && cur_ < queue_.size(); ++guard) {
        WAVEHDR* h = queue_[cur_];
        // Tested only at a block's start and outside a loop, so a begin flag met inside a running
        // loop does not restart its count.
        if (offset_ == 0 && !inLoop_ && (h->dwFlags & WHDR_BEGINLOOP)) {
            inLoop_ = true;
            loopsLeft_ = std::max<DWORD>(h->dwLoops, 1);
        }
        const std::size_t n = std::min<std::size_t>(count - done, h->dwBufferLength - offset_);
        if (n > 0) {
            std::memcpy(out + done, h->lpData + offset_, n);
            done += n;
            offset_ += static_cast<DWORD>(n);
            written_ += n;
        }
        if (offset_ < h->dwBufferLength) break;  // out of room
        offset_ = 0;
        if (!inLoop_) {
            queue_.pop_front();
            // `end` is the stream position after this block's last byte: two blocks of 1000 bytes
            // end at 1000 and 2000. Played compares against it.
            inFlight_.push_back({h, written_});
        } else if (h->dwFlags & WHDR_ENDLOOP) {
            // dwLoops counts all passes: 3 plays the blocks three times. They stay in queue_ until
            // the last pass, so going back to index 0 replays them.
            if (--loopsLeft_ > 0) {
                cur_ = 0;
            } else {
                // The loop's blocks come back together after their last pass.
                for (std::size_t i = 0; i <= cur_; ++i) {
                    inFlight_.push_back({queue_.front(), written_});
                    queue_.pop_front();
                }
                cur_ = 0;
                inLoop_ = false;
            }
        } else {
            // Inside a loop the block stays queued and only the index moves on; past the last
            // block, writing waits for the next one to be added.
            ++cur_;
        }
        // With the output full, empty blocks that follow are still taken, so they need not wait
        // for another call.
        if (done == count && !(cur_ < queue_.size() && queue_[cur_]->dwBufferLength == 0)) break;
    }
    if (done > 0 && stream && stream->SoftVolume() && volume != 0xFFFFFFFFu)
        ScaleVolume(out, done, format, volume);
    stats.bytesTransferred += done;
    return done;
}

void Device::QueueShape(std::size_t& total, std::size_t& longest) const {
    // A partly written block counts with its full length, and a loop's blocks count once whatever
    // their passes.
    total = longest = 0;
    for (const WAVEHDR* h : queue_) {
        total += h->dwBufferLength;
        longest = std::max<std::size_t>(longest, h->dwBufferLength);
    }
}

void Device::Played(std::uint64_t bytes) {
    // The position never runs backwards nor past what was written. With blocks ending at 1000 and
    // 2000, a report of 1500 returns just the first.
    played_ = std::max(played_, std::min(bytes, written_));
    while (!inFlight_.empty() && inFlight_.front().end <= played_) {
        WAVEHDR* h = inFlight_.front().h;
        inFlight_.pop_front();
        Done(h);
    }
}

}  // namespace winmm_detail
