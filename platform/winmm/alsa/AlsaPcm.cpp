/*
 * Opens the "default" ALSA PCM and fits it to a wave format, turning failures into MMRESULT codes.
 * An open runs on a detached worker thread while its caller waits up to a deadline; the two meet
 * in a shared, mutex-guarded record that decides which of them owns the handle. The worker first
 * opens the PCM non-blocking and then, unless only presence is being asked about, configures it.
 * The ALSA library's error text is gathered per thread, so it must be reported on the thread that
 * made the failing call.
 */
#include "platform/winmm/alsa/AlsaPcm.h"

#include "platform/winmm/Device.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace winmm_detail {

// Expects ALSA's negative codes: -EBUSY is negated to EBUSY and gives MMSYSERR_ALLOCATED. Zero or
// a positive value falls to the default, so call it only after a failure.
MMRESULT FromAlsa(int err) {
    switch (-err) {
    case EBUSY: return MMSYSERR_ALLOCATED;
    case ENOMEM: return MMSYSERR_NOMEM;
    case ENOENT:
    case ENODEV:
    case ENXIO: return MMSYSERR_NODRIVER;
    case EINVAL: return WAVERR_BADFORMAT;
    default: return MMSYSERR_ERROR;
    }
}

namespace {

// The library's own messages are kept, not printed: a failed open reports them in one line.
thread_local std::string libraryMessage;

void KeepLibraryMessage(const char*, int, const char*, int, const char* fmt, ...) {
    if (!libraryMessage.empty()) return;  // the first says most, the rest follow from it
    // Longer messages are cut to 255 characters.
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    libraryMessage = text;
    // The cast matters: std::isspace is undefined for a negative char, which non-ASCII text can
    // hold.
    while (!libraryMessage.empty() && std::isspace(static_cast<unsigned char>(libraryMessage.back())))
        libraryMessage.pop_back();
}

void RouteLibraryMessages() {
    // The handler is set for the whole process while opens may run on several threads, hence the
    // once flag.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(KeepLibraryMessage); });
}

void ReportOpenFailure(bool input, const char* why) {
    std::string line = std::string("cannot open the ALSA ") + (input ? "capture" : "playback") + " device \"" +
                       kAlsaPcmName + "\": " + why;
    if (!libraryMessage.empty()) line += " (" + libraryMessage + ")";
    ReportDeviceError(line);
}

MMRESULT OpenPlain(bool input, snd_pcm_t*& pcm) {
    RouteLibraryMessages();
    libraryMessage.clear();
    const int err = snd_pcm_open(&pcm, kAlsaPcmName, input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                 SND_PCM_NONBLOCK);
    if (err >= 0) return MMSYSERR_NOERROR;
    ReportOpenFailure(input, snd_strerror(err));
    // Bounded closes an abandoned handle when it is not null, so a failed open must leave null
    // here.
    pcm = nullptr;
    return MMSYSERR_NODRIVER;
}

}  // namespace

// Playback's start threshold is clamped between the real period and buffer: with a period of 441
// and a buffer of 1764 frames, a `startFrames` of 0 gives 441, and 5000 gives 1764. Capture gets
// twice the buffer, 3528, more than the buffer can ever hold. On failure the PCM stays open and
// remains the caller's to close.
MMRESULT ConfigureAlsaPcm(snd_pcm_t* pcm, bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs,
                          snd_pcm_uframes_t startFrames, AlsaPcmLayout& layout) {
    int err;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Each call narrows what the device may still choose, and the first refusal ends the chain.
    // The rate is asked for exactly, not as the nearest one.
    const bool formatOk =
        snd_pcm_hw_params_any(pcm, hw) >= 0 &&
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
        snd_pcm_hw_params_set_format(pcm, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) >=
            0 &&
        snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels) >= 0 &&
        snd_pcm_hw_params_set_rate(pcm, hw, f.nSamplesPerSec, 0) >= 0;
    if (!formatOk) return WAVERR_BADFORMAT;
    int dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir);
    // The call before wrote its rounding direction into `dir`, so it is cleared for the next
    // request.
    dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return FromAlsa(err);
    // The times were only requested as near values, so the sizes actually granted are read back.
    snd_pcm_hw_params_get_period_size(hw, &layout.period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &layout.buffer);
    layout.canPause = snd_pcm_hw_params_can_pause(hw);

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_avail_min(pcm, sw, layout.period);
    // A shorter tail than the threshold is started by hand.
    snd_pcm_sw_params_set_start_threshold(
        pcm, sw, input ? layout.buffer * 2 : std::clamp(startFrames, layout.period, layout.buffer));
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return FromAlsa(err);
    return MMSYSERR_NOERROR;
}

namespace {

MMRESULT OpenNow(bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs, snd_pcm_t*& pcm,
                 AlsaPcmLayout& layout) {
    if (const MMRESULT r = OpenPlain(input, pcm)) return r;
    // Drops anything logged during the successful open, so that a setup failure reports only its
    // own message.
    libraryMessage.clear();
    const MMRESULT r = ConfigureAlsaPcm(pcm, input, f, periodUs, bufferUs, 0, layout);
    if (r != MMSYSERR_NOERROR) {
        // A format the device refuses is an answer to a query, not a failure worth a line.
        if (r != WAVERR_BADFORMAT) ReportOpenFailure(input, "it cannot be set up");
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
    return r;
}


// Held by both threads through a shared_ptr, since the worker may outlive the waiting call. Under
// `m`, just one of `finished` and `abandoned` gets set: the first hands `pcm` to the caller, the
// second leaves it to the worker to close.
struct Opening {
    std::mutex m;
    std::condition_variable done;
    bool finished = false, abandoned = false;
    MMRESULT result = MMSYSERR_NODRIVER;
    snd_pcm_t* pcm = nullptr;
    AlsaPcmLayout layout;
};

// Runs an open on a thread of its own, so that the caller can give up on it; one given up on
// closes what it opened when it ends.
MMRESULT Bounded(std::function<MMRESULT(snd_pcm_t*&, AlsaPcmLayout&)> open, snd_pcm_t*& pcm,
                 AlsaPcmLayout& layout) {
    pcm = nullptr;
    auto opening = std::make_shared<Opening>();
    std::thread([opening, open = std::move(open)] {
        snd_pcm_t* p = nullptr;
        AlsaPcmLayout l;
        // Runs without the lock, so a stalled server cannot keep the caller from timing out.
        const MMRESULT r = open(p, l);
        std::lock_guard<std::mutex> g(opening->m);
        if (opening->abandoned) {
            if (p) snd_pcm_close(p);
            return;
        }
        opening->result = r;
        opening->pcm = p;
        opening->layout = l;
        opening->finished = true;
        opening->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(opening->m);
    // The predicate is checked once more at the deadline, so a result that arrives just in time is
    // still taken.
    if (!opening->done.wait_for(l, kServerDeadline, [&] { return opening->finished; })) {
        opening->abandoned = true;
        ReportDeviceError("the sound server did not answer an open of the ALSA device within 5 s");
        return MMSYSERR_NODRIVER;
    }
    pcm = opening->pcm;
    layout = opening->layout;
    return opening->result;
}

}  // namespace

MMRESULT OpenAlsaPcm(bool input, const WAVEFORMATEX& f, unsigned periodUs, unsigned bufferUs, snd_pcm_t*& pcm,
                     AlsaPcmLayout& layout) {
    // The format is captured by value because an abandoned worker can still be reading it after
    // this call has returned.
    return Bounded(
        [input, f, periodUs, bufferUs](snd_pcm_t*& p, AlsaPcmLayout& l) {
            return OpenNow(input, f, periodUs, bufferUs, p, l);
        },
        pcm, layout);
}

bool AlsaPcmPresent(bool input) {
    snd_pcm_t* pcm;
    AlsaPcmLayout layout;
    const MMRESULT r = Bounded(
        [input](snd_pcm_t*& p, AlsaPcmLayout&) { return OpenPlain(input, p); },
        pcm, layout);
    // Bounded sets `pcm` to null before anything else, so this holds after a timeout too.
    if (pcm) snd_pcm_close(pcm);
    return r == MMSYSERR_NOERROR;
}

}  // namespace winmm_detail
