// The live synthesizer's delay-locked loop, driven with callback times made here: what it
// makes of a device's period under jitter, a thread held up, a device that starts over at
// another place, and the burst that fills a card's buffer at the start. And the song's
// block grid on it: messages where the render puts them, relative to the first, and the
// grid following a device whose clock drifts, for an hour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "platform/sinks/midi_sink_fluid.h"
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

// ---- the song's grid ----

constexpr int block = 64;

// A device's callbacks as the sink's callback takes them: callback k comes at start_us +
// k periods of the device (rate_ratio times the nominal rate, against this clock) plus
// 0-300 us of jitter, from restart_at on a further shift_us later, and from late_from to
// late_to late_us late (a loaded machine's thread, the device itself steady); each places,
// in order, the messages whose frame falls in its period, as live_callback does.
struct Device {
    double rate_ratio = 1.0;
    double start_us = 20'000;
    int restart_at = -1;
    double shift_us = 0;
    int late_from = -1;
    int late_to = -1;
    double late_us = 0;
};

struct Placed {
    uint64_t stamp_us;
    uint64_t frame;
    double device_frame; // the frame of the device at the stamp plus the delay
};

std::vector<Placed> play(const Device& d, const std::vector<uint64_t>& stamps,
                         platform::SongGrid* grid) {
    std::mt19937 rng(30);
    std::uniform_real_distribution<double> jitter(0, 300);
    platform::DelayLockedLoop loop;
    const double device_period_us = period_us / d.rate_ratio;
    std::vector<Placed> placed;
    size_t next = 0;
    uint64_t last = 0;
    for (int k = 0; next < stamps.size(); ++k) {
        const double shift = d.restart_at >= 0 && k >= d.restart_at ? d.shift_us : 0;
        bool restarted = false;
        loop.update(d.start_us + k * device_period_us + shift + jitter(rng), period_us, &restarted);
        const uint64_t f0 = static_cast<uint64_t>(k) * block;
        while (next < stamps.size()) {
            const double due = static_cast<double>(stamps[next] + platform::synth_live_delay_us);
            const uint64_t frame =
                grid->place(stamps[next], platform::loop_frame_at(loop, f0, block, due));
            if (frame >= f0 + block) break;
            last = std::max({last, frame, f0});
            placed.push_back(
                {stamps[next], last, (due - d.start_us - shift) / device_period_us * block});
            ++next;
        }
    }
    return placed;
}

TEST(SinkSynthGrid, EveryMessageLandsWhereTheRenderPutsItRelativeToTheFirst) {
    // Given a first message 61,237 us after the device started, and messages after it at
    // times that fall below, at and above a block's midpoint and its ends (frames since the
    // first: 725 us is 31.97, 726 us 32.02, 1,451 us 63.99, 2,176 us 95.96, 2,177 us 96.01)
    struct Case {
        uint64_t after_us;
        int64_t frames; // where the render's rule puts it, from the first message
    };
    const Case cases[] = {
        {0, 0},           {10, 0},          {725, 0},         {726, 64},
        {1'451, 64},      {1'452, 64},      {2'176, 64},      {2'177, 128},
        {100'000, 4'416}, {100'861, 4'416}, {100'862, 4'480}, {3'600'000, 158'784},
    };
    // (100,000 us: 4,410 frames, to 4,416; 100,861 us: 4,447.97, below the midpoint 4,448
    // of 4,416..4,480; 100,862 us: 4,448.01, at it: 4,480; 3,600,000 us: 158,760 frames, to
    // 158,784.)
    for (double start_us : {20'000.0, 20'700.0, 21'000.0}) {
        SCOPED_TRACE("device started at " + std::to_string(start_us));
        std::vector<uint64_t> stamps;
        for (const Case& c : cases)
            stamps.push_back(61'237 + c.after_us);
        // When the device's callbacks place them
        platform::SongGrid grid;
        Device d;
        d.start_us = start_us;
        const std::vector<Placed> placed = play(d, stamps, &grid);
        // Then the first is on a block boundary, less than a block after its frame on the
        // device, and each other is the render's frames after it, to the frame
        ASSERT_EQ(placed.size(), stamps.size());
        EXPECT_EQ(placed[0].frame % block, 0u);
        EXPECT_GE(static_cast<double>(placed[0].frame), placed[0].device_frame - 16);
        EXPECT_LT(static_cast<double>(placed[0].frame), placed[0].device_frame + block + 16);
        for (size_t i = 0; i < placed.size(); ++i)
            EXPECT_EQ(static_cast<int64_t>(placed[i].frame - placed[0].frame), cases[i].frames)
                << cases[i].after_us << " us after the first";
        EXPECT_EQ(grid.moves, 0u);
    }
}

TEST(SinkSynthGrid, ItFollowsADeviceThatDriftsOrStartsOverAndStaysOnTheSongsGridBetween) {
    struct Case {
        const char* name;
        Device device;
        uint64_t least_moves;
        uint64_t most_moves;
    };
    // 100 parts in a million over an hour: 15,876 frames, 248 blocks, less the two to five
    // the band takes before the first move.
    const Case cases[] = {
        {"on time", Device{}, 0, 0},
        // Ten seconds of callbacks 5 ms late (all but far enough for the loop to pass them
        // over), ten minutes in: the line follows them, the grid does not.
        {"held late", Device{1.0, 20'000, -1, 0, 413'000, 420'000, 5'000}, 0, 0},
        {"100 ppm fast", Device{1.0001, 20'000, -1, 0}, 242, 247},
        {"100 ppm slow", Device{0.9999, 20'000, -1, 0}, 242, 247},
        {"started over 50 ms later", Device{1.0, 20'000, 1'000'000, 50'000}, 1, 1},
    };
    // Given a message every 100,003 us for an hour (every place within a block)
    std::vector<uint64_t> stamps;
    for (uint64_t t = 50'000; t < 3'600'000'000; t += 100'003)
        stamps.push_back(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // When the device's callbacks place them
        platform::SongGrid grid;
        const std::vector<Placed> placed = play(c.device, stamps, &grid);
        ASSERT_EQ(placed.size(), stamps.size());
        // Then each is given from two blocks and a half before its frame on the device (the
        // band's two blocks and the rounding's half) to five and a half after it, give or
        // take the loop's jitter, leaving aside those placed while the loop was yet to
        // start over
        EXPECT_GE(grid.moves, c.least_moves);
        EXPECT_LE(grid.moves, c.most_moves);
        uint64_t steps = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const Placed& p = placed[i];
            const double after = static_cast<double>(p.frame) - p.device_frame;
            const double restart_us = c.device.start_us + c.device.restart_at * period_us;
            const bool restarting = c.device.restart_at >= 0 && p.stamp_us > restart_us - 200'000 &&
                                    p.stamp_us < restart_us + 300'000;
            if (!restarting) {
                EXPECT_GT(after, -2.5 * block - 16) << "message " << i;
                EXPECT_LT(after, 5.5 * block + 16) << "message " << i;
            }
            if (i == 0) continue;
            // and from one to the next the render's frames, or that and whole blocks where
            // the grid moved
            const auto rendered = static_cast<int64_t>(
                platform::synth_event_frame(
                    platform::synth_frames_in(p.stamp_us - stamps[0], 44'100)) -
                platform::synth_event_frame(
                    platform::synth_frames_in(placed[i - 1].stamp_us - stamps[0], 44'100)));
            const int64_t step = static_cast<int64_t>(p.frame - placed[i - 1].frame) - rendered;
            EXPECT_EQ(step % block, 0) << "message " << i;
            steps += step != 0;
        }
        EXPECT_EQ(steps, grid.moves);
        if (HasFailure()) return;
    }
}

} // namespace
