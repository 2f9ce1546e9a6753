// The one place that knows every backend. A backend is added by its files and a line here.
#include "platform/winmm/BackendChoice.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/winmm/Device.h"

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

const Entry* Asked() {
    const char* env = std::getenv("PLIMO_AUDIO_BACKEND");
    const std::string_view want = env ? env : "";
    for (const Entry& e : kBackends)
        if (e.name == want) return &e;
    return nullptr;
}

AudioBackendKind Default() {
    if (const Entry* e = Asked()) return e->kind;
    for (const Entry& e : kBackends)
        if (e.instance().ServesByDefault()) return e.kind;
    return AudioBackendKind::Alsa;
}

// -1: not decided yet.
std::atomic<int> chosen{-1};
std::atomic<bool> found{true};  // the choice was Default()'s, not ChooseBackend's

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

void ChooseBackend(AudioBackendKind kind) {
    found = false;
    chosen = static_cast<int>(kind);
}

void ChooseBackendAgain() {
    int k = chosen.load();
    if (k < 0) return;  // the first use chooses anyway
    if (Asked()) return;
    // Only a backend found by itself is looked for again; one chosen by hand stays.
    if (!found.load()) return;
    const auto now = Default();
    if (static_cast<int>(now) == k) return;
    chosen = static_cast<int>(now);
    // A server that went away is said by the open that fails on what is left.
    if (now != AudioBackendKind::Alsa)
        ReportDeviceError("a sound server answers: now on the " + std::string(Of(now).name) + " backend");
}

}  // namespace winmm_detail

AudioBackendKind AudioBackend() { return winmm_detail::ChosenBackend(); }
