#include "platform/machine/wake_plan.h"

#include <algorithm>

namespace platform {

namespace {
constexpr int64_t second_ns = 1'000'000'000;
}

constexpr int64_t one = 1'000'000; // a whole short sleep in tokens_

WakeLimits precise_wake_limits() {
    WakeLimits l;
    l.step_ns = 190'000;
    l.steps_per_second = 8'000; // a step every 190 us, and the last of each wait
    l.max_steps_per_second = 10'000;
    l.cpu_share = 0.10;
    l.step_burst = 40;
    l.keep_awake = true;
    return l;
}

WakePlan::WakePlan(const WakeLimits& limits)
    : limits_(limits), margin_ns_(limits.min_margin_ns), steps_per_second_(limits.steps_per_second),
      tokens_(limits.step_burst * one), cap_ns_(limits.max_margin_ns) {}

void WakePlan::end_wait() {
    if (wait_ran_dry_) {
        cap_ns_ = std::max(limits_.min_margin_ns, cap_ns_ - limits_.step_ns);
    } else if (wait_stepped_) {
        cap_ns_ = std::min(limits_.max_margin_ns, cap_ns_ + limits_.step_ns / 8);
    }
    wait_stepped_ = wait_ran_dry_ = false;
}

void WakePlan::note_cpu(int64_t now_ns, int64_t thread_cpu_ns) {
    if (window_start_ns_ == INT64_MIN || now_ns < window_start_ns_) {
        window_start_ns_ = now_ns;
        window_start_cpu_ns_ = thread_cpu_ns;
        return;
    }
    const int64_t span = now_ns - window_start_ns_;
    if (span < limits_.cpu_window_ns) return;
    const double share =
        static_cast<double>(thread_cpu_ns - window_start_cpu_ns_) / static_cast<double>(span);
    if (share > limits_.cpu_share) {
        steps_per_second_ = steps_per_second_ * 7 / 8; // back off, faster than it grows
    } else if (share < 0.9 * limits_.cpu_share) {
        steps_per_second_ =
            std::min(limits_.max_steps_per_second,
                     steps_per_second_ + std::max<int64_t>(limits_.max_steps_per_second / 40, 1));
    }
    window_start_ns_ = now_ns;
    window_start_cpu_ns_ = thread_cpu_ns;
}

void WakePlan::note_long_wake(int64_t late_ns) {
    late_[count_ % window] = std::max<int64_t>(late_ns, 0);
    ++count_;
    // Often enough to follow a change of load within a second or two.
    if (count_ % 16 == 0 || count_ < 16) update_margin();
}

void WakePlan::update_margin() {
    const size_t n = std::min(count_, window);
    std::array<int64_t, window> sorted = late_;
    // The sample one in a hundred exceeds (the largest while there are under a hundred).
    const size_t k = n - 1 - (n - 1) / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(k),
                     sorted.begin() + static_cast<ptrdiff_t>(n));
    margin_ns_ = std::min(sorted[k] + limits_.min_margin_ns, limits_.max_margin_ns);
}

// Refills the ration for the time gone by, up to the burst: steps_per_second_ whole short
// sleeps a second.
void WakePlan::refill(int64_t now_ns) {
    if (refilled_at_ns_ != INT64_MIN && now_ns > refilled_at_ns_) {
        const int64_t gone = std::min(now_ns - refilled_at_ns_, second_ns);
        tokens_ = std::min(limits_.step_burst * one,
                           tokens_ + gone * steps_per_second_ / (second_ns / one));
    }
    refilled_at_ns_ = now_ns;
}

WakePlan::Next WakePlan::next(int64_t now_ns, int64_t deadline_ns) {
    if (deadline_ns != wait_deadline_ns_) {
        end_wait();
        wait_deadline_ns_ = deadline_ns;
    }
    const int64_t left = deadline_ns - now_ns;
    if (left <= 0) return {Step::done, deadline_ns};
    if (left <= limits_.spin_ns) return {Step::spin, deadline_ns};
    const int64_t spin_from = deadline_ns - limits_.spin_ns;
    const int64_t margin = margin_ns();
    if (left > margin && !limits_.keep_awake) return {Step::sleep_long, deadline_ns - margin};
    refill(now_ns);
    // Kept awake while the ration lasts; short of it, the wait is the usual one.
    if (left > margin && tokens_ < one) return {Step::sleep_long, deadline_ns - margin};
    const int64_t until = std::min(spin_from, now_ns + limits_.step_ns);
    if (until == spin_from && spin_from - now_ns < limits_.step_ns / 4) {
        // Too short to be worth a system call: spin the rest.
        return {Step::spin, deadline_ns};
    }
    if (tokens_ < one) {
        wait_ran_dry_ = true;
        return {Step::sleep_long, spin_from};
    }
    tokens_ -= one;
    wait_stepped_ = true;
    return {Step::sleep_short, until};
}

WakePlan::Next WakePlan::idle(int64_t now_ns, int64_t until_ns) {
    if (until_ns <= now_ns) return {Step::done, until_ns};
    if (limits_.keep_awake && last_output_ns_ != INT64_MIN &&
        now_ns - last_output_ns_ <= limits_.awake_after_output_ns) {
        refill(now_ns);
        if (tokens_ >= one) {
            tokens_ -= one;
            return {Step::sleep_short, std::min(until_ns, now_ns + limits_.step_ns)};
        }
    }
    return {Step::sleep_long, until_ns};
}

} // namespace platform
