// The 8253 interval timer: counter 0's periods at 2.5 MHz as the dispatcher sees them, its
// control words and count bytes, and counter 2 for the serial port.
#include "timer_fixture.h"

namespace {

class PitTest : public TimerDevicesTest {};

TEST_F(PitTest, AtPowerOnCounter0RunsAtTheSystemsRate) {
    // Given the timer just put on the bus
    // Then counter 0 counts in mode 2 at the system's rate and counter 2 is unprogrammed
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);
    EXPECT_EQ(platform::pit_counter0_mode(), 2);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    EXPECT_EQ(platform::pit_counter2_divisor(), 0u);
    EXPECT_EQ(platform::pit_counter2_mode(), 0);

    // And one period is 10 ms of the clock
    const uint64_t before = platform::clock_now_us();
    platform::dispatcher_run_interrupts(1);
    EXPECT_EQ(platform::clock_now_us() - before, 10'000u);
}

TEST_F(PitTest, ACountAfterAControlWordStartsANewPeriodAtOnce) {
    // Given counter 0 counting at the system's rate, 3 ms into its period
    platform::dispatcher_set_free_running(true);
    platform::delay(3);
    // When a control word and the low byte come
    platform::outp(platform::pit_control_port, 0x34);
    platform::outp(platform::pit_counter0_port, 0x45);

    // Then the count is not whole: the running period goes on
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);
    int64_t end = 0;
    ASSERT_TRUE(platform::pit_counter0_next_end(&end));
    EXPECT_EQ(end, 10'000'000);

    // When the high byte comes
    platform::outp(platform::pit_counter0_port, 0x01);

    // Then the running period is cut: a period of the new count starts now
    EXPECT_EQ(platform::pit_counter0_period(), 325u);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    ASSERT_TRUE(platform::pit_counter0_next_end(&end));
    EXPECT_EQ(end, 3'000'000 + 325 * platform::pit_clock_ns);
    const uint64_t t0 = platform::clock_now_us();
    platform::dispatcher_run_interrupts(2);
    EXPECT_EQ(platform::clock_now_us() - t0, 260u);
    platform::dispatcher_set_free_running(false);
}

TEST_F(PitTest, ACountWithoutAControlWordWaitsForThePeriodsEnd) {
    struct Case {
        const char* name;
        uint8_t control; // mode 2 or 3, low then high byte
    };
    for (const Case c : {Case{"mode 2", 0x34}, Case{"mode 3", 0x36}}) {
        SCOPED_TRACE(c.name);
        // Given counter 0 restarted at count 1,000 (400 us) by a control word
        platform::outp(platform::pit_control_port, c.control);
        platform::outp(platform::pit_counter0_port, 1000 & 0xFF);
        platform::outp(platform::pit_counter0_port, 1000 >> 8);
        int64_t end = 0;
        ASSERT_TRUE(platform::pit_counter0_next_end(&end));

        // When a second count comes without one
        platform::outp(platform::pit_counter0_port, 0x45);
        platform::outp(platform::pit_counter0_port, 0x01);

        // Then it waits for the reload, and the running period keeps its end
        EXPECT_EQ(platform::pit_counter0_reload(), 325u);
        EXPECT_EQ(platform::pit_counter0_period(), 1000u);
        int64_t after = 0;
        ASSERT_TRUE(platform::pit_counter0_next_end(&after));
        EXPECT_EQ(after, end);

        // When the current period ends, Then the next one has the new count
        const uint64_t t0 = platform::clock_now_us();
        platform::dispatcher_run_interrupts(1);
        const uint64_t t1 = platform::clock_now_us();
        platform::dispatcher_run_interrupts(1);
        EXPECT_EQ(t1 - t0, 400u);
        EXPECT_EQ(platform::clock_now_us() - t1, 130u);
        EXPECT_EQ(platform::pit_counter0_period(), 325u);
        EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    }
}

TEST_F(PitTest, PeriodsFollowTheInputClockWithoutDrift) {
    struct Case {
        uint16_t count;
        int interrupts;
        uint64_t elapsed_us;
    };
    const Case cases[] = {
        {325, 1000, 130'000},
        {1627, 1000, 650'800}, // 650.8 us each: the fractions add up, none is lost
        {0, 10, 262'144},      // a loaded 0 counts 65,536
        {1, 5, 2},             // 0.4 us each
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count);
        // Given counter 0 programmed and its new count in effect
        program_counter0(c.count);
        platform::dispatcher_run_interrupts(1);

        // When the interrupts come
        const uint64_t before = platform::clock_now_us();
        platform::dispatcher_run_interrupts(c.interrupts);

        // Then the clock moved by exactly that many periods
        EXPECT_EQ(platform::clock_now_us() - before, c.elapsed_us);
        EXPECT_EQ(platform::pit_counter0_period(), c.count == 0 ? 65'536u : c.count);
    }
}

TEST_F(PitTest, ReadLoadFieldsAndModeAliases) {
    struct Case {
        const char* name;
        uint8_t control;
        uint8_t byte;
        uint32_t count;
        int mode;
    };
    const Case cases[] = {
        {"low byte only", 0x14, 0x80, 128, 2},   {"high byte only", 0x24, 0x01, 256, 2},
        {"mode 6 is mode 2", 0x1C, 0x40, 64, 2}, {"mode 3, square wave", 0x16, 0x50, 80, 3},
        {"mode 7 is mode 3", 0x1E, 0x60, 96, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // When counter 0 gets the control word and one byte
        platform::outp(platform::pit_control_port, c.control);
        platform::outp(platform::pit_counter0_port, c.byte);

        // Then that byte makes the whole count, which starts at once
        EXPECT_EQ(platform::pit_counter0_mode(), c.mode);
        EXPECT_EQ(platform::pit_counter0_reload(), 0u);
        EXPECT_EQ(platform::pit_counter0_period(), c.count);
        // And a second byte without a control word is a count for the next reload
        platform::outp(platform::pit_counter0_port, c.byte + 1);
        EXPECT_EQ(platform::pit_counter0_period(), c.count);
        platform::dispatcher_run_interrupts(1);
        EXPECT_EQ(platform::pit_counter0_period(), c.control & 0x10 ? c.count + 1 : c.count + 256);
    }
}

TEST_F(PitTest, ALatchCommandLeavesModeAndCountAlone) {
    // Given counter 0 at count 325
    program_counter0(325);
    platform::dispatcher_run_interrupts(1);

    // When a latch command for counter 0 comes, and a byte on its port
    platform::outp(platform::pit_control_port, 0x00);
    platform::outp(platform::pit_counter0_port, 0x12);

    // Then nothing changed: the byte is taken as the low byte of the mode-2 count
    EXPECT_EQ(platform::pit_counter0_mode(), 2);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    EXPECT_EQ(platform::pit_counter0_period(), 325u);
}

TEST_F(PitTest, AOneShotModeStopsTheInterruptsOfCounter0) {
    // Given counter 0 counting
    // When it is set to mode 0 (interrupt on terminal count)
    platform::outp(platform::pit_control_port, 0x30);

    // Then it no longer gives periods; mode 2 and a count start it again at once
    EXPECT_EQ(platform::pit_counter0_period(), 0u);
    int64_t end = 0;
    EXPECT_FALSE(platform::pit_counter0_next_end(&end));
    program_counter0(325);
    EXPECT_EQ(platform::pit_counter0_period(), 325u);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
}

TEST_F(PitTest, Counter2TakesTheSerialDivisorAndLeavesCounter0) {
    // When the serial port's set-up programs counter 2: mode 3, low byte only, divisor 5
    platform::outp(platform::pit_control_port, 0x96);
    platform::outp(platform::pit_counter2_port, 0x05);

    // Then counter 2 holds it and counter 0 goes on as before
    EXPECT_EQ(platform::pit_counter2_mode(), 3);
    EXPECT_EQ(platform::pit_counter2_divisor(), 5u);
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    EXPECT_EQ(platform::pit_counter0_mode(), 2);
}

TEST_F(PitTest, ShutdownTakesTheTimerOffTheBus) {
    // When the timer is shut down and a count is written
    platform::pit_shutdown();
    program_counter0(325);

    // Then nothing counts and nothing took the count
    EXPECT_EQ(platform::pit_counter0_period(), 0u);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
}

} // namespace
