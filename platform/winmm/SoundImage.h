// The sound player's reading of a wave image in memory. Not for use outside platform/winmm
// (and the fuzz target that feeds it).
#pragma once

#include "platform/winmm/WaveAudio.h"

namespace winmm_detail {

struct SoundImage {
    WAVEFORMATEX format{};
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// The format and samples of the image at `sound`, read no further than the memory stream that
// holds it (or, for a buffer of the caller's own, its RIFF header's size); false when it is no
// RIFF/WAVE image of plain PCM whose chunks lie within those bytes.
bool ReadSoundImage(LPCSTR sound, SoundImage& image);

}  // namespace winmm_detail
