#include "platform/winmm/SoundGrid.h"

#include <algorithm>
#include <cmath>

namespace winmm_detail {

namespace {

// A call within this share of a period from its grid point belongs to the grid; one further off
// (a pause, a stall, another beat) starts a new one.
constexpr double kNear = 1.0 / 8;
// The calls' mean distance from the grid and their spread about it are learnt over this many.
constexpr int kLearn = 16;
// The grid holds still while the mean distance is within this many spreads: the calls come from a
// timer that keeps to absolute time, so what they say beyond their jitter is a difference of rate
// between the line's clock and theirs, and only that is followed.
constexpr double kStill = 3;
// Beyond it, the grid moves by this share of the excess each sound, and never by more than this
// share of a period: far slower than anyone hears, far faster than clocks part.
constexpr double kFollow = 1.0 / 8;
constexpr double kMaxMove = 2e-4;
// A single call further off the mean than this many spreads counts only as that far, so one late
// tick under load does not pull the beat.
constexpr double kOutlier = 4;
}  // namespace

void SoundGrid::SetPeriod(double periodFrames) {
    const double p = periodFrames > 0 ? periodFrames : 0;
    if (p == period_) return;
    period_ = p;
    Reset();
}

void SoundGrid::Reset() {
    started_ = false;
    step_ = period_;
}

std::uint64_t SoundGrid::Start(std::uint64_t at) {
    started_ = true;
    point_ = static_cast<double>(at);
    calls_ = 0;
    mean_ = 0;
    spread_ = 0;
    return at;
}

std::uint64_t SoundGrid::Place(std::uint64_t wanted, std::uint64_t earliest) {
    if (period_ <= 0) return std::max(wanted, earliest);
    if (!started_) return Start(std::max(wanted, earliest));
    const double since = static_cast<double>(wanted) - point_;
    const double beats = std::round(since / step_);
    const double off = since - beats * step_;
    if (beats < 1 || std::fabs(off) > period_ * kNear) return Start(std::max(wanted, earliest));

    const double gain = 1.0 / std::min(++calls_, kLearn);
    const double limit = std::max(kOutlier * spread_, 1.0);
    spread_ += (std::fabs(off - mean_) - spread_) * gain;
    mean_ += (std::clamp(off, mean_ - limit, mean_ + limit) - mean_) * gain;
    const double still = std::max(kStill * spread_, 1.0);
    const double excess = mean_ > still ? mean_ - still : mean_ < -still ? mean_ + still : 0;
    const double move = std::clamp(excess * kFollow, -period_ * kMaxMove, period_ * kMaxMove);
    point_ += beats * step_ + move;
    mean_ -= move;
    // A sound the line could no longer place on its point comes as soon as it can; the grid holds.
    return std::max(static_cast<std::uint64_t>(std::llround(point_)), earliest);
}

}  // namespace winmm_detail
