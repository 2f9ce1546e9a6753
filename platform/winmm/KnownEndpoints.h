// What a server backend last learnt of its default sink and source, and what the wave calls
// read of it. Not for use outside platform/winmm.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/winmm/Device.h"

namespace winmm_detail {

// `Loop` gives Loop::Get().Default(input), which asks the server, and Loop::Endpoint, whose
// name is empty when the server did not say.
template <class Loop>
class KnownEndpoints {
public:
    using Endpoint = typename Loop::Endpoint;

    // From what the server said last; never asks it, so a caller may hold a device lock.
    Endpoint Known(bool input) {
        std::lock_guard<std::mutex> g(m_);
        return known_[input];
    }
    // Asks the server; never with a device lock held.
    Endpoint Refresh(bool input) {
        const Endpoint e = Loop::Get().Default(input);
        std::lock_guard<std::mutex> g(m_);
        if (!e.name.empty()) known_[input] = e;
        return e;
    }

    // The wave mapper's devices: one where the server has a default.
    UINT Count(bool input) {
        const Endpoint e = Refresh(input);
        return e.name.empty() ? 0 : e.count;
    }
    // Called with a device lock held too (the volume calls): from what the server said last.
    void Caps(bool input, WAVEOUTCAPSA& caps) {
        Endpoint e = Known(input);
        if (e.name.empty() && OpenDeviceCount() == 0) e = Refresh(input);
        caps = {};
        std::strncpy(caps.szPname, e.description.empty() ? "Sound server" : e.description.c_str(),
                     sizeof caps.szPname - 1);
        caps.dwFormats = 0x0FFF;  // the server converts whatever it is given
        caps.wChannels = static_cast<WORD>(std::clamp(e.channels, 1u, 2u));
        caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE;
    }
    // After an open, with no lock held: for the calls that may not ask.
    void LearnOnce(bool input) {
        if (Known(input).name.empty()) Refresh(input);
    }

private:
    std::mutex m_;
    Endpoint known_[2];
};

}  // namespace winmm_detail
