// In-process wave devices for tests: time, signal, capabilities and failures are the test's.
#include "platform/winmm/virtual/VirtualBackend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/winmm/Backend.h"
#include "platform/winmm/Device.h"

using namespace winmm_detail;

namespace {

// A chosen outcome for one call name. ChosenFailure uses up `skip` first and `count` after it; a
// negative `count` is not counted down, so it lasts until it is replaced or cleared.
struct Failure {
    MMRESULT code;
    int count;
    int skip;
};

// The fields both directions have.
template <class Caps>
Caps DefaultCaps(const char* name) {
    Caps c{};
    std::strcpy(c.szPname, name);
    c.dwFormats = 0x0FFF;
    c.wChannels = 2;
    return c;
}

WAVEINCAPSA DefaultInCaps() { return DefaultCaps<WAVEINCAPSA>("Virtual Wave In"); }

WAVEOUTCAPSA DefaultOutCaps() {
    auto c = DefaultCaps<WAVEOUTCAPSA>("Virtual Wave Out");
    c.dwSupport = WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE | WAVECAPS_VOLUME | WAVECAPS_LRVOLUME |
                  WAVECAPS_SAMPLEACCURATE;
    return c;
}

// The cast keeps the low 8 bits, so 4 bytes from position 254 are 254, 255, 0, 1. As the value
// depends on the position alone, the signal is the same however the time was cut into ticks.
void DefaultSignal(const WAVEFORMATEX&, std::uint64_t position, BYTE* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<BYTE>(position + i);
}

struct State {
    std::mutex lock;  // settings, the device list and the recording; taken before a device's lock
    UINT inputs = 1, outputs = 1;
    WAVEINCAPSA inCaps = DefaultInCaps();
    WAVEOUTCAPSA outCaps = DefaultOutCaps();
    virtualaudio::FormatFilter accept;
    virtualaudio::CaptureSignal signal = DefaultSignal;
    std::map<std::string, Failure> failures;
    std::vector<virtualaudio::Call> calls;
    std::vector<BYTE> played;
    UINT positionFormat = 0;
    bool disconnected = false;
    // Weak, so that the map keeps no device alive; whoever reads it must lock the entry and skip
    // one that has expired. VirtualStream::Shutdown removes the entry.
    std::map<UINT_PTR, std::weak_ptr<Device>> open;  // by handle: ticks go in the order of the opens
    std::weak_ptr<Device> lastIn, lastOut;
    WAVEFORMATEX lastInFormat{}, lastOutFormat{};

    // Tick takes it before the state's lock and before any device's lock, and holds it for the
    // whole pass.
    std::mutex clockLock;  // serialises advances
    std::thread realTime;
    std::atomic<bool> realTimeOn{false};
};

State& S() {
    static State* s = new State;  // lives as long as any device thread might touch it
    return *s;
}

class VirtualStream : public Stream {
public:
    explicit VirtualStream(Device& d) : device_(d) {}
    MMRESULT Start() override { return MMSYSERR_NOERROR; }
    MMRESULT Stop() override { return MMSYSERR_NOERROR; }
    // Only the signal's position starts again. The running time and the frame count stay, since
    // Tick works out the next frames from the difference of the two.
    MMRESULT Flush() override {
        position = 0;
        return MMSYSERR_NOERROR;
    }
    // Takes the state's lock, which is not recursive, so it must not be called with that lock
    // held.
    void Shutdown() override {
        std::lock_guard<std::mutex> g(S().lock);
        S().open.erase(device_.handle);
    }

    // With the device's lock held.
    std::uint64_t clockUs = 0;     // time the device ran
    std::uint64_t framesDone = 0;  // frames moved in that time
    std::uint64_t position = 0;    // capture bytes generated since open or reset

private:
    Device& device_;
};

class VirtualBackend : public Backend {
public:
    UINT NumDevs(bool input) override {
        std::lock_guard<std::mutex> g(S().lock);
        return input ? S().inputs : S().outputs;
    }
    void Caps(bool input, WAVEOUTCAPSA& caps) override {
        std::lock_guard<std::mutex> g(S().lock);
        // The caller's record has the output type in both directions. The input record is shorter,
        // so its bytes fill the front, and dwSupport at the end keeps what the caller had there.
        if (input)
            std::memcpy(&caps, &S().inCaps, sizeof S().inCaps);
        else
            caps = S().outCaps;
    }
    MMRESULT Query(bool input, const WAVEFORMATEX& f) override {
        std::lock_guard<std::mutex> g(S().lock);
        return Check(input, f);
    }
    MMRESULT Open(Device& d, std::unique_ptr<Stream>& stream) override {
        std::lock_guard<std::mutex> g(S().lock);
        // Checked before anything is stored: a refused open leaves `stream`, the device map and
        // the last-open records as they were.
        if (MMRESULT r = Check(d.input, d.format)) return r;
        stream = std::make_unique<VirtualStream>(d);
        S().open[d.handle] = d.weak_from_this();
        if (d.input) {
            S().lastIn = d.weak_from_this();
            S().lastInFormat = d.format;
        } else {
            S().lastOut = d.weak_from_this();
            S().lastOutFormat = d.format;
        }
        return MMSYSERR_NOERROR;
    }
    // With skip 1 and count 2 the first call succeeds, the second and third fail, and the fourth
    // succeeds again. The used-up entry stays in the map with count 0, which means no failure.
    MMRESULT ChosenFailure(const char* name) override {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().failures.find(name);
        if (it == S().failures.end()) return MMSYSERR_NOERROR;
        Failure& f = it->second;
        if (f.skip > 0) {
            --f.skip;
            return MMSYSERR_NOERROR;
        }
        if (f.count == 0) return MMSYSERR_NOERROR;
        if (f.count > 0) --f.count;
        return f.code;
    }
    void LogCall(const char* name, DWORD value, MMRESULT result) override {
        std::lock_guard<std::mutex> g(S().lock);
        S().calls.push_back({name, value, result});
    }
    UINT ForcedPositionFormat() override {
        std::lock_guard<std::mutex> g(S().lock);
        return S().positionFormat;
    }

private:
    // Needs the state's lock held by the caller. A missing device wins over a bad format; without
    // a filter the channel count decides, at most 2.
    static MMRESULT Check(bool input, const WAVEFORMATEX& f) {
        if (S().disconnected || (input ? S().inputs : S().outputs) == 0) return MMSYSERR_NODRIVER;
        if (S().accept) return S().accept(f) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
        return f.nChannels <= 2 ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
    }
};

// Moves every open device on by `us` of its own running time.
void Tick(std::uint64_t us) {
    std::lock_guard<std::mutex> clock(S().clockLock);
    // Strong references keep the devices alive through the pass, after the state's lock has been
    // given up.
    std::vector<std::shared_ptr<Device>> devices;
    std::unique_lock<std::mutex> g(S().lock);
    for (auto& [p, w] : S().open)
        if (auto d = w.lock()) devices.push_back(d);
    auto signal = S().signal;
    // Must come before the loop: the playback branch takes this same lock while it holds a
    // device's lock, and the test's signal is called without it.
    g.unlock();
    std::vector<BYTE> buf;
    for (auto& d : devices) {
        std::lock_guard<std::recursive_mutex> dl(d->lock);
        // A device that is not running gains no running time here, so after a pause it goes on
        // where it stopped instead of catching up.
        if (d->closing || d->Failed() || !d->Running()) continue;
        auto* o = static_cast<VirtualStream*>(d->stream.get());
        o->clockUs += us;
        // Taken from the total time, so that fractions of a frame are not lost. At 44100 Hz in 1
        // ms ticks the first gives 44 frames; after 9 ms 396 are due and after 10 ms 441, so the
        // tenth gives 45.
        const std::uint64_t due = o->clockUs * d->format.nSamplesPerSec / 1000000;
        const std::uint64_t frames = due - o->framesDone;
        o->framesDone = due;
        // An output goes on even with no frame due, so Pull and Played are still called with an
        // empty buffer.
        if (frames == 0 && d->input) continue;
        buf.resize(frames * d->format.nBlockAlign);
        if (d->input) {
            // Runs with the clock lock and the device's lock held, so a signal must not move the
            // time itself: that would wait for its own tick.
            if (signal) signal(d->format, o->position, buf.data(), buf.size());
            o->position += buf.size();
            d->Push(buf.data(), buf.size());
        } else {
            // May be less than was asked for; only these first `n` bytes are recorded, as the rest
            // of the reused buffer is not playback.
            const std::size_t n = d->Pull(buf.data(), buf.size());
            {
                std::lock_guard<std::mutex> rg(S().lock);
                S().played.insert(S().played.end(), buf.begin(), buf.begin() + n);
            }
            d->Played(UINT64_MAX);  // what is consumed here has been heard
        }
    }
}

// Calls `f` on the device opened last in that direction, with only that device's lock held. `none`
// is the answer when there was none or it no longer exists.
template <class T, class F>
T WithLast(bool input, T none, F&& f) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> g(S().lock);
        d = (input ? S().lastIn : S().lastOut).lock();
    }
    if (!d) return none;
    std::lock_guard<std::recursive_mutex> g(d->lock);
    return f(*d);
}

}  // namespace

namespace winmm_detail {

Backend& VirtualBackendInstance() {
    static VirtualBackend b;
    return b;
}

}  // namespace winmm_detail

namespace virtualaudio {

void UseRealTime(bool on) {
    State& s = S();
    // Without this a second switch-on would assign to a thread that is still joinable, which ends
    // the program.
    if (on == s.realTimeOn.load()) return;
    // Set before the thread starts, as its loop tests the flag first, and before the join, which
    // would otherwise wait for ever.
    s.realTimeOn = on;
    if (on) {
        s.realTime = std::thread([&s] {
            auto last = std::chrono::steady_clock::now();
            while (s.realTimeOn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto now = std::chrono::steady_clock::now();
                // The time that really went by is measured, because a sleep of 1 ms may take
                // longer.
                Tick(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
                last = now;
            }
        });
    } else if (s.realTime.joinable()) {
        s.realTime.join();
    }
}

void Advance(DWORD milliseconds) { Tick(std::uint64_t{milliseconds} * 1000); }
void AdvanceMicroseconds(std::uint64_t microseconds) { Tick(microseconds); }

void Reset() {
    // Before the lock is taken: the thread's tick needs that lock, and joining it with the lock
    // held could wait for ever.
    UseRealTime(false);
    std::lock_guard<std::mutex> g(S().lock);
    State& s = S();
    s.inputs = s.outputs = 1;
    s.inCaps = DefaultInCaps();
    s.outCaps = DefaultOutCaps();
    s.accept = nullptr;
    s.signal = DefaultSignal;
    s.failures.clear();
    s.calls.clear();
    s.played.clear();
    s.positionFormat = 0;
    s.disconnected = false;
}

void SetCaptureSignal(CaptureSignal signal) {
    std::lock_guard<std::mutex> g(S().lock);
    S().signal = std::move(signal);
}

std::vector<BYTE> Played() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().played;
}

void ClearPlayed() {
    std::lock_guard<std::mutex> g(S().lock);
    S().played.clear();
}

void SetDeviceCount(UINT inputs, UINT outputs) {
    std::lock_guard<std::mutex> g(S().lock);
    S().inputs = inputs;
    S().outputs = outputs;
}

void SetInCaps(const WAVEINCAPSA& caps) {
    std::lock_guard<std::mutex> g(S().lock);
    S().inCaps = caps;
}

void SetOutCaps(const WAVEOUTCAPSA& caps) {
    std::lock_guard<std::mutex> g(S().lock);
    S().outCaps = caps;
}

void SetAcceptedFormats(FormatFilter accept) {
    std::lock_guard<std::mutex> g(S().lock);
    S().accept = std::move(accept);
}

void FailCall(const std::string& name, MMRESULT code, int count, int skip) {
    std::lock_guard<std::mutex> g(S().lock);
    // Replaces an earlier setting for the same name, so its skip and count start afresh.
    S().failures[name] = {code, count, skip};
}

void ClearFailures() {
    std::lock_guard<std::mutex> g(S().lock);
    S().failures.clear();
}

void SetPositionFormat(UINT wType) {
    std::lock_guard<std::mutex> g(S().lock);
    S().positionFormat = wType;
}

void Disconnect() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // The flag is set under the same lock that collects the devices, so an open either is in
        // the list or is refused by Check.
        S().disconnected = true;
        for (auto& [p, w] : S().open)
            if (auto d = w.lock()) devices.push_back(d);
    }
    for (auto& d : devices) {
        // The state's lock is free again by now, and the strong references keep the devices alive
        // while they fail.
        std::lock_guard<std::recursive_mutex> g(d->lock);
        d->Fail();
    }
}

void Reconnect() {
    std::lock_guard<std::mutex> g(S().lock);
    // Lets new opens through; the devices that Disconnect failed are not touched.
    S().disconnected = false;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().calls;
}

void ClearCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    S().calls.clear();
}

int OpenInputs() {
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(std::count_if(S().open.begin(), S().open.end(), [](auto& e) {
        auto d = e.second.lock();
        return d && d->input;
    }));
}

int OpenOutputs() {
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(std::count_if(S().open.begin(), S().open.end(), [](auto& e) {
        auto d = e.second.lock();
        return d && !d->input;
    }));
}

WAVEFORMATEX LastOpenFormat(bool input) {
    std::lock_guard<std::mutex> g(S().lock);
    return input ? S().lastInFormat : S().lastOutFormat;
}

bool InputStarted() {
    return WithLast(true, false, [](Device& d) { return d.Running(); });
}
bool OutputPaused() {
    // Without an output the answer is false too, so false alone does not show that one is running.
    return WithLast(false, false, [](Device& d) { return !d.Running(); });
}
DWORD OutVolume() {
    // 0 is also the answer when there is no output, not only for a volume set to 0.
    return WithLast(false, DWORD{0}, [](Device& d) { return d.volume; });
}
DWORD OutPitch() {
    return WithLast(false, DWORD{0}, [](Device& d) { return d.pitch; });
}
DWORD OutPlaybackRate() {
    return WithLast(false, DWORD{0}, [](Device& d) { return d.rate; });
}

}  // namespace virtualaudio
