// The PCM builder for tests above the platform, which also names formats the wave layer's way.
#pragma once

#include "tests/support/Pcm.h"
#include "wave/WaveUtils.h"

namespace test_support {

inline WAVEFORMATEX Pcm(TPCMFormat Format)
{
    WAVEFORMATEX f{};
    FillPCMFormat(&f, Format);
    return f;
}

}  // namespace test_support
