// The live synthesizer's delay-locked loop and the song's block grid on it, apart so that
// tests can drive them with times of their own. Only the synth sink and its tests include
// this.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/sinks/midi_sink_fluid.h"
#include "platform/sinks/midi_sink_synth_live.h"

namespace platform {

// Filters the callbacks' times into a steady line: t0 is the time the current callback's
// period stands for, t1 the next one's. A callback further off than far_us (a thread held
// up, and the callbacks after it that catch up) leaves the line as it is; far off for
// restart_us of time in a row (the device stalled and started over at another place, or
// the first callbacks came in a burst to fill its buffer and then steadily) starts it
// over.
struct DelayLockedLoop {
    static constexpr double restart_us = 100'000;
    bool started = false;
    bool far = false;     // the latest callbacks were further off than far_us
    double far_since = 0; // since when
    double t0 = 0;
    double t1 = 0;
    double period = 0; // the estimate of one period, in microseconds
    double b = 0;
    double c = 0;

    // The callback at now_us; returns its distance from the estimate (0 when started over).
    double update(double now_us, double nominal_us, bool* restarted) {
        const double far_us = std::max(4 * nominal_us, 5'000.0);
        const double e = now_us - t1;
        const bool off = started && std::abs(e) > far_us;
        if (off && !far) far_since = now_us;
        far = off;
        *restarted = !started || (far && now_us - far_since >= restart_us);
        if (far && !*restarted) {
            t0 = t1;
            t1 += period;
            return e;
        }
        if (*restarted) {
            far = false;
            const double omega = 2 * M_PI * synth_live_loop_hz * nominal_us / 1e6;
            b = std::sqrt(2.0) * omega;
            c = omega * omega;
            period = nominal_us;
            t0 = now_us;
            t1 = now_us + nominal_us;
            started = true;
            return 0;
        }
        t0 = t1;
        t1 += b * e + period;
        period += c * e;
        return e;
    }
};

// Where the loop's line puts time_us (not rounded): the callback's period renders frames
// f0 on, standing for the time from loop.t0 to loop.t1.
inline double loop_frame_at(const DelayLockedLoop& loop, uint64_t f0, int len, double time_us) {
    return static_cast<double>(f0) + (time_us - loop.t0) * len / (loop.t1 - loop.t0);
}

// The song's grid on the synthesizer's frames. A render gives a message to the synthesizer
// at synth_event_frame of its frame counted from the first byte (frame 0 of the file, a
// block boundary). Live, the first message (after the sink opened or a withdrawal) anchors
// the grid: its frame on the loop's line, moved later to the next block boundary (less than
// a block more delay); every later message goes at the anchor plus the render's frame for
// its time since the anchor's stamp. So the live synthesizer puts each message where the
// render does, relative to the first, to the frame. The device's clock drifts against this
// one (a card runs some parts in a million off): where the grid comes more than two blocks
// before the loop's line, or more than five after it, it moves by whole blocks, as few as
// bring it back within (one at a time as the clocks drift apart; many where the device
// started over at another place), so that it follows the device over any length of time
// and stays on the song's grid between such moves. The band is wide after the line because
// under load the callbacks come late for seconds on end, up to the loop's far_us (5.8 ms,
// four blocks) and the line follows them, the grid after it by as much, while the device's
// clock does not move: the grid is not to follow that. A message is then given at most two
// blocks and a half before its frame on the line (the band and the rounding), well within
// the delay, and at most five and a half after.
struct SongGrid {
    static constexpr double block = static_cast<double>(synth_block_frames);
    bool anchored = false;
    uint64_t anchor_us = 0;   // the stamp the grid counts from
    int64_t anchor_frame = 0; // its frame: a block boundary
    uint64_t moves = 0;       // whole-block moves after the device's clock
    // The grid's distance after the line (frames) at its least and most, for the figures.
    double least_after = 0;
    double most_after = 0;

    void restart() { anchored = false; }

    // The frame for a message stamped stamp_us whose frame on the loop's line (its stamp
    // plus the delay) is line_frame. One past its callback's period is the callback's to
    // place later than this.
    uint64_t place(uint64_t stamp_us, double line_frame) {
        if (!anchored) {
            anchored = true;
            anchor_us = stamp_us;
            anchor_frame = static_cast<int64_t>(std::ceil(std::max(line_frame, 0.0) / block)) *
                           static_cast<int64_t>(synth_block_frames);
        }
        // A message stamped before the anchor (written later than it, stamped earlier) goes
        // at the anchor, as the earliest the grid has.
        const uint64_t since = stamp_us > anchor_us ? stamp_us - anchor_us : 0;
        const uint64_t rel = synth_frames_in(since, synth_live_rate_hz);
        // How far the grid is after the line for this message (0 to a block at the anchor).
        const double after =
            static_cast<double>(anchor_frame + static_cast<int64_t>(rel)) - line_frame;
        least_after = std::min(least_after, after);
        most_after = std::max(most_after, after);
        int64_t blocks = 0;
        if (after < -2 * block)
            blocks = static_cast<int64_t>(std::ceil((-2 * block - after) / block));
        if (after > 5 * block)
            blocks = -static_cast<int64_t>(std::ceil((after - 5 * block) / block));
        if (blocks != 0) {
            anchor_frame += blocks * static_cast<int64_t>(synth_block_frames);
            ++moves;
        }
        const int64_t frame = anchor_frame + static_cast<int64_t>(synth_event_frame(rel));
        return frame <= 0 ? 0 : static_cast<uint64_t>(frame);
    }
};

} // namespace platform
