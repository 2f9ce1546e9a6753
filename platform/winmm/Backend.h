// What a backend does for the wave devices: the contract every backend implements, whichever
// way it moves the samples. Not for use outside platform/winmm.
#pragma once

#include <chrono>
#include <memory>

#include "platform/winmm/WaveAudio.h"

namespace winmm_detail {

class Device;

// How long any device call may wait on the sound server before it gives up with an error.
inline constexpr auto kServerDeadline = std::chrono::seconds(5);

// The backend's side of one open device.
// Start, Stop, Flush, Wake and SoftVolume are called with the device's lock held and must not
// wait on the server: they ask for what is to be done and return (an error only for what is
// known at once); the stream carries it out on its own thread without the device lock, which
// it takes only to move headers and samples (Pull, Push, Played, Fail). A request the server
// does not carry out fails the device (Fail), not the call.
// Settle and Shutdown are called without the lock.
class Stream {
public:
    virtual ~Stream() = default;
    virtual MMRESULT Start() = 0;  // capture runs / playback goes on
    virtual MMRESULT Stop() = 0;   // capture stops / playback holds
    virtual MMRESULT Flush() = 0;  // drops what the device holds; its counters start at 0 again
    virtual void Wake() {}         // the header queue changed
    virtual bool SoftVolume() const { return false; }
    // After a Flush (the reset) and before Shutdown (the close): waits, until `deadline` at
    // most, for the server to have done what was asked so far. MMSYSERR_NODRIVER when it did
    // not answer in time; the device is then failed.
    virtual MMRESULT Settle(std::chrono::steady_clock::time_point /*deadline*/) { return MMSYSERR_NOERROR; }
    // Ends the stream's own activity, before the stream is freed. It may wait on the server:
    // the device layer runs it, and frees the stream, on a thread of its own and waits for
    // that at most kServerDeadline (a close then fails and the device is failed).
    virtual void Shutdown() = 0;
};

// A line of the backend's own that sounds play on one after another, kept open between them,
// so that a beat is placed by the line's sample clock rather than by when each stream starts.
class SoundLine {
public:
    virtual ~SoundLine() = default;
    // Plays a whole sound and returns once it has been heard; false: not played.
    virtual bool Play(const WAVEFORMATEX& f, const BYTE* data, DWORD size) = 0;
    // Readies the line for sounds in `f`.
    virtual void Ready(const WAVEFORMATEX& f) = 0;
    virtual void Close() = 0;
    // The sounds to come are beats `periodUs` apart (0: no longer); see sndSetSoundPeriod.
    virtual void SetPeriod(DWORD periodUs) = 0;

    // Whether a line open in `a` plays sounds in `b` as they come; otherwise it opens anew.
    static bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
        return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
               a.wBitsPerSample == b.wBitsPerSample;
    }
};

// Formats reach a backend already checked by the front (PlainPcm).
class Backend {
public:
    virtual ~Backend() = default;
    virtual UINT NumDevs(bool input) = 0;
    virtual void Caps(bool input, WAVEOUTCAPSA& caps) = 0;  // the input's are the leading fields
    virtual MMRESULT Query(bool input, const WAVEFORMATEX& format) = 0;
    virtual MMRESULT Open(Device& device, std::unique_ptr<Stream>& stream) = 0;
    // The backend's own line for sounds; null where it keeps none and sounds go through a wave
    // output.
    virtual SoundLine* Sounds() { return nullptr; }
    // With no backend asked for: whether this one is the one to use on this machine (a bounded
    // try). The choice asks the backends in the order of its table.
    virtual bool ServesByDefault() { return false; }

    // Hooks of a simulated backend into every wave call, for tests: a failure chosen for the
    // call named (0: none), the log of the calls made, and the time format positions are
    // answered in whatever is asked (0: as asked).
    virtual MMRESULT ChosenFailure(const char* /*call*/) { return MMSYSERR_NOERROR; }
    virtual void LogCall(const char* /*call*/, DWORD /*value*/, MMRESULT /*result*/) {}
    virtual UINT ForcedPositionFormat() { return 0; }
};

}  // namespace winmm_detail
