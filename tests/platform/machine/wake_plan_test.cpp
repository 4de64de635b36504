// The dispatcher's way of waiting for a held deadline, as pure decisions on given times:
// the margin follows how late long sleeps woke, the short steps are rationed and the
// ration follows the thread's share of a core; and the choice of scheduling from the
// real-time priority limit.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/machine/scheduling.h"
#include "platform/machine/wake_plan.h"

namespace {

using platform::WakeLimits;
using platform::WakePlan;
using Step = WakePlan::Step;

constexpr int64_t us = 1'000;
constexpr int64_t ms = 1'000'000;

WakeLimits limits() {
    WakeLimits l;
    l.step_ns = 100 * us;
    l.spin_ns = 30 * us;
    l.min_margin_ns = 150 * us;
    l.max_margin_ns = 1 * ms;
    l.steps_per_second = 1'000;
    l.max_steps_per_second = 4'000;
    l.cpu_share = 0.04;
    l.cpu_window_ns = 100 * ms;
    l.step_burst = 5;
    return l;
}

// Follows the plan from now_ns to the deadline as a thread would, each sleep waking
// late_ns after the time asked, and each long one noted as late_ns late (or as
// noted_late_ns, for a host whose rare late wake-ups this wait did not meet); returns the
// steps taken.
std::vector<Step> walk(WakePlan& plan, int64_t now_ns, int64_t deadline_ns, int64_t late_ns = 0,
                       int64_t noted_late_ns = -1) {
    std::vector<Step> steps;
    for (int guard = 0; guard < 100; ++guard) {
        const WakePlan::Next n = plan.next(now_ns, deadline_ns);
        steps.push_back(n.step);
        if (n.step == Step::done || n.step == Step::spin) return steps;
        EXPECT_GT(n.until_ns, now_ns) << "a sleep into the past";
        EXPECT_LE(n.until_ns, deadline_ns - plan.limits().spin_ns) << "a sleep into the spin";
        now_ns = n.until_ns + late_ns;
        if (n.step == Step::sleep_long)
            plan.note_long_wake(noted_late_ns >= 0 ? noted_late_ns : late_ns);
    }
    ADD_FAILURE() << "the wait never ended";
    return steps;
}

TEST(WakePlan, AWaitIsALongSleepThenShortStepsThenASpin) {
    // Given a fresh plan (margin at its least, 150 us) and a deadline 2 ms away
    WakePlan plan(limits());
    ASSERT_EQ(plan.margin_ns(), 150 * us);
    const int64_t deadline = 10 * ms;

    // Then the first step sleeps long, to the margin before the deadline
    const WakePlan::Next first = plan.next(deadline - 2 * ms, deadline);
    EXPECT_EQ(first.step, Step::sleep_long);
    EXPECT_EQ(first.until_ns, deadline - 150 * us);

    // and from there the wait is short sleeps of at most a step, then the spin
    const WakePlan::Next second = plan.next(deadline - 150 * us, deadline);
    EXPECT_EQ(second.step, Step::sleep_short);
    EXPECT_EQ(second.until_ns, deadline - 50 * us);
    const WakePlan::Next third = plan.next(deadline - 50 * us, deadline);
    EXPECT_EQ(third.step, Step::spin);
    EXPECT_EQ(third.until_ns, deadline);

    // and a deadline already past needs nothing
    EXPECT_EQ(plan.next(deadline + 1, deadline).step, Step::done);
    EXPECT_EQ(plan.next(deadline, deadline).step, Step::done);
}

TEST(WakePlan, ARemainderTooShortForASleepIsSpun) {
    // Given a plan, When 40 us are left before the spin (under a quarter of a step)
    WakePlan plan(limits());
    const int64_t deadline = 10 * ms;
    const WakePlan::Next n = plan.next(deadline - 30 * us - 20 * us, deadline);

    // Then it spins from here instead of a system call for 20 us
    EXPECT_EQ(n.step, Step::spin);
}

TEST(WakePlan, TheMarginIsTheRampPlusTheLongWakeUpsThatOneInAHundredExceeds) {
    struct Case {
        const char* host;
        int64_t usual_late_ns; // most long sleeps wake this late
        int64_t rare_late_ns;  // every fiftieth this late
        int64_t margin_ns;     // expected margin
    };
    const Case cases[] = {
        // prompt wake-ups: the ramp of short steps (the least margin), and the 20 us
        {"prompt", 5 * us, 20 * us, 170 * us},
        // the usual lateness is small, but two in a hundred wake 400 us late: the margin
        // covers them, and the ramp after them
        {"a tail of 400 us", 20 * us, 400 * us, 550 * us},
        // a host that wakes threads milliseconds late: the margin stops at its most
        {"milliseconds late", 3 * ms, 5 * ms, 1 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        WakePlan plan(limits());
        for (int i = 0; i < 512; ++i)
            plan.note_long_wake(i % 50 == 0 ? c.rare_late_ns : c.usual_late_ns);
        EXPECT_EQ(plan.margin_ns(), c.margin_ns);
    }
}

TEST(WakePlan, TheMarginForgetsATailThatHasPassed) {
    // Given a run of long wake-ups 600 us late
    WakePlan plan(limits());
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(600 * us);
    ASSERT_EQ(plan.margin_ns(), 750 * us);

    // When the host wakes the thread promptly again for a while
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(10 * us);

    // Then the margin is back near its least: the steps cost nothing more than needed
    EXPECT_EQ(plan.margin_ns(), 160 * us);
    // and an early wake-up counts as a prompt one, not a negative margin
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(-50 * us);
    EXPECT_EQ(plan.margin_ns(), 150 * us);
}

TEST(WakePlan, AWakeUpLateIntoTheMarginGoesOnWithStepsAndNeverSleepsPastTheSpin) {
    // Given a margin of 720 us, and sleeps that each wake 30 us late
    WakePlan plan(limits());
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(570 * us);
    ASSERT_EQ(plan.margin_ns(), 720 * us);
    const int64_t deadline = 20 * ms;

    // When a wait runs from 3 ms before the deadline
    const std::vector<Step> steps = walk(plan, deadline - 3 * ms, deadline, 30 * us);

    // Then one long sleep, short ones through the margin, and the spin at the end
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), Step::sleep_long);
    EXPECT_EQ(steps.back(), Step::spin);
    for (size_t i = 1; i + 1 < steps.size(); ++i)
        EXPECT_EQ(steps[i], Step::sleep_short) << "at " << i;
    // 690 us left after the long sleep, less the spin, in steps of 130 us (100 asked, 30
    // late): five, and the last 10 us spun
    EXPECT_EQ(steps.size(), 1u + 5u + 1u);
}

TEST(WakePlan, ShortStepsAreRationedAndTheRationRefillsWithTime) {
    // Given a ration of 1,000 short sleeps a second with a burst of five, and a margin of
    // 1 ms (nine or ten steps a wait)
    WakePlan plan(limits());
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(2 * ms);
    ASSERT_EQ(plan.margin_ns(), 1 * ms);
    const auto count_short = [](const std::vector<Step>& steps) {
        int n = 0;
        for (Step s : steps)
            n += s == Step::sleep_short;
        return n;
    };

    // When a first wait runs at once after the start
    int64_t deadline = 100 * ms;
    const std::vector<Step> first = walk(plan, deadline - 2 * ms, deadline);

    // Then it took its burst of five short sleeps, then slept long to the spin
    EXPECT_EQ(count_short(first), 5);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[first.size() - 2], Step::sleep_long);

    // When the next wait comes 10 ms later (ten more allowed, five kept)
    deadline += 10 * ms;
    const std::vector<Step> second = walk(plan, deadline - 1 * ms, deadline);

    // Then the ration is full again: five short sleeps
    EXPECT_EQ(count_short(second), 5);

    // When waits of 1 ms follow one another for a second, each wanting nine or ten steps
    int taken = 0;
    for (int i = 0; i < 1'000; ++i) {
        deadline += 1 * ms;
        taken += count_short(walk(plan, deadline - 1 * ms, deadline));
    }
    // Then no more short sleeps went than the ration gives in a second, and not much fewer
    EXPECT_LE(taken, 1'000 + 5);
    EXPECT_GE(taken, 990);
}

TEST(WakePlan, KeptAwakeAWaitStepsAllTheWayWhileTheRationLasts) {
    // Given a plan that keeps the processor awake, its margin at its least (150 us)
    WakeLimits kept = limits();
    kept.keep_awake = true;
    kept.steps_per_second = 1'000;
    kept.step_burst = 5;
    WakePlan plan(kept);

    // When a wait of 400 us begins, well beyond the margin
    const int64_t deadline = 10 * ms;
    const std::vector<Step> near = walk(plan, deadline - 400 * us, deadline);

    // Then it never sleeps long: steps from the start (none over a step), then the spin
    EXPECT_EQ(near, (std::vector<Step>{Step::sleep_short, Step::sleep_short, Step::sleep_short,
                                       Step::sleep_short, Step::spin}));

    // When the next wait, 20 ms away, begins with one short sleep left in the ration
    const int64_t later = deadline + 20 * ms;
    const std::vector<Step> far = walk(plan, deadline, later);

    // Then it steps while the ration lasts, then sleeps long only to the margin, as a
    // wait that does not keep awake would (the ration refilled meanwhile for the margin)
    ASSERT_GE(far.size(), 3u);
    EXPECT_EQ(far[0], Step::sleep_short);
    EXPECT_EQ(far[1], Step::sleep_long);
    WakePlan usual(limits());
    EXPECT_EQ(usual.next(deadline, later).step, Step::sleep_long);
    EXPECT_EQ(usual.next(deadline, later).until_ns, later - plan.margin_ns());
    EXPECT_EQ(far.back(), Step::spin);
}

TEST(WakePlan, KeptAwakeTheSleepBetweenOutputsIsStepsUntilASecondWithoutOutput) {
    // Given a plan that keeps awake and one that does not, each with output at 10 ms
    WakeLimits kept_limits = limits();
    kept_limits.keep_awake = true;
    kept_limits.steps_per_second = 100'000;
    WakePlan kept(kept_limits);
    WakePlan usual(limits());
    const int64_t out = 10 * ms;
    kept.note_output(out);
    usual.note_output(out);
    struct Case {
        const char* when;
        int64_t now_ns;
        Step kept_step;
    };
    for (const Case& c : {Case{"just after the output", out + 1 * ms, Step::sleep_short},
                          Case{"a second after it", out + 1'000 * ms, Step::sleep_short},
                          Case{"later than that", out + 1'001 * ms, Step::sleep_long}}) {
        SCOPED_TRACE(c.when);
        // When each is to sleep 3 ms to take the next interrupts ahead
        const int64_t until = c.now_ns + 3 * ms;
        const WakePlan::Next k = kept.idle(c.now_ns, until);
        const WakePlan::Next u = usual.idle(c.now_ns, until);
        // Then the one kept awake steps (at most a step) while the song sends, else sleeps
        // long; the other always sleeps long, to the end
        EXPECT_EQ(k.step, c.kept_step);
        EXPECT_EQ(k.until_ns, c.kept_step == Step::sleep_short ? c.now_ns + 100 * us : until);
        EXPECT_EQ(u.step, Step::sleep_long);
        EXPECT_EQ(u.until_ns, until);
    }
    // and a time already reached needs nothing
    EXPECT_EQ(kept.idle(out + 2 * ms, out + 2 * ms).step, Step::done);

    // When the ration is spent (one short sleep in a burst, a thousand a second)
    kept_limits.steps_per_second = 1'000;
    kept_limits.step_burst = 1;
    WakePlan rationed(kept_limits);
    rationed.note_output(out);
    // Then after the one short sleep the thread sleeps long, to the end
    EXPECT_EQ(rationed.idle(out, out + 3 * ms).step, Step::sleep_short);
    const WakePlan::Next spent = rationed.idle(out + 10 * us, out + 3 * ms);
    EXPECT_EQ(spent.step, Step::sleep_long);
    EXPECT_EQ(spent.until_ns, out + 3 * ms);
}

TEST(WakePlan, ARationTooSmallForTheMarginGivesEveryWaitAShorterOne) {
    // Given long wake-ups 2 ms late (margin 1 ms, nine or ten steps a wait) and a ration of
    // 1,000 short sleeps a second, twenty in a row
    WakeLimits l = limits();
    l.step_burst = 20;
    WakePlan plan(l);
    for (int i = 0; i < 256; ++i)
        plan.note_long_wake(2 * ms);
    ASSERT_EQ(plan.learnt_margin_ns(), 1 * ms);
    const auto ran_dry = [](const std::vector<Step>& steps) {
        // a long sleep after a short one: the ration ran out within the wait
        for (size_t i = 1; i < steps.size(); ++i)
            if (steps[i] == Step::sleep_long && steps[i - 1] == Step::sleep_short) return true;
        return false;
    };

    // When waits come every 2 ms for two seconds (two short sleeps each, on average)
    int64_t deadline = 10 * ms;
    int dry_late = 0;
    for (int i = 0; i < 1'000; ++i) {
        deadline += 2 * ms;
        const bool dry = ran_dry(walk(plan, deadline - 2 * ms, deadline, 0, 2 * ms));
        if (i >= 500) dry_late += dry;
    }

    // Then the margin came down to what the ration fills, and few waits of the second
    // second ran dry (each such wait sleeps long to its spin, as with no steps at all)
    EXPECT_LE(plan.margin_ns(), 350 * us);
    EXPECT_GE(plan.margin_ns(), plan.limits().min_margin_ns);
    EXPECT_LE(dry_late, 100);
    EXPECT_EQ(plan.learnt_margin_ns(), 1 * ms);

    // When the waits become rare (every 50 ms), the margin grows back to the learnt one
    for (int i = 0; i < 200; ++i) {
        deadline += 50 * ms;
        walk(plan, deadline - 2 * ms, deadline, 0, 2 * ms);
    }
    EXPECT_EQ(plan.margin_ns(), 1 * ms);
}

TEST(WakePlan, TheRationFollowsTheThreadsShareOfACore) {
    WakePlan plan(limits());
    ASSERT_EQ(plan.steps_per_second(), 1'000);
    int64_t now = 0;
    int64_t cpu = 0;
    plan.note_cpu(now, cpu); // the first note starts the window

    // When a window shows 6% of a core (over the 4% allowed)
    now += 100 * ms;
    cpu += 6 * ms;
    plan.note_cpu(now, cpu);
    // Then the ration shrinks by an eighth, and again at the next such window
    EXPECT_EQ(plan.steps_per_second(), 875);
    now += 100 * ms;
    cpu += 6 * ms;
    plan.note_cpu(now, cpu);
    EXPECT_EQ(plan.steps_per_second(), 765);

    // When a note comes before the window is over, nothing changes
    now += 50 * ms;
    cpu += 50 * ms;
    plan.note_cpu(now, cpu);
    EXPECT_EQ(plan.steps_per_second(), 765);

    // When windows show 1% of a core, it grows again, by a step of a hundred each, up to
    // its most
    now += 50 * ms; // the window of the early note: 150 ms, 51 ms of it used: over
    cpu += 1 * ms;
    plan.note_cpu(now, cpu);
    EXPECT_EQ(plan.steps_per_second(), 669);
    now += 100 * ms;
    cpu += 1 * ms;
    plan.note_cpu(now, cpu);
    EXPECT_EQ(plan.steps_per_second(), 769);
    for (int i = 0; i < 100; ++i) {
        now += 100 * ms;
        cpu += 1 * ms;
        plan.note_cpu(now, cpu);
    }
    EXPECT_EQ(plan.steps_per_second(), 4'000);

    // And between 3.6% and 4% it holds still
    now += 100 * ms;
    cpu += 3'800 * us;
    plan.note_cpu(now, cpu);
    EXPECT_EQ(plan.steps_per_second(), 4'000);
}

TEST(Scheduling, FifoWhereTheLimitOrThePrivilegeAllowsIt) {
    struct Case {
        const char* host;
        uint64_t rtprio_limit;
        bool may_raise;
        bool fifo;
        int priority;
    };
    const Case cases[] = {
        {"no limit granted, unprivileged", 0, false, false, 0},
        {"audio group, rtprio 95", 95, false, true, 20},
        {"rtprio unlimited", UINT64_MAX, false, true, 20},
        {"rtprio 20 exactly", 20, false, true, 20},
        {"a limit under the wanted priority", 5, false, true, 5},
        {"rtprio 1", 1, false, true, 1},
        {"root, limit 0 but CAP_SYS_NICE", 0, true, true, 20},
        {"CAP_SYS_NICE and a low limit", 3, true, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const platform::Scheduling s = platform::choose_scheduling(c.rtprio_limit, c.may_raise);
        EXPECT_EQ(s.fifo, c.fifo);
        if (c.fifo) {
            EXPECT_EQ(s.priority, c.priority);
        }
    }
    EXPECT_STREQ(platform::scheduling_name(true), "SCHED_FIFO");
    EXPECT_STREQ(platform::scheduling_name(false), "normal scheduling");
}

TEST(Scheduling, WhatIsReportedIsWhatTheThreadGot) {
    // On a thread of its own (SCHED_FIFO would outlive the test on this one): asked for
    // SCHED_FIFO, the answer is whether the thread now runs under it, privileged or not
    bool reported = false;
    int policy = -1;
    std::thread t([&] {
        reported = platform::apply_scheduling(pthread_self(), platform::Scheduling{true, 1});
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    t.join();
    EXPECT_EQ(reported, policy == SCHED_FIFO);
    // and the probe tells what this process's choice gives a thread
    bool probed_thread_fifo = false;
    std::thread u([&] {
        probed_thread_fifo =
            platform::apply_scheduling(pthread_self(), platform::scheduling_for_this_process());
    });
    u.join();
    EXPECT_EQ(platform::scheduling_probe_fifo(), probed_thread_fifo);
}

} // namespace
