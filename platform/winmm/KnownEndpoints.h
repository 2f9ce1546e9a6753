// What a server backend last learnt of its default sink and source. Not for use outside
// platform/winmm.
#pragma once

#include <mutex>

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

private:
    std::mutex m_;
    Endpoint known_[2];
};

}  // namespace winmm_detail
