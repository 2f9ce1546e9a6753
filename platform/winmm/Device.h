// Inside of the wave devices: what every open device does with its headers, whichever
// backend moves the samples. Not for use outside platform/winmm.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/winmm/AudioBackend.h"
#include "platform/winmm/WaveAudio.h"

namespace winmm_detail {

class Device;

// How long any device call may wait on the sound server before it gives up with an error.
inline constexpr auto kServerDeadline = std::chrono::seconds(5);

// One line on stderr about a device that failed (a failed open, a server that stopped answering).
void ReportDeviceError(const std::string& what);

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

class Backend {
public:
    virtual ~Backend() = default;
    virtual UINT NumDevs(bool input) = 0;
    virtual void Caps(bool input, WAVEOUTCAPSA& caps) = 0;  // the input's are the leading fields
    virtual MMRESULT Query(bool input, const WAVEFORMATEX& format) = 0;
    virtual MMRESULT Open(Device& device, std::unique_ptr<Stream>& stream) = 0;
    // Plays a whole sound and returns once it has been heard (false: not played), on a line of
    // the backend's own; nothing where it keeps none and sounds go through a wave output.
    virtual std::optional<bool> PlaySound(const WAVEFORMATEX&, const BYTE*, DWORD) { return std::nullopt; }
    // Readies that line for sounds in `f`, or closes it (where there is one).
    virtual void ReadySound(const WAVEFORMATEX&) {}
    virtual void CloseSoundLine() {}
    // The sounds to come are beats `periodUs` apart (0: no longer); see sndSetSoundPeriod.
    virtual void SetSoundPeriod(DWORD) {}
};

Backend& VirtualBackendInstance();
Backend& AlsaBackendInstance();
Backend& PulseBackendInstance();
Backend& PipeWireBackendInstance();
// Whether the PipeWire daemon answers (a bounded try); the choice of the default backend.
bool PipeWireServerAnswers();
// Whether a sound server answers (a bounded try); the choice of the default backend.
bool PulseServerAnswers();
// pipewire-pulse: the native backend does not yet keep a short monitor delay there.
bool PulseServerIsPipeWire();
Backend& CurrentBackend();
// The ALSA backend's sound line.
bool AlsaPlaySound(const WAVEFORMATEX& f, const BYTE* data, DWORD size);
void AlsaReadySound(const WAVEFORMATEX& f);
void AlsaCloseSoundLine();
void AlsaSetSoundPeriod(DWORD periodUs);

// The pulse backend's sound line.
bool PulsePlaySound(const WAVEFORMATEX& f, const BYTE* data, DWORD size);
void PulseReadySound(const WAVEFORMATEX& f);
void PulseCloseSoundLine();
void PulseSetSoundPeriod(DWORD periodUs);

// Structural check every backend applies first: PCM, 1..8 channels, 8 or 16 bits, consistent.
bool PlainPcm(const WAVEFORMATEX& f);

class Device : public std::enable_shared_from_this<Device> {
public:
    Device(bool input, const WAVEFORMATEX& format, DWORD callbackKind, DWORD_PTR callbackTarget);

    const bool input;
    const WAVEFORMATEX format;
    UINT_PTR handle = 0;
    std::unique_ptr<Stream> stream;
    std::recursive_mutex lock;
    std::condition_variable_any idle;  // signalled whenever a header goes back

    // All below with the lock held.
    void Post(UINT msg, LPARAM lParam);
    MMRESULT Add(WAVEHDR* h);  // waveInAddBuffer / waveOutWrite after the header checks
    MMRESULT Start();
    MMRESULT Stop();
    MMRESULT Reset();  // the stream's flush is asked for, not waited for: see ResetDevice
    MMRESULT Position(MMTIME& t, UINT forcedType);
    bool Queued() const { return !queue_.empty() || !inFlight_.empty(); }
    bool Running() const { return input ? started_ : !paused_; }
    bool HasPending() const { return Queued(); }
    bool Failed() const { return failed_.load(); }
    // The device went away: every queued header goes back, later calls fail.
    void Fail();

    // Capture: bytes read from the device (whole frames).
    void Push(const BYTE* data, std::size_t count);
    // Playback: up to `count` bytes of the queued blocks, loops honoured, scaled by the volume
    // when the stream asks for that; returns how many.
    std::size_t Pull(BYTE* out, std::size_t count);
    // Playback: bytes played since the open or the last reset; headers wholly played go back.
    void Played(std::uint64_t bytes);
    bool HasUnwritten() const { return !queue_.empty(); }
    // Bytes of the queued headers (for playback those not yet written) and the longest of them.
    void QueueShape(std::size_t& total, std::size_t& longest) const;
    // Playback: where the oldest written block ends, in bytes since the open or reset.
    std::uint64_t FirstInFlightEnd() const { return inFlight_.empty() ? UINT64_MAX : inFlight_.front().end; }
    // The caller's buffering as the queue shows it: the newest block's length, how many it holds.
    DWORD NewestBlockLength() const { return queue_.empty() ? 0 : queue_.back()->dwBufferLength; }
    std::size_t BlocksHeld() const { return queue_.size() + inFlight_.size(); }

    DWORD volume = 0xFFFFFFFFu;
    DWORD pitch = 0x10000;
    DWORD rate = 0x10000;
    WaveDeviceStats stats;
    std::atomic<bool> closing{false};

private:
    void Done(WAVEHDR* h);
    void Drain();

    const DWORD kind_;
    const DWORD_PTR target_;
    std::atomic<bool> failed_{false};
    bool started_ = false;  // capture
    bool paused_ = false;   // playback
    std::deque<WAVEHDR*> queue_;
    // Capture ring of bytes not yet in a header.
    std::vector<BYTE> ring_;
    std::size_t ringHead_ = 0, ringSize_ = 0;
    std::uint64_t captured_ = 0;
    // Playback.
    struct Flight {
        WAVEHDR* h;
        std::uint64_t end;
    };
    std::deque<Flight> inFlight_;
    std::size_t cur_ = 0;      // index in queue_ of the block being written
    DWORD offset_ = 0;         // bytes of it written in this pass
    bool inLoop_ = false;
    DWORD loopsLeft_ = 0;
    std::uint64_t written_ = 0, played_ = 0;
};

void FillMmTime(MMTIME& t, UINT type, std::uint64_t bytes, const WAVEFORMATEX& f);

// Hooks of the virtual backend into every call: a failure chosen for it (0: none), the log.
MMRESULT VirtualFailure(const char* name);
void VirtualLog(const char* name, DWORD value, MMRESULT result);
UINT VirtualPositionFormat();

// waveInReset / waveOutReset and the closes, called without the device's lock: they wait on
// the server, at most kServerDeadline, with the lock free.
MMRESULT ResetDevice(const std::shared_ptr<Device>& d);
// Ends the device's stream; MMSYSERR_NODRIVER (and the device failed, still open) when the
// server did not let it end in time. The caller has marked the device closing.
MMRESULT EndStream(const std::shared_ptr<Device>& d);

// Waits until the output has no header left (used by the sound player).
void WaitOutputIdle(HWAVEOUT hwo);
// The output device that the calling thread's last waveOutOpen created; valid while its
// handle is open. Lets the sound player see whether the device it opened went away.
Device* LastOutputCreatedOnThisThread();
// Number of open devices of the current backend.
std::size_t OpenDeviceCount();

}  // namespace winmm_detail
