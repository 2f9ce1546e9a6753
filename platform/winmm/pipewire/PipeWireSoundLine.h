// The PipeWire backend's line for sounds. Not for use outside platform/winmm.
#pragma once

#include "platform/winmm/Backend.h"

namespace winmm_detail {

// The process's one line, opened by the first sound; it closes itself when idle.
SoundLine& PipeWireSoundLine();

}  // namespace winmm_detail
