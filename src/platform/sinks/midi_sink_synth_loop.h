// The live synthesizer's delay-locked loop, apart so that tests can drive it with times of
// their own. Only the synth sink and its tests include this.
#pragma once

#include <algorithm>
#include <cmath>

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

} // namespace platform
