// How the dispatcher waits for a deadline that must be met closely (held output going to the
// sink). A thread woken from a long sleep comes later than one that sleeps briefly and
// often: on a virtual machine the host polls a halted processor for a short while (here
// about 200 us) and past that stops it, and a stopped processor is run again late, and far
// less predictably. It also takes a few short halts in a row before the host polls it
// again. So the wait is a long sleep to a margin before the deadline, then short steps,
// each halt shorter than the host's polling, then a spin on the clock for the last
// microseconds. The margin is that ramp of short steps plus how late the long sleeps of
// this run actually woke; the steps are rationed, so that a song sending on every tick
// does not turn the thread into a busy loop.
//
// Pure logic on times given by the caller: no clock, no sleep.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

struct WakeLimits {
    int64_t step_ns = 150'000;       // the longest short sleep: the host still polls its halt
    int64_t spin_ns = 20'000;        // the last stretch, spun on the clock
    int64_t min_margin_ns = 800'000; // the ramp: short steps before the host polls again
    int64_t max_margin_ns = 2'000'000;
    int64_t steps_per_second = 2'000;      // short sleeps allowed on average at first,
    int64_t max_steps_per_second = 8'000;  // then as the thread's processor time allows:
    double cpu_share = 0.045;              // the share of one core the thread may use
    int64_t cpu_window_ns = 1'000'000'000; // measured over this long
    int64_t step_burst = 20;               // short sleeps in a row beyond the average
    // Short steps all the way to the deadline, not only through the margin: while output
    // is held the processor never halts longer than a step, so the host keeps polling it.
    // As prompt as a thread that wakes every step, and as dear.
    bool keep_awake = false;
    // Kept awake also between held outputs, for this long after the last: a song that sends
    // keeps its processor awake throughout, a pause or a long rest lets it sleep.
    int64_t awake_after_output_ns = 1'000'000'000;
};

// The limits of precise timing: the processor kept awake (steps of 190 us, under the
// host's polling with the least lateness measured here), the ration and the share of a
// core large enough for it where a wake-up costs about 11 us of CPU.
WakeLimits precise_wake_limits();

class WakePlan {
  public:
    explicit WakePlan(const WakeLimits& limits = WakeLimits{});

    // How late a long sleep woke against the time it asked for (negative taken as 0).
    void note_long_wake(int64_t late_ns);
    // How long before a deadline the long sleep ends: the ramp of short steps (the least
    // margin) plus the lateness of the recent long wake-ups that one in a hundred exceeds,
    // at most the limits' most; and no more than the ration of short sleeps fills for
    // every wait. Short of them, each wait gets a shorter margin filled with steps, rather
    // than a few waits the whole margin and the rest none.
    int64_t margin_ns() const { return std::min(margin_ns_, cap_ns_); }
    // The margin learnt from the wake-ups alone.
    int64_t learnt_margin_ns() const { return margin_ns_; }

    // What to do next, at now_ns, for a deadline at deadline_ns.
    enum class Step { sleep_long, sleep_short, spin, done };
    struct Next {
        Step step;
        int64_t until_ns; // the sleep's or the spin's end
    };
    // Each sleep_short returned is one short sleep of the ration spent. When the ration is
    // spent, the wait sleeps to the spin instead.
    Next next(int64_t now_ns, int64_t deadline_ns);

    // Between held outputs, at now_ns, the thread is to sleep until until_ns (to take the
    // next interrupts ahead). Kept awake, within awake_after_output_ns of the last output
    // noted, that is short sleeps while the ration lasts; else one long sleep.
    Next idle(int64_t now_ns, int64_t until_ns);
    // Held output is due at due_ns (noted as its wait begins).
    void note_output(int64_t due_ns) { last_output_ns_ = due_ns; }

    // The thread's own processor time (thread_cpu_ns, as its CPU clock gives it) at
    // now_ns. Once a window has gone by, the ration of short sleeps follows the share of a
    // core used in it: smaller while over the limits' share, larger again while under.
    void note_cpu(int64_t now_ns, int64_t thread_cpu_ns);
    int64_t steps_per_second() const { return steps_per_second_; }

    const WakeLimits& limits() const { return limits_; }

  private:
    static constexpr size_t window = 256;
    void update_margin();
    void refill(int64_t now_ns);

    WakeLimits limits_;
    std::array<int64_t, window> late_{};
    size_t count_ = 0; // samples noted so far (the ring holds the last window of them)
    int64_t margin_ns_;
    // The ration of short sleeps: tokens in units of 1/steps_per_second of a second.
    int64_t steps_per_second_;
    int64_t tokens_ = 0; // short sleeps allowed now, in millionths of one
    int64_t refilled_at_ns_ = INT64_MIN;
    int64_t window_start_ns_ = INT64_MIN;
    // The margin the ration fills: smaller after a wait that ran out of short sleeps,
    // larger again after one that had them to the end.
    int64_t cap_ns_;
    int64_t wait_deadline_ns_ = INT64_MIN; // the wait next() last answered for
    bool wait_stepped_ = false;            // it had a short sleep
    bool wait_ran_dry_ = false;            // it wanted one more than the ration had
    void end_wait();
    int64_t window_start_cpu_ns_ = 0;
    int64_t last_output_ns_ = INT64_MIN;
};

} // namespace platform
