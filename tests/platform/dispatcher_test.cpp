// The interrupt dispatcher: interrupts on demand under the virtual clock, and the real-time
// thread against absolute deadlines, catching up after a late wake-up without a loss.
#include <chrono>
#include <thread>
#include <vector>

#include "timer_fixture.h"

namespace {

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

// The real clock: the dispatcher thread.
class DispatcherRealTimeTest : public DispatcherTest {
  protected:
    bool virtual_clock() const override { return false; }

    // Waits until the routine has run n times, at most a few seconds.
    static bool wait_for_runs(int n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (routine_runs < n) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_F(DispatcherRealTimeTest, AThreadRaisesInterruptsAtTheProgrammedRate) {
    // Given the thread running at the system's rate
    ASSERT_TRUE(platform::dispatcher_thread_running());
    ASSERT_TRUE(wait_for_runs(1));

    // When counter 0 is set to 1 ms (2,500 counts) and 300 ms pass
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(routine_runs + 2)); // the new count is in effect
    const int runs_before = routine_runs;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int runs = routine_runs - runs_before;
    const auto elapsed = std::chrono::steady_clock::now() - t0;

    // Then one interrupt came per millisecond: the deadlines are absolute, so a late
    // wake-up only delays an interrupt and never drops one
    const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_NEAR(runs, expected, 3);
    EXPECT_EQ(platform::pic_requests_merged(), 0u);
}

TEST_F(DispatcherRealTimeTest, ALateWakeUpCatchesUpEveryMissedInterrupt) {
    // Given the thread at 1 ms
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    const int runs_before = routine_runs;
    const auto t0 = std::chrono::steady_clock::now();

    // When the host does not run the thread for 30 ms, and 20 ms more pass
    platform::dispatcher_stall_once(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int runs = routine_runs - runs_before;
    const auto elapsed = std::chrono::steady_clock::now() - t0;

    // Then every missed one was raised and taken afterwards: none is lost
    const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_NEAR(runs, expected, 3);
    EXPECT_EQ(platform::pic_requests_merged(), 0u);
    EXPECT_EQ(platform::dispatcher_merged_while_held_off(), 0u);
    EXPECT_EQ(platform::dispatcher_restarts(), 0u);
}

TEST_F(DispatcherRealTimeTest, PeriodsEndingWhileInterruptsAreHeldOffMergeIntoOneRequest) {
    // Given the thread at 1 ms
    program_counter0(2500);
    ASSERT_TRUE(wait_for_runs(2));
    const int runs_before = routine_runs;

    // When the foreground holds interrupts off for 30 ms, and 20 ms more pass
    platform::disable();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int while_held = routine_runs - runs_before;
    const auto released = std::chrono::steady_clock::now();
    platform::enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int runs = routine_runs - runs_before;
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - released)
                              .count();

    // Then none ran meanwhile; the periods that ended then gave one interrupt at the
    // enable, as the request register holds one, and the rate went on from there
    EXPECT_EQ(while_held, 0);
    EXPECT_NEAR(runs, 1 + after_ms, 3);
    EXPECT_GE(platform::dispatcher_merged_while_held_off(), 25u);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    EXPECT_LE(runs, owed + after_ms + 3);
    // and it did take effect (the old count would give one run in 10 ms); a loaded host
    // may still be catching up
    EXPECT_GE(runs, owed + (after_ms - 10) / 2);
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
