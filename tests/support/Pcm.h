// The PCM record every test area builds its formats from, in the order of the program's own
// format names (Stereo16bit44100Hz): channels, bits, rate.
#pragma once

#include "platform/winmm/WaveFormat.h"

namespace test_support {

inline WAVEFORMATEX Pcm(WORD Channels, WORD Bits, DWORD Rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = Channels;
    f.nSamplesPerSec = Rate;
    f.nBlockAlign = static_cast<WORD>(Channels * Bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * Rate;
    f.wBitsPerSample = Bits;
    return f;
}

}  // namespace test_support
