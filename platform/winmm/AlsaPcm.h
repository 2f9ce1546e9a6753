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
MMRESULT OpenAlsaPcm(bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs, snd_pcm_t*& pcm,
                     AlsaPcmLayout& layout);

// Whether the PCM opens at all; false also when the server does not answer in time.
bool AlsaPcmPresent(bool input);

}  // namespace winmm_detail
