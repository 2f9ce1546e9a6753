// A sound server's line for sounds, its calls made with the server's loop locked.
#pragma once

#include <mutex>

#include "platform/winmm/Backend.h"

namespace winmm_detail {

// `Line` is the backend's line, used only with its loop locked; `Locked` is the guard of that
// loop.
template <class Line, class Locked>
class LockedSoundLine : public SoundLine {
public:
    bool Play(const WAVEFORMATEX& f, const BYTE* data, DWORD size) override {
        std::lock_guard<std::mutex> g(oneAtATime_);  // taken before the loop's lock: sounds play one after another
        Locked lock;
        return line_.Play(f, data, size);
    }
    void Ready(const WAVEFORMATEX& f) override {
        Locked lock;
        line_.Open(f);
    }
    void Close() override {
        Locked lock;
        line_.Close();
    }
    void SetPeriod(DWORD periodUs) override {
        Locked lock;
        line_.SetPeriod(periodUs);
    }

private:
    std::mutex oneAtATime_;
    Line& line_ = *new Line;  // its callbacks may run until the process ends
};

}  // namespace winmm_detail
