// The front of the wave device calls: argument and header checks, the handle table, error
// texts, and the dispatch to the backend in use; the device work itself is in Device.cpp and
// the backends.
#include "platform/winmm/WaveAudio.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/winmm/BackendChoice.h"
#include "platform/winmm/Device.h"
#include "platform/winmm/WaveExtensions.h"

using namespace winmm_detail;

namespace {

// Guards `table`, `gone` and `nextHandle`. The code here does not hold this lock and a device's
// own lock at the same time: it finishes with one before it takes the other, so the two cannot
// deadlock through these functions. Keep it that way when adding a step.
std::mutex tableLock;
// The table holds a shared reference, and each call that looks a device up takes another. Closing
// a handle in one thread therefore does not destroy the device under a call still running in a
// second thread.
std::map<UINT_PTR, std::shared_ptr<Device>> table;
std::set<UINT_PTR> gone;  // handles of devices that failed and were closed for their owners
// Counts up and is not set back, so a closed handle's number is not given out again and an entry
// left in `gone` cannot be mistaken for a newer device.
UINT_PTR nextHandle = 0x1000;

bool Gone(UINT_PTR h) {
    std::lock_guard<std::mutex> g(tableLock);
    return gone.count(h) != 0;
}

// Every call passes the backend's test hooks: a failure chosen for it, the log.
template <class F>
MMRESULT Api(const char* name, DWORD value, F&& body) {
    // The reference is taken once, before the body runs. An open may choose another backend inside
    // the body, and the call is still logged with the backend that was asked for a failure.
    Backend& backend = CurrentBackend();
    MMRESULT r = backend.ChosenFailure(name);
    // A chosen failure replaces the call altogether: the body does not run, so no handle, header
    // or device state changes, but the call is logged with that result.
    if (r == MMSYSERR_NOERROR) r = body();
    backend.LogCall(name, value, r);
    return r;
}

std::shared_ptr<Device> Find(UINT_PTR h, bool input) {
    std::lock_guard<std::mutex> g(tableLock);
    auto it = table.find(h);
    // A handle of the other direction counts as not found, so an output handle passed to an input
    // call ends as an invalid handle instead of reaching the device.
    if (it == table.end() || it->second->input != input) return nullptr;
    return it->second;
}

// The choice waits on no lock of the table: it may wait on a server.
bool NoneOpen() {
    std::lock_guard<std::mutex> g(tableLock);
    return table.empty();
}

bool ValidDeviceId(bool input, UINT_PTR id) {
    // WAVE_MAPPER is a 32-bit -1. Where pointers have 64 bits, a -1 widened to UINT_PTR is a
    // different number, so both forms are accepted. Other ids are indexes: with one device, 0
    // passes and 1 does not.
    if (id == WAVE_MAPPER || id == static_cast<UINT_PTR>(-1)) return true;
    return id < CurrentBackend().NumDevs(input);
}

// Checks run from the cheapest to those that need the backend, and a format query leaves before
// the handle pointer and the callback target are looked at. A query may thus pass a null
// `phandle`.
MMRESULT Open(bool input, UINT_PTR* phandle, UINT dev, LPCWAVEFORMATEX pwfx, DWORD_PTR cb, DWORD flags) {
    if (flags & ~(WAVE_FORMAT_QUERY | CALLBACK_TYPEMASK)) return MMSYSERR_INVALFLAG;
    const DWORD kind = flags & CALLBACK_TYPEMASK;
    if (kind != CALLBACK_NULL && kind != CALLBACK_WINDOW && kind != CALLBACK_THREAD) return MMSYSERR_INVALFLAG;
    if (!pwfx) return MMSYSERR_INVALPARAM;
    // This must come before the id check, which counts the devices of the current backend. With a
    // device open the backend stays as it is, and a query does not change it either.
    if (!(flags & WAVE_FORMAT_QUERY) && NoneOpen()) ChooseBackendAgain();
    if (!ValidDeviceId(input, dev)) return MMSYSERR_BADDEVICEID;
    WAVEFORMATEX format;
    std::memcpy(&format, pwfx, sizeof format);  // read during the call only
    if (!PlainPcm(format)) return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY) return CurrentBackend().Query(input, format);
    if (!phandle) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_WINDOW && !IsWindow(reinterpret_cast<HWND>(cb))) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_THREAD && cb == 0) return MMSYSERR_INVALPARAM;

    auto device = std::make_shared<Device>(input, format, kind, cb);
    {
        std::lock_guard<std::mutex> g(tableLock);
        // The handle is set before the backend opens the device, because a backend may start a
        // thread on it at once, as the ALSA one does. A failed open uses its number up.
        device->handle = nextHandle++;
    }
    // Runs without the table's lock, since opening may wait on a server and other handles must
    // stay usable meanwhile. The device enters the table only after success, so no lookup can find
    // one that failed to open.
    const MMRESULT r = CurrentBackend().Open(*device, device->stream);
    if (r != MMSYSERR_NOERROR) return r;
    {
        std::lock_guard<std::mutex> g(tableLock);
        table[device->handle] = device;
    }
    *phandle = device->handle;
    // The open message goes out last, when the table already knows the handle, so a receiver that
    // uses the handle straight away finds the device.
    std::lock_guard<std::recursive_mutex> g(device->lock);
    device->Post(input ? MM_WIM_OPEN : MM_WOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

// Open, handing the handle out as the direction's type.
template <class Handle>
MMRESULT OpenAs(bool input, Handle* ph, UINT dev, LPCWAVEFORMATEX pwfx, DWORD_PTR cb, DWORD flags) {
    UINT_PTR h = 0;
    // A null `ph` is passed on as null, which leaves it to `Open` to refuse it for a real open and
    // to accept it for a query. `*ph` is written only after a real open succeeded.
    const MMRESULT r = Open(input, ph ? &h : nullptr, dev, pwfx, cb, flags);
    if (r == MMSYSERR_NOERROR && !(flags & WAVE_FORMAT_QUERY)) *ph = reinterpret_cast<Handle>(h);
    return r;
}

MMRESULT Close(bool input, UINT_PTR h) {
    auto dev = Find(h, input);
    if (!dev) {
        // A retired handle can be closed successfully once: that removes it from `gone`, and a
        // second close gets MMSYSERR_INVALHANDLE.
        if (!Gone(h)) return MMSYSERR_INVALHANDLE;
        std::lock_guard<std::mutex> g(tableLock);
        gone.erase(h);  // closed already: the owner only lets it go
        return MMSYSERR_NOERROR;
    }
    {
        std::lock_guard<std::recursive_mutex> g(dev->lock);
        if (dev->closing) return dev->Failed() ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;  // being retired
        // Blocks still queued refuse the close and leave the device fully open; the owner resets
        // it or waits for them first.
        if (dev->Queued()) return WAVERR_STILLPLAYING;
        // Set under the device's lock, so of two closes at the same time only one gets past here,
        // and calls through `WithDevice` are refused from now on even if they found the device
        // before it left the table.
        dev->closing = true;
    }
    // Closed for the caller at once: what the server still has to do ends in the background.
    {
        std::lock_guard<std::mutex> g(tableLock);
        table.erase(h);
    }
    {
        std::lock_guard<std::recursive_mutex> g(dev->lock);
        dev->Post(input ? MM_WIM_CLOSE : MM_WOM_CLOSE, 0);
    }
    EndStream(dev);
    return MMSYSERR_NOERROR;
}

MMRESULT Reset(bool input, UINT_PTR h) {
    auto dev = Find(h, input);
    if (!dev) return Gone(h) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;  // its headers are all back
    if (dev->closing && dev->Failed()) return MMSYSERR_NOERROR;
    // Called without the device's lock, unlike start and stop. The ALSA I/O thread takes that lock
    // before it carries out a flush and acknowledges it, so a caller waiting for the flush while
    // holding the lock would hold up the very thread it waits for.
    return ResetDevice(dev);
}

// Runs `body` with the device locked, or refuses a handle that is not one of ours.
template <class F>
MMRESULT WithDevice(bool input, UINT_PTR h, F&& body, MMRESULT ifGone = MMSYSERR_NODRIVER) {
    // The lookup and the lock are two steps, and the device may be closed or retired between them.
    // That is why `closing` is tested again once the lock is held. An unknown handle gives
    // MMSYSERR_INVALHANDLE, a retired one `ifGone`.
    auto dev = Find(h, input);
    if (!dev) return Gone(h) ? ifGone : MMSYSERR_INVALHANDLE;
    std::lock_guard<std::recursive_mutex> g(dev->lock);
    if (dev->closing) return dev->Failed() ? ifGone : MMSYSERR_INVALHANDLE;  // being retired
    return body(*dev);
}

MMRESULT CheckHeader(LPWAVEHDR h, UINT cb) {
    if (!h || cb < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

MMRESULT Prepare(bool input, UINT_PTR hdev, LPWAVEHDR h, UINT cb) {
    return WithDevice(input, hdev, [&](Device&) {
        if (MMRESULT r = CheckHeader(h, cb)) return r;
        // A null data pointer is accepted only with a length of zero.
        if (!h->lpData && h->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
        h->dwFlags |= WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT Unprepare(bool input, UINT_PTR hdev, LPWAVEHDR h, UINT cb) {
    auto unprepare = [&] {
        if (MMRESULT r = CheckHeader(h, cb)) return r;
        if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
        h->dwFlags &= ~WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    };
    // The headers a retired device gave back are let go as from an open one.
    auto dev = Find(hdev, input);
    // Without this branch `WithDevice` would answer MMSYSERR_NODRIVER for a retired device, and
    // the owner could not clean up its headers. No device lock is taken on this path.
    if (dev ? dev->closing && dev->Failed() : Gone(hdev)) return unprepare();
    return WithDevice(input, hdev, [&](Device&) { return unprepare(); });
}

MMRESULT Queue(bool input, UINT_PTR hdev, LPWAVEHDR h, UINT cb) {
    return WithDevice(input, hdev, [&](Device& d) {
        if (MMRESULT r = CheckHeader(h, cb)) return r;
        if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
        // Keeps one header from being queued twice; the caller may pass it again once WHDR_INQUEUE
        // is cleared.
        if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
        return d.Add(h);
    });
}

MMRESULT Position(bool input, UINT_PTR hdev, LPMMTIME t, UINT cb) {
    return WithDevice(input, hdev, [&](Device& d) {
        if (!t || cb < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
        return d.Position(*t, CurrentBackend().ForcedPositionFormat());
    });
}

MMRESULT Caps(bool input, UINT_PTR id, void* out, UINT cb) {
    if (!out) return MMSYSERR_INVALPARAM;
    if (!ValidDeviceId(input, id)) return MMSYSERR_BADDEVICEID;
    WAVEOUTCAPSA caps{};
    CurrentBackend().Caps(input, caps);
    // Both directions are filled in as the output record. The input record has the same leading
    // fields and lacks only the support flags at the end, so copying its size gives a correct
    // input record. A smaller `cb` cuts the copy short and still succeeds.
    std::memcpy(out, &caps, std::min<std::size_t>(cb, input ? sizeof(WAVEINCAPSA) : sizeof(WAVEOUTCAPSA)));
    return MMSYSERR_NOERROR;
}

const char* TextOf(MMRESULT code) {
    switch (code) {
    case MMSYSERR_NOERROR: return "No error.";
    case MMSYSERR_ERROR: return "An unspecified error occurred in the wave audio layer.";
    case MMSYSERR_BADDEVICEID: return "The device identifier is out of range.";
    case MMSYSERR_NOTENABLED: return "The device could not be enabled.";
    case MMSYSERR_ALLOCATED: return "The device is already in use.";
    case MMSYSERR_INVALHANDLE: return "The handle is not a valid open wave device.";
    case MMSYSERR_NODRIVER: return "No wave audio device is available, or the device has gone away.";
    case MMSYSERR_NOMEM: return "Not enough memory for the wave audio operation.";
    case MMSYSERR_NOTSUPPORTED: return "The device does not support this function.";
    case MMSYSERR_BADERRNUM: return "The error number is not known.";
    case MMSYSERR_INVALFLAG: return "An invalid flag was passed.";
    case MMSYSERR_INVALPARAM: return "An invalid parameter was passed.";
    case MMSYSERR_HANDLEBUSY: return "The handle is in use by another thread.";
    case WAVERR_BADFORMAT: return "The device does not support this wave format.";
    case WAVERR_STILLPLAYING: return "The buffer is still queued at the device.";
    case WAVERR_UNPREPARED: return "The buffer header has not been prepared.";
    case WAVERR_SYNC: return "The device is synchronous and cannot be opened in this mode.";
    default: return nullptr;
    }
}

MMRESULT ErrorText(MMRESULT code, LPSTR text, UINT cch) {
    if (!text || cch == 0) return MMSYSERR_INVALPARAM;
    const char* t = TextOf(code);
    if (!t) {
        text[0] = '\0';
        return MMSYSERR_BADERRNUM;
    }
    // Leaves room for the terminator and cuts long texts. With `cch` 4, "No error." gives n =
    // min(9, 3) = 3, so the caller gets "No " and the zero byte.
    const std::size_t n = std::min<std::size_t>(std::strlen(t), cch - 1);
    std::memcpy(text, t, n);
    text[n] = '\0';
    return MMSYSERR_NOERROR;
}

UINT_PTR H(HWAVEIN h) { return reinterpret_cast<UINT_PTR>(h); }
UINT_PTR H(HWAVEOUT h) { return reinterpret_cast<UINT_PTR>(h); }

DWORD OutSupport() {
    WAVEOUTCAPSA caps{};
    CurrentBackend().Caps(false, caps);
    return caps.dwSupport;
}

MMRESULT GetValue(HWAVEOUT hwo, DWORD* p, DWORD need, DWORD Device::*field) {
    return WithDevice(false, H(hwo), [&](Device& d) {
        if (!p) return MMSYSERR_INVALPARAM;
        // `need` is the capability bit for the value asked for. The ALSA backend reports volume
        // but neither pitch nor playback rate, so those two calls end here with
        // MMSYSERR_NOTSUPPORTED.
        if (!(OutSupport() & need)) return MMSYSERR_NOTSUPPORTED;
        if (d.Failed()) return MMSYSERR_NODRIVER;
        *p = d.*field;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT SetValue(HWAVEOUT hwo, DWORD v, DWORD need, DWORD Device::*field) {
    return WithDevice(false, H(hwo), [&](Device& d) {
        const DWORD support = OutSupport();
        if (!(support & need)) return MMSYSERR_NOTSUPPORTED;
        if (d.Failed()) return MMSYSERR_NODRIVER;
        // A device without separate channels takes the left word for both.
        if (field == &Device::volume && !(support & WAVECAPS_LRVOLUME)) v = (v & 0xFFFF) | (v << 16);
        d.*field = v;
        return MMSYSERR_NOERROR;
    });
}

}  // namespace

namespace winmm_detail {

// Takes a failed device away from its owner: the owner gets the close message without having
// asked, and the handle stays in `gone` until the owner closes it.
void RetireFailedDevice(const std::shared_ptr<Device>& d) {
    {
        std::lock_guard<std::mutex> g(tableLock);
        auto it = table.find(d->handle);
        if (it == table.end() || it->second != d) return;  // not opened yet, or closed meanwhile
        table.erase(it);
        // Moved from one set to the other under a single lock, so a call that misses the handle in
        // `table` and then asks `Gone` cannot fall between the two.
        gone.insert(d->handle);
    }
    {
        std::lock_guard<std::recursive_mutex> g(d->lock);
        d->Post(d->input ? MM_WIM_CLOSE : MM_WOM_CLOSE, 0);
    }
    EndStream(d);
    // Every device goes through the same server: one it let down is as good as all of them,
    // and one left open (an output with nothing queued notices nothing) would only pretend.
    std::vector<std::shared_ptr<Device>> others;
    {
        // The devices are copied out first so that their own locks are taken after the table's
        // lock is released; the shared references keep them alive through the loop.
        std::lock_guard<std::mutex> g(tableLock);
        for (auto& [h, dev] : table) others.push_back(dev);
    }
    for (auto& dev : others) {
        std::lock_guard<std::recursive_mutex> g(dev->lock);
        if (!dev->closing) dev->Fail();
    }
}

void WaitOutputIdle(HWAVEOUT hwo) {
    auto dev = Find(H(hwo), false);
    if (!dev) return;
    std::unique_lock<std::recursive_mutex> g(dev->lock);
    // The wait releases one level of the recursive lock, so a caller must not already hold it, or
    // the thread that finishes the blocks could not get in. A failure ends the wait too.
    dev->idle.wait(g, [&] { return !dev->Queued() || dev->Failed(); });
}

std::size_t OpenDeviceCount() {
    std::lock_guard<std::mutex> g(tableLock);
    return table.size();
}

}  // namespace winmm_detail

bool SelectAudioBackend(AudioBackendKind kind) {
    std::lock_guard<std::mutex> g(tableLock);
    // With a device open the backend cannot change, so the answer is true only if `kind` is
    // already the chosen one. The lock is held through the choice, so no device enters the table
    // between the test and the change.
    if (!table.empty()) return ChosenBackend() == kind;
    ChooseBackend(kind);
    return true;
}

MMRESULT waveInGetStats(HWAVEIN hwi, WaveDeviceStats* stats) {
    // The statistics are copied under the device's lock, so the counters belong to one moment.
    // This call does not go through `Api`: it is neither logged nor given a chosen failure.
    return WithDevice(true, H(hwi), [&](Device& d) {
        if (!stats) return MMSYSERR_INVALPARAM;
        *stats = d.stats;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveOutGetStats(HWAVEOUT hwo, WaveDeviceStats* stats) {
    return WithDevice(false, H(hwo), [&](Device& d) {
        if (!stats) return MMSYSERR_INVALPARAM;
        *stats = d.stats;
        return MMSYSERR_NOERROR;
    });
}

namespace {
// What is asked before an open counts the devices of the backend that open would use.
UINT NumDevs(bool input) {
    if (NoneOpen()) ChooseBackendAgain();
    return CurrentBackend().NumDevs(input);
}
}  // namespace

// Returns a count and not a result code, so it bypasses `Api` as well.
UINT waveInGetNumDevs() { return NumDevs(true); }
UINT waveOutGetNumDevs() { return NumDevs(false); }

MMRESULT waveInGetDevCapsA(UINT_PTR id, LPWAVEINCAPSA p, UINT cb) {
    return Api("waveInGetDevCapsA", 0, [&] { return Caps(true, id, p, cb); });
}
MMRESULT waveOutGetDevCapsA(UINT_PTR id, LPWAVEOUTCAPSA p, UINT cb) {
    return Api("waveOutGetDevCapsA", 0, [&] { return Caps(false, id, p, cb); });
}
MMRESULT waveInGetErrorTextA(MMRESULT code, LPSTR text, UINT cch) {
    return Api("waveInGetErrorTextA", code, [&] { return ErrorText(code, text, cch); });
}
MMRESULT waveOutGetErrorTextA(MMRESULT code, LPSTR text, UINT cch) {
    return Api("waveOutGetErrorTextA", code, [&] { return ErrorText(code, text, cch); });
}

// The unnamed argument is the instance value meant for a callback function. It is ignored, as
// `Open` accepts only window, thread or no callback.
MMRESULT waveInOpen(LPHWAVEIN phwi, UINT dev, LPCWAVEFORMATEX pwfx, DWORD_PTR cb, DWORD_PTR, DWORD flags) {
    return Api("waveInOpen", flags, [&] { return OpenAs(true, phwi, dev, pwfx, cb, flags); });
}
MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT dev, LPCWAVEFORMATEX pwfx, DWORD_PTR cb, DWORD_PTR, DWORD flags) {
    return Api("waveOutOpen", flags, [&] { return OpenAs(false, phwo, dev, pwfx, cb, flags); });
}

MMRESULT waveInClose(HWAVEIN h) { return Api("waveInClose", 0, [&] { return Close(true, H(h)); }); }
MMRESULT waveOutClose(HWAVEOUT h) { return Api("waveOutClose", 0, [&] { return Close(false, H(h)); }); }

MMRESULT waveInPrepareHeader(HWAVEIN h, LPWAVEHDR p, UINT cb) {
    return Api("waveInPrepareHeader", 0, [&] { return Prepare(true, H(h), p, cb); });
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, LPWAVEHDR p, UINT cb) {
    return Api("waveOutPrepareHeader", 0, [&] { return Prepare(false, H(h), p, cb); });
}
MMRESULT waveInUnprepareHeader(HWAVEIN h, LPWAVEHDR p, UINT cb) {
    return Api("waveInUnprepareHeader", 0, [&] { return Unprepare(true, H(h), p, cb); });
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, LPWAVEHDR p, UINT cb) {
    return Api("waveOutUnprepareHeader", 0, [&] { return Unprepare(false, H(h), p, cb); });
}
MMRESULT waveInAddBuffer(HWAVEIN h, LPWAVEHDR p, UINT cb) {
    return Api("waveInAddBuffer", 0, [&] { return Queue(true, H(h), p, cb); });
}
MMRESULT waveOutWrite(HWAVEOUT h, LPWAVEHDR p, UINT cb) {
    return Api("waveOutWrite", 0, [&] { return Queue(false, H(h), p, cb); });
}

MMRESULT waveInStart(HWAVEIN h) {
    return Api("waveInStart", 0, [&] { return WithDevice(true, H(h), [](Device& d) { return d.Start(); }); });
}
MMRESULT waveInStop(HWAVEIN h) {
    return Api("waveInStop", 0, [&] { return WithDevice(true, H(h), [](Device& d) { return d.Stop(); }); });
}
MMRESULT waveInReset(HWAVEIN h) {
    return Api("waveInReset", 0, [&] { return Reset(true, H(h)); });
}
// Pause and restart are the same device calls as stop and start for capture; the direction of the
// device decides what they do to the stream.
MMRESULT waveOutPause(HWAVEOUT h) {
    return Api("waveOutPause", 0, [&] { return WithDevice(false, H(h), [](Device& d) { return d.Stop(); }); });
}
MMRESULT waveOutRestart(HWAVEOUT h) {
    return Api("waveOutRestart", 0,
               [&] { return WithDevice(false, H(h), [](Device& d) { return d.Start(); }); });
}
MMRESULT waveOutReset(HWAVEOUT h) {
    return Api("waveOutReset", 0, [&] { return Reset(false, H(h)); });
}

MMRESULT waveInGetPosition(HWAVEIN h, LPMMTIME t, UINT cb) {
    return Api("waveInGetPosition", 0, [&] { return Position(true, H(h), t, cb); });
}
MMRESULT waveOutGetPosition(HWAVEOUT h, LPMMTIME t, UINT cb) {
    return Api("waveOutGetPosition", 0, [&] { return Position(false, H(h), t, cb); });
}

MMRESULT waveOutGetVolume(HWAVEOUT h, DWORD* p) {
    return Api("waveOutGetVolume", 0, [&] { return GetValue(h, p, WAVECAPS_VOLUME, &Device::volume); });
}
MMRESULT waveOutSetVolume(HWAVEOUT h, DWORD v) {
    // The log gets the value as the caller passed it, before `SetValue` may copy the left word
    // over the right.
    return Api("waveOutSetVolume", v, [&] { return SetValue(h, v, WAVECAPS_VOLUME, &Device::volume); });
}
MMRESULT waveOutGetPitch(HWAVEOUT h, DWORD* p) {
    return Api("waveOutGetPitch", 0, [&] { return GetValue(h, p, WAVECAPS_PITCH, &Device::pitch); });
}
MMRESULT waveOutSetPitch(HWAVEOUT h, DWORD v) {
    return Api("waveOutSetPitch", v, [&] { return SetValue(h, v, WAVECAPS_PITCH, &Device::pitch); });
}
MMRESULT waveOutGetPlaybackRate(HWAVEOUT h, DWORD* p) {
    return Api("waveOutGetPlaybackRate", 0, [&] { return GetValue(h, p, WAVECAPS_PLAYBACKRATE, &Device::rate); });
}
MMRESULT waveOutSetPlaybackRate(HWAVEOUT h, DWORD v) {
    return Api("waveOutSetPlaybackRate", v, [&] { return SetValue(h, v, WAVECAPS_PLAYBACKRATE, &Device::rate); });
}
