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
// Only while no device is open and before one is: the choice is made anew (a bounded look for
// a server) unless it was asked for, so a server that started or went since is found; a change
// is said in one line.
void ChooseBackendAgain();

}  // namespace winmm_detail
