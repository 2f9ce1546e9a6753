// Test controls of the virtual backend: in-process wave devices whose time, capture signal,
// capabilities, accepted formats and failures a test chooses, and whose playback it reads back.
// Select the backend first: SelectAudioBackend(AudioBackendKind::Virtual).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winmm/WaveAudio.h"
#include "platform/winmm/WaveExtensions.h"

namespace virtualaudio {

// Every setting back to its default, recordings, call log and failures cleared, the manual
// clock chosen. Devices still open stay open.
void Reset();

// Time. By default it stands still until Advance moves it; in real time it follows the clock.
// Devices move data only when time passes: capture fills queued buffers at the format's rate,
// playback consumes queued blocks at that rate and reports each block done once consumed.
void UseRealTime(bool on);
void Advance(DWORD milliseconds);
void AdvanceMicroseconds(std::uint64_t microseconds);

// Captured data: fills `count` bytes that start `position` bytes after the open (or the last
// reset) of the input. Default: every byte is its position modulo 256.
using CaptureSignal =
    std::function<void(const WAVEFORMATEX& format, std::uint64_t position, BYTE* data, std::size_t count)>;
void SetCaptureSignal(CaptureSignal signal);

// Every byte played by the outputs, in the order played, since Reset or ClearPlayed.
std::vector<BYTE> Played();
void ClearPlayed();

// Capabilities and device counts. Defaults: one device each way named "Virtual Wave In" /
// "Virtual Wave Out", all twelve dwFormats bits, output support
// PITCH | PLAYBACKRATE | VOLUME | LRVOLUME | SAMPLEACCURATE.
void SetDeviceCount(UINT inputs, UINT outputs);
void SetInCaps(const WAVEINCAPSA& caps);
void SetOutCaps(const WAVEOUTCAPSA& caps);

// Which formats a query or open accepts (others give WAVERR_BADFORMAT). Default: PCM, 1 or 2
// channels, 8 or 16 bits, 1000 to 192000 Hz, consistent block align and byte rate.
using FormatFilter = std::function<bool(const WAVEFORMATEX& format)>;
void SetAcceptedFormats(FormatFilter accept);

// Failure switch: the named wave call (e.g. "waveOutWrite", "waveInOpen") returns `code`
// without any effect, after `skip` calls that succeed, for `count` calls (-1: for ever). A
// query and a real open are both "waveInOpen"/"waveOutOpen"; sndPlaySoundA fails through the
// wave calls it makes. The counts waveInGetNumDevs/waveOutGetNumDevs come from SetDeviceCount.
void FailCall(const std::string& name, MMRESULT code, int count = -1, int skip = 0);
void ClearFailures();

// The time format that positions are answered in whatever is asked (0: as asked).
void SetPositionFormat(UINT wType);

// The device goes away: every open device returns its queued headers, later calls on it
// give MMSYSERR_NODRIVER (close still succeeds), and new opens fail until Reconnect.
void Disconnect();
void Reconnect();

// Calls made, in order, with their main value (the volume, pitch or rate set; the flags of
// an open; 0 otherwise). Failed calls are logged too.
struct Call {
    std::string name;
    DWORD value = 0;
    MMRESULT result = 0;
};
std::vector<Call> Calls();
void ClearCalls();

// State of the devices as the backend sees it.
int OpenInputs();
int OpenOutputs();
WAVEFORMATEX LastOpenFormat(bool input);
bool InputStarted();  // of the input opened last
bool OutputPaused();  // of the output opened last
DWORD OutVolume();    // of the output opened last (0xFFFFFFFF at open)
DWORD OutPitch();     // 0x10000 at open
DWORD OutPlaybackRate();

}  // namespace virtualaudio
