/*
 * Builds PipeWire streams from a wave format and converts the graph's cycle into frames or
 * nanoseconds. A caller creates the stream, adds its own listener, connects, and then waits for
 * negotiation, all under the loop's lock. The listener has to come before the wait, because its
 * state event is what wakes the waiter. Nothing is kept here between calls: the stream and the
 * position belong to the caller.
 */
#include "platform/winmm/pipewire/PipeWireStreams.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>

#include "platform/winmm/pipewire/PipeWireLoop.h"

namespace winmm_detail {

namespace {

// A fraction of a second as text: 441 frames at 44100 Hz give "441/44100", which is 10 ms.
std::string LatencyText(std::uint32_t frames, std::uint32_t rate) {
    char b[32];
    std::snprintf(b, sizeof b, "%u/%u", frames, rate);
    return b;
}

}  // namespace

pw_stream* NewWaveStream(pw_core* core, const WAVEFORMATEX& f, bool input, const char* name, std::uint32_t latencyFrames) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             input ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Music",
                                             PW_KEY_APP_NAME, "PLIMO", nullptr);
    pw_properties_set(props, PW_KEY_NODE_LATENCY, LatencyText(latencyFrames, f.nSamplesPerSec).c_str());
    return pw_stream_new(core, name, props);
}

int ConnectWaveStream(pw_stream* s, const WAVEFORMATEX& f, bool input, bool inactive, bool rt, bool triggered) {
    spa_audio_info_raw info{};
    // Any sample size other than 8 bits is taken as signed 16-bit, so callers must have ruled out
    // other formats before.
    info.format = f.wBitsPerSample == 8 ? SPA_AUDIO_FORMAT_U8 : SPA_AUDIO_FORMAT_S16_LE;
    info.rate = f.nSamplesPerSec;
    info.channels = f.nChannels;
    // The wave format's order of speakers, as far as it has channels.
    static const std::uint32_t order[] = {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,
                                          SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,
                                          SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC, SPA_AUDIO_CHANNEL_RC,
                                          SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR};
    // Mono has its own position, as FL alone would mean a left speaker. Channels past the table's
    // end keep the zero that `info{}` gave them.
    if (f.nChannels == 1)
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    else
        for (unsigned i = 0; i < f.nChannels && i < sizeof order / sizeof order[0]; ++i) info.position[i] = order[i];
    // The format pod is built inside this buffer and `params` points into it, so it must live
    // until the connect call returns.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    (inactive ? PW_STREAM_FLAG_INACTIVE : 0) |
                                                    (rt ? PW_STREAM_FLAG_RT_PROCESS : 0) |
                                                    (triggered ? PW_STREAM_FLAG_TRIGGER : 0));
    // A result of zero or more only means that the request went out; the server's verdict comes
    // later as a state change.
    return pw_stream_connect(s, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
}

bool StreamNegotiated(pw_stream* s) {
    auto state = [s] { return pw_stream_get_state(s, nullptr); };
    PipeWireLoop::Get().Wait([&] {
        const pw_stream_state st = state();
        return st == PW_STREAM_STATE_ERROR || st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING;
    });
    // The state is read again because the wait also ends on an error or at its deadline; a stream
    // still connecting then counts as refused.
    const pw_stream_state st = state();
    return st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING;
}

std::uint64_t CycleFrames(const spa_io_position* position, std::uint32_t rate) {
    if (!position) return 0;
    // Read while the graph's thread may write it: a cycle's length, good for an estimate.
    const std::uint64_t duration = position->clock.duration;
    // Copied once, so that the zero check and the division below use the same denominator.
    const spa_fraction r = position->clock.rate;
    if (duration == 0 || r.denom == 0) return 0;
    // Rounded up, so a buffer of this size covers the cycle: 1024 frames at 1/48000 are 940.8
    // frames at 44100 Hz, returned as 941.
    return (duration * r.num * rate + r.denom - 1) / r.denom;
}

std::int64_t CycleNs(const spa_io_position* position) {
    if (!position || position->clock.rate.denom == 0) return 0;
    const spa_fraction r = position->clock.rate;
    // Multiplied before dividing to keep precision: 1024 frames at 1/48000 give 21333333 ns, the
    // fraction dropped.
    return static_cast<std::int64_t>(position->clock.duration * r.num * 1000000000ull / r.denom);
}

void SetWaveStreamLatency(pw_stream* s, std::uint32_t frames, std::uint32_t rate) {
    // Held in a named string because the dictionary item only points at its characters.
    const std::string v = LatencyText(frames, rate);
    const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, v.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_stream_update_properties(s, &dict);
}

}  // namespace winmm_detail
