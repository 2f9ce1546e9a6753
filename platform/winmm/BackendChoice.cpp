// The one place that knows every backend. A backend is added by its files and a line here.
#include "platform/winmm/BackendChoice.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace winmm_detail {

Backend& PipeWireBackendInstance();
Backend& PulseBackendInstance();
Backend& AlsaBackendInstance();
Backend& VirtualBackendInstance();

namespace {

struct Entry {
    AudioBackendKind kind;
    std::string_view name;  // as PLIMO_AUDIO_BACKEND gives it
    Backend& (*instance)();
};

// In the order a default is looked for. ALSA serves anywhere: "default" reaches the hardware,
// or a server through its plugin.
constexpr Entry kBackends[] = {
    {AudioBackendKind::Pipewire, "pipewire", PipeWireBackendInstance},
    {AudioBackendKind::Pulse, "pulse", PulseBackendInstance},
    {AudioBackendKind::Alsa, "alsa", AlsaBackendInstance},
    {AudioBackendKind::Virtual, "virtual", VirtualBackendInstance},
};

const Entry& Of(AudioBackendKind kind) {
    for (const Entry& e : kBackends)
        if (e.kind == kind) return e;
    return kBackends[0];
}

AudioBackendKind Default() {
    const char* env = std::getenv("PLIMO_AUDIO_BACKEND");
    const std::string_view want = env ? env : "";
    for (const Entry& e : kBackends)
        if (e.name == want) return e.kind;
    for (const Entry& e : kBackends)
        if (e.instance().ServesByDefault()) return e.kind;
    return AudioBackendKind::Alsa;
}

// -1: not decided yet.
std::atomic<int> chosen{-1};

}  // namespace

AudioBackendKind ChosenBackend() {
    int k = chosen.load();
    if (k < 0) {
        chosen.compare_exchange_strong(k, static_cast<int>(Default()));
        k = chosen.load();
    }
    return static_cast<AudioBackendKind>(k);
}

Backend& CurrentBackend() { return Of(ChosenBackend()).instance(); }

void ChooseBackend(AudioBackendKind kind) { chosen = static_cast<int>(kind); }

}  // namespace winmm_detail

AudioBackendKind AudioBackend() { return winmm_detail::ChosenBackend(); }
