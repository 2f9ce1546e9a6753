// sndPlaySoundA: a RIFF/WAVE image in memory played to the end on the wave mapper.
#include <algorithm>
#include <cmath>
#include <cstring>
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
    if (winmm_detail::SoundLine* line = BackendLine()) return line->Play(format, data, size);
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
    return Play(f, samples.data(), static_cast<DWORD>(samples.size()));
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
        if (winmm_detail::SoundLine* line = BackendLine()) {
            line->SetPeriod(0);
            line->Close();
        }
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
    if (winmm_detail::SoundLine* line = BackendLine()) line->Ready(img.format);
}

void sndSetSoundPeriod(DWORD periodUs) {
    if (winmm_detail::SoundLine* line = BackendLine()) line->SetPeriod(periodUs);
}
