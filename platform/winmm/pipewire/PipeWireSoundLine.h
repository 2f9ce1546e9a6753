// The PipeWire backend's sounds' line. Not for use outside platform/winmm.
#pragma once

#include "platform/winmm/WaveFormat.h"

namespace winmm_detail {

bool PipeWirePlaySound(const WAVEFORMATEX& f, const BYTE* data, DWORD size);
void PipeWireReadySound(const WAVEFORMATEX& f);
void PipeWireCloseSoundLine();
void PipeWireSetSoundPeriod(DWORD periodUs);

}  // namespace winmm_detail
