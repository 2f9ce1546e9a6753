// ALSA's "default" PCM opened for one wave format: shared by the wave devices and the sound
// player's line. Not for use outside platform/winmm.
#pragma once

#include <alsa/asoundlib.h>

#include "platform/winmm/WaveAudio.h"

namespace winmm_detail {

inline constexpr const char* kAlsaPcmName = "default";

MMRESULT FromAlsa(int err);

struct AlsaPcmLayout {
    snd_pcm_uframes_t period = 0, buffer = 0;
    bool canPause = false;
};

// Opens the PCM non-blocking, interleaved, in `f`, with periods and buffer near the times asked
// for. Capture starts by hand; playback once a period is written. `pcm` is null on failure.
// Bounded: a server that does not answer in time fails the open.
MMRESULT OpenAlsaPcm(bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs, snd_pcm_t*& pcm,
                     AlsaPcmLayout& layout);

// Sets an open PCM's periods and buffer anew (it must hold nothing); playback starts once
// `startFrames` are written (at least a period). Waits on the server: never under a device lock.
MMRESULT ConfigureAlsaPcm(snd_pcm_t* pcm, bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs,
                          snd_pcm_uframes_t startFrames, AlsaPcmLayout& layout);

// Whether the PCM opens at all; false also when the server does not answer in time.
bool AlsaPcmPresent(bool input);

}  // namespace winmm_detail
