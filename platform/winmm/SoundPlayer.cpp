// sndPlaySoundA: a RIFF/WAVE image in memory played to the end on the wave mapper.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/winmm/BackendChoice.h"
#include "platform/winmm/Device.h"
#include "platform/winmm/SoundImage.h"
#include "platform/winmm/WaveAudio.h"
#include "platform/winmm/WaveExtensions.h"

namespace {

DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

// Larger claims than this are taken for garbage rather than trusted.
constexpr DWORD kMaxImage = 256u << 20;

using Image = winmm_detail::SoundImage;

// Where the backend keeps a line of its own, sounds play on it; else through a wave output.
winmm_detail::SoundLine* BackendLine() { return winmm_detail::CurrentBackend().Sounds(); }

// From the call to a sound's first sample on a line, and what a line may take beyond that and
// the sound's own length before its caller gives up on it (the lines give up by the same).
constexpr auto kLineLead = std::chrono::milliseconds(50);
constexpr auto kLineSlack = std::chrono::milliseconds(150);

// The line's calls run one after another on a thread of their own, so that a server that is
// stopped or slow holds that thread, not the caller: a caller waits for its sound only as long
// as the sound takes, and while the line is still busy with an earlier one nothing is played.
class LineWorker {
public:
    static LineWorker& Get() {
        static LineWorker* worker = new LineWorker;  // its thread may be held until the process ends
        return *worker;
    }

    // Plays a copy of the sound; false when it was not heard in its time.
    bool Play(winmm_detail::SoundLine* line, const WAVEFORMATEX& f, const BYTE* data, DWORD size) {
        auto job = std::make_shared<Sound>();
        job->format = f;
        job->samples.assign(data, data + size);
        const auto length = std::chrono::milliseconds(std::uint64_t{size} * 1000 / f.nAvgBytesPerSec);
        const auto deadline = std::chrono::steady_clock::now() + kLineLead + length + kLineSlack;
        std::unique_lock<std::mutex> l(m_);
        // The line may still be letting the last one go.
        if (!changed_.wait_until(l, deadline, [&] { return !sound_; })) return false;
        sound_ = job;
        Push(l, [line, job, this] {
            {
                std::lock_guard<std::mutex> g(m_);
                if (job->abandoned) {  // its time has passed: played now it would be late
                    sound_.reset();
                    return;
                }
            }
            const bool played = line->Play(job->format, job->samples.data(), static_cast<DWORD>(job->samples.size()));
            std::lock_guard<std::mutex> g(m_);
            job->played = played;
            job->done = true;
            sound_.reset();
            changed_.notify_all();
        });
        changed_.wait_until(l, deadline, [&] { return job->done; });
        job->abandoned = !job->done;
        return job->done && job->played;
    }

    // A call that waits for nothing.
    void Ask(std::function<void()> call) {
        std::unique_lock<std::mutex> l(m_);
        Push(l, std::move(call));
    }

private:
    struct Sound {
        WAVEFORMATEX format{};
        std::vector<BYTE> samples;
        bool done = false, played = false, abandoned = false;
    };

    LineWorker() {
        std::thread([this] {
            std::unique_lock<std::mutex> l(m_);
            for (;;) {
                changed_.wait(l, [&] { return !calls_.empty(); });
                auto call = std::move(calls_.front());
                calls_.pop_front();
                l.unlock();
                call();
                l.lock();
            }
        }).detach();
    }

    void Push(std::unique_lock<std::mutex>&, std::function<void()> call) {
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> calls_;
    std::shared_ptr<Sound> sound_;  // the one being played
};

// How far the image at p may be read. The caller gives no length: the click comes in a memory
// stream, whose own bytes bound it. Of a buffer of the caller's own no more than its RIFF
// header's word is known, so that word is taken.
std::size_t Extent(const BYTE* p) {
    std::size_t held = 0;
    if (MemoryStreamBytesAt(p, held)) return held;
    if (std::memcmp(p, "RIFF", 4) != 0) return 0;
    const DWORD riff = Le32(p + 4);
    return riff > kMaxImage ? 0 : 8 + std::size_t{riff};
}

// Walks the chunks within the first `length` bytes and the RIFF chunk's own size, whichever ends
// first: a header that claims more than is there gives no sound.
bool Parse(const BYTE* p, std::size_t length, Image& img) {
    if (!p || length < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return false;
    const DWORD riff = Le32(p + 4);
    if (riff < 4) return false;
    const BYTE* end = p + std::min(length, 8 + std::size_t{riff});
    const BYTE* c = p + 12;
    bool haveFormat = false;
    while (end - c >= 8) {
        const DWORD size = Le32(c + 4);
        const BYTE* body = c + 8;
        if (size > static_cast<std::size_t>(end - body)) return false;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            if (size < 16) return false;
            std::memcpy(&img.format, body, 16);
            img.format.cbSize = 0;
            haveFormat = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!haveFormat) return false;
            img.data = body;
            img.size = size;
            return true;
        }
        // The pad byte of an odd chunk may be the image's last byte missing.
        if (static_cast<std::size_t>(end - body) - size < (size & 1)) return false;
        c = body + size + (size & 1);
    }
    return false;
}

// Plays the samples and waits for their end; false when any step is refused.
bool Play(const WAVEFORMATEX& format, const BYTE* data, DWORD size) {
    if (size == 0) return true;
    if (winmm_detail::SoundLine* line = BackendLine()) return LineWorker::Get().Play(line, format, data, size);
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
    winmm_detail::Device* device = winmm_detail::LastOutputCreatedOnThisThread();
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(const_cast<BYTE*>(data));
    h.dwBufferLength = size - size % format.nBlockAlign;
    bool ok = waveOutPrepareHeader(out, &h, sizeof h) == MMSYSERR_NOERROR;
    if (ok && waveOutWrite(out, &h, sizeof h) == MMSYSERR_NOERROR) {
        winmm_detail::WaitOutputIdle(out);
        // A device that went away gave the block back unplayed.
        if (device && device->Failed()) ok = false;
    } else {
        ok = false;
    }
    waveOutReset(out);
    waveOutUnprepareHeader(out, &h, sizeof h);
    waveOutClose(out);
    return ok;
}

// A short beep stands in for what cannot be played.
bool PlayDefault() {
    WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    std::vector<BYTE> samples(22050 / 8 * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = static_cast<double>(i) / f.nSamplesPerSec;
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 880 * t));
        std::memcpy(&samples[2 * i], &v, 2);
    }
    const bool played = Play(f, samples.data(), static_cast<DWORD>(samples.size()));
    // The beep keeps no line of its own open: the sound that comes next opens the one it needs.
    if (winmm_detail::SoundLine* line = BackendLine()) LineWorker::Get().Ask([line] { line->Close(); });
    return played;
}

// Only synchronous images in memory are offered.
bool Playable(LPCSTR sound, UINT flags, Image& img) {
    const bool supported = (flags & ~(SND_MEMORY | SND_NODEFAULT)) == 0 && (flags & SND_MEMORY);
    return supported && winmm_detail::ReadSoundImage(sound, img);
}

}  // namespace

bool winmm_detail::ReadSoundImage(LPCSTR sound, SoundImage& image) {
    if (!sound) return false;
    const auto* p = reinterpret_cast<const BYTE*>(sound);
    return Parse(p, Extent(p), image) && PlainPcm(image.format);
}

BOOL sndPlaySoundA(LPCSTR lpszSound, UINT fuSound) {
    // Every sound here is synchronous: stopping sounds only lets the line go.
    if (!lpszSound) {
        if (winmm_detail::SoundLine* line = BackendLine())
            LineWorker::Get().Ask([line] {
                line->SetPeriod(0);
                line->Close();
            });
        return TRUE;
    }
    Image img;
    if (Playable(lpszSound, fuSound, img) && Play(img.format, img.data, img.size)) return TRUE;
    if (!(fuSound & SND_NODEFAULT)) PlayDefault();
    return FALSE;
}

void sndReadySound(LPCSTR lpszSound, UINT fuSound) {
    Image img;
    if (!lpszSound || !Playable(lpszSound, fuSound, img)) return;
    // A pulse starts: the server it plays on is looked for again while nothing else is open.
    if (winmm_detail::OpenDeviceCount() == 0) winmm_detail::ChooseBackendAgain();
    if (winmm_detail::SoundLine* line = BackendLine())
        LineWorker::Get().Ask([line, f = img.format] { line->Ready(f); });
}

void sndSetSoundPeriod(DWORD periodUs) {
    if (winmm_detail::SoundLine* line = BackendLine())
        LineWorker::Get().Ask([line, periodUs] { line->SetPeriod(periodUs); });
}
