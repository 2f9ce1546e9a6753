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
#include <string>
#include <vector>

#include "platform/winmm/Backend.h"
#include "platform/winmm/WaveAudio.h"
#include "platform/winmm/WaveExtensions.h"

namespace winmm_detail {

// One line on stderr about a device that failed (a failed open, a server that stopped answering).
void ReportDeviceError(const std::string& what);

// Structural check of every format before a backend sees it (the front's opens and queries, the
// sound player's images): PCM, 1..8 channels, 8 or 16 bits, consistent.
bool PlainPcm(const WAVEFORMATEX& f);

class Device : public std::enable_shared_from_this<Device> {
public:
    Device(bool input, const WAVEFORMATEX& format, DWORD callbackKind, DWORD_PTR callbackTarget);

    const bool input;
    const WAVEFORMATEX format;
    UINT_PTR handle = 0;
    std::unique_ptr<Stream> stream;
    std::recursive_mutex lock;
    // Held by whatever waits on the server for this device off the caller's thread (a reset's
    // settling, the close's end), so that they come one after another; taken before `lock`.
    std::mutex serverWork;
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
    void ReturnAll();  // every header back at once, in queue order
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

// How long a reset or a close waits on the caller's thread for the server; what is left then
// is done on a thread of the device layer's own, within kServerDeadline.
inline constexpr auto kCallerWait = std::chrono::milliseconds(200);

// waveInReset / waveOutReset, called without the device's lock: the headers come back at once;
// the server's settling is waited for at most kCallerWait, then goes on in the background,
// and a server that does not settle within kServerDeadline fails the device.
MMRESULT ResetDevice(const std::shared_ptr<Device>& d);
// Ends the device's stream, which the caller has marked closing and taken out of the handle
// table: waits for it at most kCallerWait; the rest ends in the background, given up (one
// line on stderr) when the server does not answer within kServerDeadline.
void EndStream(const std::shared_ptr<Device>& d);

// A device that failed on its own (its server stopped answering or went away) is closed for
// its owner: taken out of the handle table, reported closed (WIM_CLOSE / WOM_CLOSE), its stream
// ended in the background. Its handle then closes and resets without an error and fails the
// rest with MMSYSERR_NODRIVER, so that an owner that goes on with it meets no other error.
void RetireFailedDevice(const std::shared_ptr<Device>& d);

// Waits until the output has no header left (used by the sound player).
void WaitOutputIdle(HWAVEOUT hwo);
// The output device that the calling thread's last waveOutOpen created; valid while its
// handle is open. Lets the sound player see whether the device it opened went away.
Device* LastOutputCreatedOnThisThread();
// Number of open devices of the current backend.
std::size_t OpenDeviceCount();

}  // namespace winmm_detail
