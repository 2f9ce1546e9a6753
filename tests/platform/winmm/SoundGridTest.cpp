// The beat grid of the sounds' line, fed with calls as a wobbling timer makes them.
#include "platform/winmm/SoundGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

using winmm_detail::SoundGrid;

namespace {

// A steady run of calls: `spacing` frames apart (the calls' own rate), each up to `jitter` frames
// off its time, on a grid of `period`.
struct Calls {
    const char* name;
    double period;
    double spacing;
    double jitter;
    int calls;
    bool passThrough;       // every sound goes where it is asked
    double maxIntervalDev;  // largest distance of an interval from `spacing`
    double maxJump;         // largest change from one interval to the next
    double maxLag;          // largest distance from the calls' own line over the last quarter
};

void PrintTo(const Calls& c, std::ostream* os) { *os << c.name; }

class SteadyCalls : public ::testing::TestWithParam<Calls> {};

TEST_P(SteadyCalls, PlaceEachSound) {
    const Calls& r = GetParam();
    SoundGrid grid;
    grid.SetPeriod(r.period);
    std::mt19937 random(7);
    const double start = 1e6;
    std::vector<double> placed, wanted;
    for (int k = 0; k < r.calls; ++k) {
        const double wobble = r.jitter * (2.0 * random() / std::mt19937::max() - 1);
        const auto w = static_cast<std::uint64_t>(std::llround(start + k * r.spacing + wobble));
        wanted.push_back(double(w));
        placed.push_back(double(grid.Place(w, 0)));
    }
    for (int k = 0; k < r.calls; ++k) {
        if (r.passThrough) {
            ASSERT_EQ(placed[k], wanted[k]) << "sound " << k;
            continue;
        }
        if (k > 0) {
            EXPECT_LE(std::fabs(placed[k] - placed[k - 1] - r.spacing), r.maxIntervalDev) << "interval " << k;
        }
        if (k > 1) {
            EXPECT_LE(std::fabs(placed[k] - 2 * placed[k - 1] + placed[k - 2]), r.maxJump) << "interval " << k;
        }
        if (k >= r.calls * 3 / 4) {
            EXPECT_LE(std::fabs(placed[k] - (start + k * r.spacing)), r.maxLag) << "sound " << k;
        }
    }
}

// At 48 kHz: 36000 frames are a beat at tempo 80, 12000 at 240; 240 frames of jitter are 5 ms.
INSTANTIATE_TEST_SUITE_P(
    Grid, SteadyCalls,
    ::testing::Values(
        Calls{"JitteredCallsLandOnTheGrid", 36000, 36000, 240, 400, false, 0, 0, 480},
        Calls{"JitteredCallsOnAShortBeat", 12000, 12000, 240, 400, false, 0, 0, 480},
        Calls{"ASlowRateDifferenceIsFollowed", 36000, 36000 * (1 + 1e-4), 48, 3000, false, 8, 8, 320},
        Calls{"ASlowRateDifferenceTheOtherWay", 36000, 36000 * (1 - 1e-4), 48, 3000, false, 8, 8, 320},
        Calls{"CallsAtAnotherBeatEachStartAGrid", 36000, 28800, 0, 20, true, 0, 0, 0},
        Calls{"NoPeriodPassesEverySoundThrough", 0, 36000, 240, 50, true, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Calls>& i) { return std::string(i.param.name); });

// One step of a scripted run: a call (or a change of the grid) and where its sound must go.
struct Step {
    enum Op { Place, Reset, Period } op;
    std::uint64_t wanted = 0, earliest = 0, expected = 0;  // Period: `wanted` is the period
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class ScriptedCalls : public ::testing::TestWithParam<Script> {};

TEST_P(ScriptedCalls, PlaceEachSound) {
    SoundGrid grid;
    grid.SetPeriod(1000);
    int i = 0;
    for (const Step& s : GetParam().steps) {
        if (s.op == Step::Reset) grid.Reset();
        if (s.op == Step::Period) grid.SetPeriod(double(s.wanted));
        if (s.op == Step::Place) {
            EXPECT_EQ(grid.Place(s.wanted, s.earliest), s.expected) << "step " << i;
        }
        ++i;
    }
}

const Step kBeat0{Step::Place, 10000, 0, 10000}, kBeat1{Step::Place, 11000, 0, 11000}, kBeat2{Step::Place, 12000, 0, 12000};

INSTANTIATE_TEST_SUITE_P(
    Grid, ScriptedCalls,
    ::testing::Values(
        Script{"OneLateCallStaysOnTheGrid",
               {kBeat0, kBeat1, kBeat2, {Step::Place, 13060, 0, 13000}, {Step::Place, 14000, 0, 14000}}},
        Script{"AMissedBeatKeepsTheGrid", {kBeat0, kBeat1, {Step::Place, 13010, 0, 13000}}},
        Script{"APauseStartsANewGrid",
               {kBeat0, kBeat1, kBeat2, {Step::Place, 14500, 0, 14500}, {Step::Place, 15500, 0, 15500},
                {Step::Place, 16504, 0, 16500}}},
        Script{"ACallTooSoonStartsANewGrid", {kBeat0, kBeat1, {Step::Place, 11300, 0, 11300}}},
        Script{"NothingBeforeWhatTheLineHasWritten",
               {{Step::Place, 10000, 10200, 10200}, {Step::Place, 11200, 0, 11200},
                {Step::Place, 12200, 12500, 12500}, {Step::Place, 13200, 0, 13200}}},
        Script{"AResetStartsANewGrid",
               {kBeat0, kBeat1, {Step::Reset}, {Step::Place, 12090, 0, 12090}, {Step::Place, 13090, 0, 13090}}},
        Script{"ANewPeriodStartsANewGrid",
               {kBeat0, kBeat1, {Step::Period, 500}, {Step::Place, 12090, 0, 12090}, {Step::Place, 12590, 0, 12590}}},
        Script{"TheSamePeriodAgainKeepsTheGrid", {kBeat0, kBeat1, {Step::Period, 1000}, {Step::Place, 12010, 0, 12000}}},
        Script{"PeriodZeroEndsTheGrid",
               {kBeat0, kBeat1, {Step::Period, 0}, {Step::Place, 12010, 0, 12010}, {Step::Place, 12020, 12050, 12050}}}),
    [](const ::testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

}  // namespace
