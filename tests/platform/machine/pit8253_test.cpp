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

TEST_F(PitTest, ANewCountIsTakenWhenTheCurrentPeriodEnds) {
    // Given counter 0 counting at the system's rate
    // When a control word and the low byte come, then the high byte
    platform::outp(platform::pit_control_port, 0x34);
    platform::outp(platform::pit_counter0_port, 0x45);
    const uint32_t after_low = platform::pit_counter0_reload();
    platform::outp(platform::pit_counter0_port, 0x01);

    // Then the count is whole only with its high byte, and it waits for the reload
    EXPECT_EQ(after_low, 0u);
    EXPECT_EQ(platform::pit_counter0_reload(), 325u);
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);

    // When the current period ends
    const uint64_t t0 = platform::clock_now_us();
    platform::dispatcher_run_interrupts(1);
    const uint64_t t1 = platform::clock_now_us();
    platform::dispatcher_run_interrupts(1);
    const uint64_t t2 = platform::clock_now_us();

    // Then that period kept its length, and the next one has the new count
    EXPECT_EQ(t1 - t0, 10'000u);
    EXPECT_EQ(t2 - t1, 130u);
    EXPECT_EQ(platform::pit_counter0_period(), 325u);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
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

        // Then that byte makes the whole count, taken at the next reload
        EXPECT_EQ(platform::pit_counter0_mode(), c.mode);
        EXPECT_EQ(platform::pit_counter0_reload(), c.count);
        platform::dispatcher_run_interrupts(1);
        EXPECT_EQ(platform::pit_counter0_period(), c.count);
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
