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
// one (a card runs some parts in a million off): where the grid comes more than half a block
// before the loop's line, or more than a block and a half after it, it moves by whole
// blocks back to the middle of that band (the anchor's own place is 0 to a block after,
// well inside it, whatever the line's jitter), so that it follows the device over any
// length of time and stays on the song's grid between such moves. A message is then given
// at most a block before its frame on the line (half a block and the rounding) and at most
// two after.
struct SongGrid {
    static constexpr double block = static_cast<double>(synth_block_frames);
    bool anchored = false;
    uint64_t anchor_us = 0;   // the stamp the grid counts from
    int64_t anchor_frame = 0; // its frame: a block boundary
    uint64_t moves = 0;       // whole-block moves after the device's clock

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
        if (after < -block / 2 || after > block * 3 / 2) {
            anchor_frame += static_cast<int64_t>(std::llround((block / 2 - after) / block)) *
                            static_cast<int64_t>(synth_block_frames);
            ++moves;
        }
        const int64_t frame = anchor_frame + static_cast<int64_t>(synth_event_frame(rel));
        return frame <= 0 ? 0 : static_cast<uint64_t>(frame);
    }
};

} // namespace platform
