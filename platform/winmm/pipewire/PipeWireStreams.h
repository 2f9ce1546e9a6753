// The pw_streams of the wave devices and of the sounds' line: made, connected and sized
// alike. Everything with the loop locked. Not for use outside platform/winmm.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <cstdint>

#include "platform/winmm/WaveFormat.h"

namespace winmm_detail {

// A stream in `f` (8-bit unsigned or 16-bit samples, channels in the wave format's order) asking
// the graph for `latencyFrames` of `f` per cycle; not connected.
pw_stream* NewWaveStream(pw_core* core, const WAVEFORMATEX& f, bool input, const char* name, std::uint32_t latencyFrames);
// Connects it to the default sink or source; an inactive one moves nothing until activated.
// With `rt` its process event comes on the graph's own thread, in the cycle itself; a
// `triggered` playback's only when pw_stream_trigger_process asks for it.
int ConnectWaveStream(pw_stream* s, const WAVEFORMATEX& f, bool input, bool inactive, bool rt = false,
                      bool triggered = false);
// Waits for the server to have taken the stream on; false when it refused or did not answer.
bool StreamNegotiated(pw_stream* s);
// Frames of a stream at `rate` that the graph's current cycle takes (0: not known yet), from the
// position the graph hands the stream (its io_changed event, SPA_IO_Position).
std::uint64_t CycleFrames(const spa_io_position* position, std::uint32_t rate);
// That cycle's length in nanoseconds (0: not known yet).
std::int64_t CycleNs(const spa_io_position* position);
// The latency the stream asks of the graph from now on.
void SetWaveStreamLatency(pw_stream* s, std::uint32_t frames, std::uint32_t rate);

}  // namespace winmm_detail
