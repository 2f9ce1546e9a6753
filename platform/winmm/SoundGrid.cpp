#include "platform/winmm/SoundGrid.h"

#include <algorithm>
#include <cmath>

namespace winmm_detail {

namespace {

// A call within this share of a period from its grid point belongs to the grid; one further off
// (a pause, a stall, another beat) starts a new one.
constexpr double kNear = 1.0 / 8;
// The grid moves by this share of a call's distance from it, and its step by the second share: a
// critically damped loop that lets a tick's jitter through at 1/32 and follows a steady rate
// difference with no lasting lag.
constexpr double kPhaseGain = 1.0 / 32;
constexpr double kRateGain = kPhaseGain * kPhaseGain / 4;
// How fast the usual distance of the calls from the grid is learnt.
constexpr double kSpreadGain = 1.0 / 16;
// A single call further off than this many times the usual distance counts only as that far, so
// one late tick under load does not pull the beat.
constexpr double kOutlier = 4;
// No clock runs this far from another.
constexpr double kMaxRate = 1e-3;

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
    spread_ = 0;
}

std::uint64_t SoundGrid::Start(std::uint64_t at) {
    started_ = true;
    point_ = static_cast<double>(at);
    return at;
}

std::uint64_t SoundGrid::Place(std::uint64_t wanted, std::uint64_t earliest) {
    if (period_ <= 0) return std::max(wanted, earliest);
    if (!started_) return Start(std::max(wanted, earliest));
    const double since = static_cast<double>(wanted) - point_;
    const double beats = std::round(since / step_);
    const double off = since - beats * step_;
    if (beats < 1 || std::fabs(off) > period_ * kNear) return Start(std::max(wanted, earliest));

    const double limit = std::max(kOutlier * spread_, 1.0);
    const double e = std::clamp(off, -limit, limit);
    spread_ += (std::fabs(off) - spread_) * kSpreadGain;
    point_ += beats * step_ + e * kPhaseGain;
    step_ = std::clamp(step_ + e * kRateGain / beats, period_ * (1 - kMaxRate), period_ * (1 + kMaxRate));
    // A sound the line could no longer place on its point comes as soon as it can; the grid holds.
    return std::max(static_cast<std::uint64_t>(std::llround(point_)), earliest);
}

}  // namespace winmm_detail
