// Where on a sound line's sample clock each sound of a steady beat starts. The calls come from a
// timer whose ticks wobble by the scheduler's whims; the sounds should not. Each sound goes on a
// grid of the beat period that holds still while the calls wobble about it and follows them only
// when they part from it for good, so the beat is as even as the sample clock and still never
// drifts away from the calls.
#pragma once

#include <cstdint>

namespace winmm_detail {

class SoundGrid {
public:
    void SetPeriod(double periodFrames);  // 0: no grid, every sound goes where it is asked
    void Reset();                         // the line restarted: the next sound starts a new grid
    // `wanted`: the frame the sound would start at by its call time (call time + the line's lead, in
    // the line's own sample clock). Returns the frame it starts at: on the grid when `wanted` is near
    // it (following the calls' long-run rate, so clicks never drift from their calls), else a new
    // grid from `wanted`. Never earlier than `earliest` (what the line has already written).
    std::uint64_t Place(std::uint64_t wanted, std::uint64_t earliest);

    double Period() const { return period_; }

private:
    std::uint64_t Start(std::uint64_t at);

    double period_ = 0;
    bool started_ = false;
    double point_ = 0;   // the grid's last point, in frames
    double step_ = 0;    // frames from one point to the next
    int calls_ = 0;      // calls on this grid after its first
    double mean_ = 0;    // the calls' mean distance from the grid
    double spread_ = 0;  // their usual distance from that mean
};

}  // namespace winmm_detail
