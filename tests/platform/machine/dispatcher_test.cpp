// The interrupt dispatcher: interrupts on demand under the virtual clock, and the real-time
// thread against absolute deadlines, catching up after a late wake-up without a loss.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/dispatcher_test_hooks.h"
#include "platform/machine/wire.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "timer_fixture.h"

namespace {

// Counts of interrupts against elapsed time on the real clock: the thread takes up to its
// lead's worth of interrupts ahead, so a count may run that many ahead at either end.
int lead_ms() {
    return static_cast<int>(platform::dispatcher_lead() / 1'000'000);
}

class DispatcherTest : public TimerDevicesTest {
  protected:
    void SetUp() override {
        TimerDevicesTest::SetUp();
        platform::dos_setvect(8, counting_routine);
    }
};

TEST_F(DispatcherTest, TheVirtualClockRunsNoThreadAndRaisesOnDemand) {
    // Given the virtual clock
    // Then no thread raises interrupts by itself
    EXPECT_FALSE(platform::dispatcher_thread_running());
    platform::delay(100);
    EXPECT_EQ(routine_runs, 0);

    // When five interrupts are asked for
    const int taken = platform::dispatcher_run_interrupts(5);

    // Then five ran, each acknowledged
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(routine_runs, 5);
    EXPECT_EQ(platform::pic_eoi_count(), 5u);
}

TEST_F(DispatcherTest, MaskedInterruptsAreNotTakenButTimeGoesOn) {
    // Given IRQ0 masked
    platform::outp(platform::pic_mask_port, 0x01);
    const uint64_t before = platform::clock_now_us();

    // When three periods end
    const int taken = platform::dispatcher_run_interrupts(3);

    // Then none was taken, the clock moved three periods, one request waits
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(platform::clock_now_us() - before, 30'000u);
    EXPECT_TRUE(platform::pic_irq0_requested());
}

std::vector<int64_t> lateness;
void record_lateness(int64_t late_ns) {
    lateness.push_back(late_ns);
}

TEST_F(DispatcherTest, TheLatenessHookSeesEveryInterruptOnTime) {
    // Given a hook on the dispatcher
    lateness.clear();
    platform::dispatcher_set_lateness_hook(record_lateness);

    // When interrupts come under the virtual clock
    platform::dispatcher_run_interrupts(4);

    // Then each was taken at its deadline
    EXPECT_EQ(lateness, std::vector<int64_t>(4, 0));
}

TEST_F(DispatcherTest, InsideARoutineNowIsTheInterruptsDeadline) {
    // Given counter 0 at count 325 in effect
    program_counter0(325);
    platform::dispatcher_run_interrupts(1);
    const int64_t start = platform::dispatcher_now_ns();

    // When a routine reads the time and the clock has moved meanwhile by a delay
    static int64_t seen = 0;
    platform::dos_setvect(8, [] {
        seen = platform::dispatcher_now_ns();
        platform::outp(platform::pic_command_port, platform::pic_eoi);
    });
    platform::delay(5);
    platform::dispatcher_run_interrupts(1);

    // Then it saw the end of the period, not the time of the delay
    EXPECT_EQ(seen - start, 325 * platform::pit_clock_ns);
}

// The virtual clock running free, as a render runs it.
class DispatcherFreeTest : public DispatcherTest {
  protected:
    void TearDown() override {
        platform::dispatcher_set_free_running(false);
        DispatcherTest::TearDown();
    }
    static bool after_seven(void*) { return routine_runs == 7; }
};

TEST_F(DispatcherFreeTest, RunsFromDeadlineToDeadlineUntilDoneOrTheCounterStops) {
    // Given counter 0 restarted at count 325 (130 us)
    program_counter0(325);
    lateness.clear();
    platform::dispatcher_set_lateness_hook(record_lateness);

    // When it runs free until seven routines have run
    EXPECT_EQ(platform::dispatcher_run_free(after_seven, nullptr, 1000), 7);

    // Then the clock stands at the seventh deadline, each taken on time
    EXPECT_EQ(platform::clock_now_us(), 7 * 130u);
    EXPECT_EQ(platform::dispatcher_clock_ns(), 7 * 325 * platform::pit_clock_ns);
    EXPECT_EQ(lateness, std::vector<int64_t>(7, 0));

    // When it may raise ten more, Then it raises ten
    EXPECT_EQ(platform::dispatcher_run_free(nullptr, nullptr, 10), 10);
    EXPECT_EQ(routine_runs, 17);

    // When counter 0 stops counting (mode 0 takes no interrupt here), Then nothing more
    // is raised and the clock stands still
    platform::outp(platform::pit_control_port, 0x30);
    const uint64_t stopped_at = platform::clock_now_us();
    EXPECT_EQ(platform::dispatcher_run_free(nullptr, nullptr, 10), 0);
    EXPECT_EQ(routine_runs, 17);
    EXPECT_EQ(platform::clock_now_us(), stopped_at);
}

TEST_F(DispatcherFreeTest, ADelayRaisesThePeriodsEndingMeanwhile) {
    // Given the free-running clock and counter 0 at the system's 10 ms
    platform::dispatcher_set_free_running(true);

    // When the foreground waits 35 ms with interrupts on
    platform::delay(35);

    // Then the three periods that ended ran their routine, and time stands at 35 ms
    EXPECT_EQ(routine_runs, 3);
    EXPECT_EQ(platform::clock_now_us(), 35'000u);
    EXPECT_EQ(platform::dispatcher_clock_ns(), 35'000'000);

    // When it waits 200 ms with interrupts off, Then none runs meanwhile: one request
    // waits for the enable and is taken then, the others merged into it
    platform::disable();
    platform::delay(200);
    EXPECT_EQ(routine_runs, 3);
    platform::enable();
    EXPECT_EQ(routine_runs, 4);
    EXPECT_EQ(platform::pic_requests_merged(), 19u);

    // And the next period ends on the schedule: at 240 ms
    EXPECT_EQ(platform::dispatcher_run_free(nullptr, nullptr, 1), 1);
    EXPECT_EQ(platform::clock_now_us(), 240'000u);
}

TEST_F(DispatcherFreeTest, WithoutFreeRunningADelayRaisesNothing) {
    // Given the virtual clock not running free (tests raising interrupts on demand)
    // When the foreground waits 35 ms, Then no routine runs and only the CPU's clock moves
    platform::delay(35);
    EXPECT_EQ(routine_runs, 0);
    EXPECT_EQ(platform::clock_now_us(), 35'000u);
    EXPECT_EQ(platform::dispatcher_clock_ns(), 0);
}

// The real clock: the dispatcher thread.
class DispatcherRealTimeTest : public DispatcherTest {
  protected:
    bool virtual_clock() const override { return false; }

    // Waits until count reaches n, at most a few seconds.
    static bool wait_for(const std::atomic<int>& count, int n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (count < n) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits until the routine has run n times.
    static bool wait_for_runs(int n) { return wait_for(routine_runs, n); }

    // The routine's runs against the time that passed. Each end reads the count between
    // two readings of the clock, so that a host that preempts the test between the count
    // and the clock widens the span of time the runs are held to, instead of putting the
    // count off the time it was read at.
    class RunsOverTime {
      public:
        RunsOverTime() { read(&from_); }
        void end() { read(&to_); }
        int runs() const { return to_.runs - from_.runs; }
        // The least and the most time, in whole ms, that passed between the two counts.
        int64_t least_ms() const { return whole_ms(to_.before - from_.after); }
        int64_t most_ms() const { return whole_ms(to_.after - from_.before) + 1; }
        int first_run() const { return from_.runs; }
        int last_run() const { return to_.runs; }

      private:
        struct Reading {
            std::chrono::steady_clock::time_point before, after;
            int runs = 0;
        };
        static void read(Reading* r) {
            r->before = std::chrono::steady_clock::now();
            r->runs = routine_runs;
            r->after = std::chrono::steady_clock::now();
        }
        static int64_t whole_ms(std::chrono::steady_clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        }
        Reading from_, to_;
    };

    // One run per ms of the span, less those that merged: the thread takes up to its
    // lead's worth of interrupts ahead, so a count may run that many ahead at either end.
    static void expect_one_run_per_ms(const RunsOverTime& span, int64_t merged = 0,
                                      int64_t give = 1) {
        const int64_t runs = span.runs() + merged;
        EXPECT_GE(runs, span.least_ms() - lead_ms() - give)
            << "between " << span.least_ms() << " and " << span.most_ms() << " ms";
        EXPECT_LE(runs, span.most_ms() + lead_ms() + give)
            << "between " << span.least_ms() << " and " << span.most_ms() << " ms";
    }

    // A routine for vector 8 that counts its runs as counting_routine does and records the
    // deadline of each interrupt it serves (the time inside it), in the order run.
    static constexpr int deadline_room = 8192;
    static inline std::array<std::atomic<int64_t>, deadline_room> deadlines{};
    static void recording_routine() {
        const int run = routine_runs;
        if (run < deadline_room) deadlines[run] = platform::dispatcher_now_ns();
        ++routine_runs;
        platform::outp(platform::pic_command_port, platform::pic_eoi);
    }
    // The runs of [first, last) whose deadline is not one period after the one before it:
    // an interrupt lost, or one raised twice, whatever the host did to the times they ran.
    static std::string deadline_gaps(int first, int last, int64_t period_ns) {
        std::string gaps;
        for (int i = first + 1; i < last && i < deadline_room; ++i) {
            const int64_t step = deadlines[i] - deadlines[i - 1];
            if (step != period_ns)
                gaps += " run " + std::to_string(i) + ": " + std::to_string(step) + " ns;";
        }
        return gaps;
    }

    // The latest an interrupt was taken after its deadline, through the lateness hook.
    static inline std::atomic<int64_t> latest_ns{0};
    static void record_latest(int64_t late_ns) {
        int64_t seen = latest_ns;
        while (late_ns > seen && !latest_ns.compare_exchange_weak(seen, late_ns)) {
        }
    }
};

TEST_F(DispatcherRealTimeTest, AThreadRaisesInterruptsAtTheProgrammedRate) {
    // Given the thread running at the system's rate
    ASSERT_TRUE(platform::dispatcher_thread_running());
    platform::dos_setvect(8, recording_routine);
    ASSERT_TRUE(wait_for_runs(1));

    // When counter 0 is set to 1 ms (2,500 counts) and 300 ms pass
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(routine_runs + 2)); // the new count is in effect
    RunsOverTime span;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    span.end();

    // Then one interrupt came per millisecond: the deadlines are absolute, so a late
    // wake-up only delays an interrupt and never drops one
    expect_one_run_per_ms(span);
    EXPECT_EQ(deadline_gaps(span.first_run(), span.last_run(), 2500 * platform::pit_clock_ns), "");
    EXPECT_EQ(platform::pic_requests_merged(), 0u);
}

TEST_F(DispatcherRealTimeTest, ALateWakeUpCatchesUpEveryMissedInterrupt) {
    // Given the thread at 1 ms
    platform::dos_setvect(8, recording_routine);
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    latest_ns = 0;
    platform::dispatcher_set_lateness_hook(record_latest);
    RunsOverTime span;

    // When the host does not run the thread for 30 ms, and 20 ms more pass
    platform::dispatcher_stall_once(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    span.end();

    // Then the thread was late (an interrupt taken over 20 ms after its deadline), and
    // every missed one was raised and taken afterwards: no deadline is missing, and the
    // count has caught up with the clock
    EXPECT_GE(latest_ns, 20'000'000);
    EXPECT_EQ(deadline_gaps(span.first_run(), span.last_run(), 2500 * platform::pit_clock_ns), "");
    expect_one_run_per_ms(span);
    EXPECT_EQ(platform::pic_requests_merged(), 0u);
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
}

TEST_F(DispatcherRealTimeTest, AControlWordBeforeAMaskedPeriodsEndCutsItWithoutARequest) {
    // Given the thread at 10 ms, IRQ0 masked (as a player masks it to start its song):
    // the thread ends each period a little ahead and waits for its deadline to raise it
    platform::dos_setvect(8, recording_routine);
    program_counter0(25'000);
    ASSERT_TRUE(wait_for_runs(2));
    platform::outp(platform::pic_mask_port, 0x01);
    bool in_time = false;
    int64_t cut_end_ns = 0;
    int64_t restart_ns = 0;
    // Up to five tries: the test itself, preempted past the deadline, would come too late
    // to cut the period (then it ended, and its request rightly waits)
    for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
        ASSERT_TRUE(platform::pit_counter0_next_end(&cut_end_ns));
        // When, half a millisecond before that period ends, counter 0 is stopped and
        // started again at 1 ms, and IRQ0 unmasked
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(cut_end_ns - 500'000)));
        platform::disable();
        restart_ns = platform::dispatcher_clock_ns();
        platform::outp(platform::pit_control_port, 0x30);
        program_counter0(2500);
        in_time = platform::dispatcher_clock_ns() < cut_end_ns;
        platform::enable();
    }
    ASSERT_TRUE(in_time) << "five tries came too late";
    const int runs_at_unmask = routine_runs;
    platform::outp(platform::pic_mask_port, 0x00);
    ASSERT_TRUE(wait_for_runs(runs_at_unmask + 5));

    // Then no routine ran for the cut period: what ran after the unmask is a request from
    // before (the controller's one, due before the restart) and the new periods, the first
    // 1 ms after the restart
    std::string seen;
    bool cut_seen = false;
    for (int i = runs_at_unmask; i < routine_runs && i < deadline_room; ++i) {
        cut_seen = cut_seen || deadlines[i] == cut_end_ns;
        seen += " " + std::to_string(deadlines[i] - restart_ns);
    }
    EXPECT_FALSE(cut_seen) << "deadlines after the restart, ns:" << seen;
}

TEST_F(DispatcherRealTimeTest, PeriodsEndingInADelayWithInterruptsOffMergeIntoOneRequest) {
    // Given the thread at 1 ms
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    const int runs_before = routine_runs;

    // When the foreground waits 30 ms with delay() holding interrupts off, and 20 ms more
    // pass
    platform::disable();
    platform::delay(30);
    const int while_held = routine_runs - runs_before;
    const auto released = std::chrono::steady_clock::now();
    platform::enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int runs = routine_runs - runs_before;
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - released)
                              .count();

    // Then none ran meanwhile; the periods that ended then gave one interrupt at the
    // enable, as the request register holds one, and the rate went on from there (the
    // thread takes up to a lead's worth of interrupts ahead)
    EXPECT_EQ(while_held, 0);
    EXPECT_GE(runs, 1 + after_ms - 3);
    EXPECT_LE(runs, 1 + after_ms + lead_ms() + 1);
    EXPECT_GE(platform::dispatcher_merged_while_held_off(), 25u);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
}

TEST_F(DispatcherRealTimeTest, AMaskedIRQ0LeavesTheDelaysPeriodsToTheController) {
    // Given the thread at 1 ms and IRQ0 masked (as a player ending its song masks it
    // before the board's reset)
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    platform::outp(platform::pic_mask_port, 0x01);
    const int runs_before = routine_runs;

    // When the foreground waits 20 ms with delay() holding interrupts off, then unmasks
    platform::disable();
    platform::delay(20);
    platform::enable();
    const int while_masked = routine_runs - runs_before;
    platform::outp(platform::pic_mask_port, 0x00);
    ASSERT_TRUE(wait_for_runs(routine_runs + 2));

    // Then no routine ran while masked, and the periods went to the controller's one
    // request (merged there), none counted as merged by the dispatcher
    EXPECT_EQ(while_masked, 0);
    EXPECT_GE(platform::pic_requests_merged(), 15u);
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
}

TEST_F(DispatcherRealTimeTest, AHoldTheHostStretchesLosesOnlyThePeriodsOfItsDelay) {
    // The same program on the free-running virtual clock: 10 ms of work with interrupts
    // off (no time there), a 20 ms delay(), the enable
    const auto program = [](auto stretch) {
        platform::disable();
        stretch();
        platform::delay(20);
        platform::enable();
    };
    uint64_t virtual_merged = 0;
    {
        platform::pit_shutdown();
        platform::clock_use_virtual(true);
        platform::pic_init();
        platform::pit_init();
        program_counter0(2500);
        platform::dispatcher_set_free_running(true);
        program([] {});
        virtual_merged = platform::pic_requests_merged();
        platform::dispatcher_set_free_running(false);
        platform::pit_shutdown();
        platform::clock_use_virtual(false);
        platform::pic_init();
        platform::pit_init();
    }
    ASSERT_EQ(virtual_merged, 19u);

    // Given the thread at 1 ms on the real clock
    ASSERT_TRUE(platform::dispatcher_thread_running());
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(routine_runs + 2));
    const int runs_before = routine_runs;
    const auto t0 = std::chrono::steady_clock::now();

    // When the host stretches the work to 10 ms (the foreground sleeps holding interrupts
    // off, as a preempted one does), and 20 ms pass after the program
    program([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int runs = routine_runs - runs_before;
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();

    // Then only the delay's periods merged, as on the virtual clock (a loaded host may
    // oversleep the delay by some periods), and every other period was raised
    const uint64_t merged = platform::dispatcher_merged_while_held_off();
    EXPECT_GE(merged, virtual_merged);
    EXPECT_LE(merged, virtual_merged + 10);
    EXPECT_NEAR(runs, elapsed_ms - static_cast<int64_t>(merged), lead_ms() + 2);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
}

TEST_F(DispatcherRealTimeTest, ANewStartBeginsWithNoCountsAndNoPendingStall) {
    // Given a run whose periods merged while interrupts were held off
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    platform::disable();
    platform::delay(10);
    platform::enable();
    ASSERT_TRUE(wait_for_runs(routine_runs + 1));
    ASSERT_GT(platform::dispatcher_merged_while_held_off(), 0u);

    // When the timer stops, a stall is asked for while no thread runs, and the timer
    // starts again at 1 ms
    platform::pit_shutdown();
    platform::dispatcher_stall_once(1100);
    platform::pit_init();
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
    program_counter0(2500);
    const int runs_before = routine_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));

    // Then the new run counted nothing of the old one and did not stall
    EXPECT_GE(routine_runs - runs_before, 30);
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
}

TEST_F(DispatcherRealTimeTest, ACountWrittenWhileHeldOffRunsOnlyFromTheWriteOn) {
    // Given the thread at 10 ms
    program_counter0(25'000);
    ASSERT_TRUE(wait_for_runs(2));
    const int runs_before = routine_runs;

    // When the foreground holds interrupts off for 100 ms, writes a 1 ms count at the end
    // of it (as start_play does after the board's reset) and 50 ms more pass
    platform::disable();
    platform::delay(100);
    const auto written = std::chrono::steady_clock::now();
    program_counter0(2500);
    platform::enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int runs = routine_runs - runs_before;
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - written)
                              .count();

    // Then the periods that ended while held off merged into one request at the old
    // count, and the new count began at the first reload after the write: no burst of
    // 1 ms periods reaching back into the time before the write
    const int owed = 1;
    EXPECT_LE(runs, owed + after_ms + lead_ms() + 1);
    // and it did take effect (the old count would give one run in 10 ms); a loaded host
    // may still be catching up
    EXPECT_GE(runs, owed + (after_ms - 10) / 2);
}

TEST_F(DispatcherRealTimeTest, ACountWrittenWhileTheThreadIsLateRunsOnlyFromTheWriteOn) {
    // Given the thread at 10 ms, then not run by the host for 100 ms after an interrupt
    program_counter0(25'000);
    ASSERT_TRUE(wait_for_runs(2));
    platform::dispatcher_stall_once(100);
    const int runs_before = routine_runs;
    ASSERT_TRUE(wait_for_runs(runs_before + 1)); // the interrupt before the stall
    const auto stalled = std::chrono::steady_clock::now();

    // When the foreground writes a 1 ms count 50 ms into the stall, and 100 ms more pass
    std::this_thread::sleep_until(stalled + std::chrono::milliseconds(50));
    const auto written = std::chrono::steady_clock::now();
    program_counter0(2500);
    std::this_thread::sleep_until(written + std::chrono::milliseconds(100));
    const int runs = routine_runs - runs_before - 1;
    const auto ms_since = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t)
            .count();
    };
    const auto after_ms = ms_since(written);
    const auto stalled_ms = ms_since(stalled);

    // Then the thread caught up the periods that ended before the write at the old count
    // (five of 10 ms) and ran 1 ms periods only from the write on: not 1 ms periods reaching
    // back to the start of the stall, as a count taken at the first reload the late
    // thread runs would give
    const int old_periods = 5;
    EXPECT_LE(runs, old_periods + 1 + after_ms + lead_ms() + 1);
    EXPECT_LT(runs, stalled_ms - 20);
    // and the new count did take effect; a loaded host may still be catching up
    EXPECT_GE(runs, old_periods + (after_ms - 10) / 2);
}

TEST_F(DispatcherRealTimeTest, AWakeUpSecondsLateGoesOnFromNowInsteadOfABurst) {
    // Given the thread at 10 ms
    program_counter0(25'000);
    ASSERT_TRUE(wait_for_runs(2));
    const uint64_t restarts = platform::dispatcher_restarts();
    const int runs_before = routine_runs;

    // When the host does not run the thread for longer than the catch-up limit, and 30 ms
    // pass after it wakes
    platform::dispatcher_stall_once(1100);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::dispatcher_restarts() == restarts && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int at_wake = routine_runs - runs_before;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    // Then the schedule restarted: a few interrupts, not the hundred and ten missed, and it
    // goes on at its rate from there
    EXPECT_EQ(platform::dispatcher_restarts(), restarts + 1);
    EXPECT_LT(routine_runs - runs_before, 20);
    EXPECT_GE(routine_runs - runs_before, at_wake + 2);
}

// A routine that sends one byte (its run number) on every interrupt, straight to the sink.
std::atomic<int> sending_runs{0};
std::atomic<int> send_every{1};
void sending_routine() {
    const int run = ++sending_runs;
    if (run % send_every == 0) platform::wire_write(uint8_t(run & 0x7F), 0);
    platform::outp(platform::pic_command_port, platform::pic_eoi);
}

std::atomic<int64_t> earliest_taken_ns{0};
std::atomic<int64_t> earliest_output_ns{0};
std::atomic<int> outputs{0};
void note_taken(int64_t late_ns) {
    if (late_ns < earliest_taken_ns) earliest_taken_ns = late_ns;
}
void note_output(int64_t late_ns) {
    ++outputs;
    if (late_ns < earliest_output_ns) earliest_output_ns = late_ns;
}

using DispatcherRealTimeDeathTest = DispatcherRealTimeTest;

TEST_F(DispatcherRealTimeDeathTest, StoppingWithInterruptsOffEndsTheProgramInsteadOfHanging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Given the thread running, When the foreground stops it while it holds interrupts off
    // or from inside a routine, Then the program ends at once with a message
    ASSERT_TRUE(platform::dispatcher_thread_running());
    EXPECT_DEATH(
        {
            platform::disable();
            platform::dispatcher_stop();
        },
        "dispatcher_stop called with interrupts off");
    EXPECT_DEATH(platform::cpu_run_as_interrupt([] { platform::dispatcher_stop(); }),
                 "dispatcher_stop called with interrupts off");

    // And with interrupts on it stops the thread
    platform::dispatcher_stop();
    EXPECT_FALSE(platform::dispatcher_thread_running());
}

class DispatcherLeadRealTimeTest : public DispatcherRealTimeTest {
  protected:
    void SetUp() override {
        DispatcherRealTimeTest::SetUp();
        platform::midi_sink_open_recorder();
        platform::machine_connect_sinks();
        sending_runs = 0;
        send_every = 1;
        earliest_taken_ns = earliest_output_ns = INT64_MAX;
        outputs = 0;
    }
    void TearDown() override {
        platform::dispatcher_set_output_hook(nullptr);
        platform::dispatcher_set_lead_ns(platform::dispatcher_default_lead_ns);
        DispatcherRealTimeTest::TearDown();
        platform::midi_sink_close();
    }

    static bool wait_for_sends(int n) { return wait_for(sending_runs, n); }
};

TEST_F(DispatcherLeadRealTimeTest,
       InterruptsAreTakenAheadAndTheirOutputGoesStampedWithTheDeadline) {
    for (const int64_t lead_ns : {platform::dispatcher_default_lead_ns, int64_t{0}}) {
        SCOPED_TRACE(testing::Message() << "lead " << lead_ns);
        // Given the thread at 0.5 ms and a routine that sends on every fourth interrupt
        platform::dispatcher_set_lead_ns(lead_ns);
        platform::midi_sink_clear_recorded();
        send_every = 4;
        platform::dos_setvect(8, sending_routine);
        program_counter0(1250);
        ASSERT_TRUE(wait_for_sends(sending_runs + 4));

        // When 200 ms pass under both hooks
        earliest_taken_ns = earliest_output_ns = INT64_MAX;
        outputs = 0;
        platform::dispatcher_set_lateness_hook(note_taken);
        platform::dispatcher_set_output_hook(note_output);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        platform::dispatcher_set_lateness_hook(nullptr);
        platform::dispatcher_set_output_hook(nullptr);

        // Then with a lead, interrupts were taken and their output handed over before
        // their deadlines; without one only after them
        if (lead_ns > 0) {
            EXPECT_LT(earliest_taken_ns, 0);
            EXPECT_LT(earliest_output_ns, 0);
        } else {
            EXPECT_GE(earliest_taken_ns, 0);
            EXPECT_GE(earliest_output_ns, 0);
        }
        EXPECT_GE(outputs, 60);
        // and every byte arrived once, in order, stamped with its deadline: four periods
        // of 0.5 ms apart, to the microsecond the stamps keep
        const std::vector<platform::MidiSinkByte> got = platform::midi_sink_recorded();
        ASSERT_GE(got.size(), 2u);
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_EQ(got[i].byte, uint8_t((got[i - 1].byte + 4) & 0x7F)) << "at " << i;
            const int64_t apart = static_cast<int64_t>(got[i].time_us - got[i - 1].time_us);
            ASSERT_NEAR(apart, 2000, 1) << "at " << i;
        }
    }
}

TEST_F(DispatcherLeadRealTimeTest, AHeldInterruptsOutputIsDroppedWhenTheForegroundStopsItFirst) {
    struct Case {
        const char* name;
        void (*stop)();
        void (*resume)();
    };
    static const Case cases[] = {
        {"IRQ0 masked", [] { platform::outp(platform::pic_mask_port, 0x01); },
         [] { platform::outp(platform::pic_mask_port, 0x00); }},
        {"vector 8 given another routine", [] { platform::dos_setvect(8, counting_routine); },
         [] { platform::dos_setvect(8, sending_routine); }},
        {"counter 0 stopped", [] { platform::outp(platform::pit_control_port, 0x30); },
         [] { program_counter0(2500); }},
    };
    // Given the thread at 1 ms and a routine that sends on every interrupt: most of the
    // time one interrupt taken ahead holds its byte
    platform::dos_setvect(8, sending_routine);
    program_counter0(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 8; ++trial) {
            ASSERT_TRUE(wait_for_sends(sending_runs + 3 + trial % 3));
            std::this_thread::sleep_for(std::chrono::microseconds(137 * trial));
            // When the foreground stops the interrupt, then silences the synthesizer
            c.stop();
            const uint64_t stopped_us = platform::clock_now_us(); // the stop took effect by then
            platform::wire_write(0xB0, platform::clock_now_us());
            std::this_thread::sleep_for(std::chrono::milliseconds(4)); // past any lead

            // Then the sink holds no byte of an interrupt due after the stop, and nothing
            // came after the silencing
            const std::vector<platform::MidiSinkByte> got = platform::midi_sink_recorded();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().byte, 0xB0) << "trial " << trial;
            for (size_t i = 0; i + 1 < got.size(); ++i)
                EXPECT_LE(got[i].time_us, stopped_us) << "trial " << trial << " at " << i;
            platform::midi_sink_clear_recorded();
            c.resume();
        }
    }
}

TEST_F(DispatcherLeadRealTimeTest, HeldOutputWaitsWhileTheForegroundHoldsInterruptsOff) {
    // Given the thread at 1 ms and a routine that sends on every interrupt
    platform::dos_setvect(8, sending_routine);
    program_counter0(2500);
    ASSERT_TRUE(wait_for_sends(sending_runs + 3));

    // When the foreground holds interrupts off for 20 ms
    platform::disable();
    const size_t at_disable = platform::midi_sink_recorded_bytes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t before_enable = platform::midi_sink_recorded_bytes().size();
    platform::enable();

    // Then nothing went out meanwhile, not even an interrupt taken ahead before it
    EXPECT_EQ(before_enable, at_disable);
    // and the output goes on afterwards
    ASSERT_TRUE(wait_for_sends(sending_runs + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    EXPECT_GT(platform::midi_sink_recorded_bytes().size(), before_enable);
}

TEST_F(DispatcherLeadRealTimeTest, PeriodsEndingWhileTheHostStretchesAHoldGoToTheLogOnTime) {
    // Given the thread at 1 ms, a routine that sends a byte on every interrupt, and the log
    const std::string log_path = testing::TempDir() + "dispatcher_stretched_hold.log";
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("log:" + log_path, &error), 0) << error;
    platform::machine_connect_sinks();
    platform::dos_setvect(8, sending_routine);
    program_counter0(2500);
    ASSERT_TRUE(wait_for_sends(sending_runs + 3));

    // When the foreground holds interrupts off for 20 periods, stretched by the host (it
    // sleeps, as a preempted foreground does), and 10 ms pass after the enable
    platform::disable();
    const int at_disable = sending_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int while_held = sending_runs - at_disable;
    platform::enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::outp(platform::pit_control_port, 0x30); // counter 0 stopped: the log is complete
    platform::midi_sink_close();

    // Then none ran meanwhile and none merged: every period was raised after the enable
    EXPECT_EQ(while_held, 0);
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
    // and the log has every byte once, in order, at the schedule's deadlines 1 ms apart;
    // the hold's bytes handed over late by it
    std::FILE* log = std::fopen(log_path.c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::vector<uint64_t> stamps;
    std::vector<unsigned> bytes;
    int64_t latest_us = 0;
    unsigned long long stamp = 0;
    unsigned byte = 0;
    long long late = 0;
    while (std::fscanf(log, "%llu %x %lld", &stamp, &byte, &late) == 3) {
        stamps.push_back(stamp);
        bytes.push_back(byte);
        latest_us = std::max<int64_t>(latest_us, late);
    }
    std::fclose(log);
    std::remove(log_path.c_str());
    ASSERT_GE(stamps.size(), 30u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_EQ(bytes[i], (bytes[i - 1] + 1) & 0x7F) << "at " << i;
        ASSERT_NEAR(static_cast<int64_t>(stamps[i] - stamps[i - 1]), 1000, 1) << "at " << i;
    }
    EXPECT_GE(latest_us, 15'000);
}

TEST_F(DispatcherRealTimeTest, TheTimerTakesNoInterruptAfterShutdown) {
    // Given the thread at 1 ms
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));

    // When the timer is shut down
    platform::pit_shutdown();
    const int runs = routine_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Then the thread is gone and no interrupt comes
    EXPECT_FALSE(platform::dispatcher_thread_running());
    EXPECT_EQ(routine_runs, runs);
}

} // namespace
