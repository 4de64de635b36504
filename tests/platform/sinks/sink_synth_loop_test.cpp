// The live synthesizer's delay-locked loop, driven with callback times made here: what it
// makes of a device's period under jitter, a thread held up, a device that starts over at
// another place, and the burst that fills a card's buffer at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "platform/sinks/midi_sink_synth_loop.h"

namespace {

constexpr double period_us = 64e6 / 44'100; // 1,451.25 us

// When callback k came, from the device's steady line k * period_us on: jitter of 0 to 300
// us late (as a woken thread is), and what the case does to it.
struct LoopCase {
    const char* name;
    std::function<double(int k, double jitter)> at;
    uint64_t restarts;   // the loop's restarts after its start
    double settled_from; // from this time on (us) the line is looked at
    double shift_us;     // the line it is to follow from there: k * period_us + shift_us
};

const LoopCase loop_cases[] = {
    {"steady", [](int k, double j) { return k * period_us + j; }, 0, 2e6, 0},
    // Held up 30 ms at callback 2000; those due meanwhile come at once after it, 20 us
    // apart, until they are on time again.
    {"held up",
     [](int k, double j) {
         const double due = k * period_us + j;
         const double held = 2000 * period_us + 30'000;
         if (k < 2000 || due >= held + (k - 2000) * 20.0) return due;
         return held + (k - 2000) * 20.0;
     },
     0, 2e6, 0},
    // From callback 3000 on the device runs 50 ms later (it stalled and started over).
    {"started over", [](int k, double j) { return k * period_us + j + (k >= 3000 ? 50'000 : 0); },
     1, 3000 * period_us + 1.5e6, 50'000},
    // The first 16 callbacks at once to fill the buffer, then one a period as it plays.
    {"buffer filled", [](int k, double j) { return k < 16 ? k * 10.0 : (k - 15) * period_us + j; },
     1, 2e6, -15 * period_us},
};

TEST(SinkSynthLoop, TheLineFollowsTheDevicesPeriodThroughJitterStallsAndRestarts) {
    for (const LoopCase& c : loop_cases) {
        SCOPED_TRACE(c.name);
        // Given ten seconds of callbacks
        std::mt19937 rng(30);
        std::uniform_real_distribution<double> jitter(0, 300);
        platform::DelayLockedLoop loop;
        uint64_t restarts = 0;
        double lowest = 1e18;
        double highest = -1e18;
        double period_seen = 0;
        for (int k = 0; k * period_us < 10e6; ++k) {
            // When each is given to the loop
            const double now = c.at(k, jitter(rng));
            bool restarted = false;
            loop.update(now, period_us, &restarted);
            restarts += restarted && k > 0;
            if (k * period_us < c.settled_from) continue;
            // Then once settled, the time its line gives the callback's period lies within
            // 200 us of one place against the device's own line, whatever came before
            const double off = loop.t0 - (k * period_us + c.shift_us);
            lowest = std::min(lowest, off);
            highest = std::max(highest, off);
            period_seen = loop.period;
        }
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_LT(highest - lowest, 200.0) << "from " << lowest << " to " << highest << " us";
        EXPECT_GE(lowest, -50.0) << "the line is never before the device's own";
        EXPECT_LT(highest, 400.0) << "nor after it by more than the jitter";
        EXPECT_NEAR(period_seen, period_us, 0.5);
    }
}

} // namespace
