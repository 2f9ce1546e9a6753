// What the wave calls offer here beyond their originals: the choice of the backend, the counters
// kept per open device, and the readying and the beat of the sounds' line.
#pragma once

#include <cstdint>

#include "platform/winmm/WaveAudio.h"

enum class AudioBackendKind { Alsa, Virtual, Pulse, Pipewire };

// The backend in use. Until one is selected it comes from env PLIMO_AUDIO_BACKEND ("pipewire",
// "pulse", "alsa" or "virtual"); unset, it is pipewire where PipeWire answers, pulse where a
// PulseAudio server does, else ALSA.
AudioBackendKind AudioBackend();
// Refused (false, nothing changes) while a wave device is open, unless `kind` is the one in use.
bool SelectAudioBackend(AudioBackendKind kind);

struct WaveDeviceStats {
    std::uint64_t bytesTransferred = 0;  // captured into the ring, or handed to the device
    std::uint64_t xruns = 0;             // overruns or underruns recovered
    std::uint64_t bytesLost = 0;         // captured bytes dropped because the ring was full
};
MMRESULT waveInGetStats(HWAVEIN hwi, WaveDeviceStats* stats);
MMRESULT waveOutGetStats(HWAVEOUT hwo, WaveDeviceStats* stats);

// Readies what sndPlaySoundA would play the image on (same arguments), so that the sound that
// follows soon is placed as exactly as the ones after it: a sound server needs a moment to
// time a stream it has just started. Nothing happens for an image that cannot be played.
void sndReadySound(LPCSTR lpszSound, UINT fuSound);
// Tells the sounds' line that the sounds to come are the beats of a steady pulse, `periodUs` apart
// (0 ends it): the line then stays open between them however long the period, and starts each
// one on a grid of that period in its own sample clock, so the caller's timing jitter is not heard.
// sndPlaySoundA(nullptr, ...) ends it too.
void sndSetSoundPeriod(DWORD periodUs);
