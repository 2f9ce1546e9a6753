// Which backend the wave devices run on. Not for use outside platform/winmm.
#pragma once

#include "platform/winmm/Backend.h"
#include "platform/winmm/WaveExtensions.h"

namespace winmm_detail {

// The backend in use, chosen on first use: the one PLIMO_AUDIO_BACKEND names, else the first
// of the table that serves on this machine.
AudioBackendKind ChosenBackend();
Backend& CurrentBackend();
// Only while no device is open (the front sees to that).
void ChooseBackend(AudioBackendKind kind);

}  // namespace winmm_detail
