// Board reset and UART mode against the emulated board, under the test clock.
#include <gtest/gtest.h>

#include <vector>

#include "midiout/midiout.h"
#include "platform/devices/mpu401.h"
#include "platform/devices/mpu401_test_hooks.h"
#include "platform/machine/cpu.h"
#include "support/io_expect.h"
#include "support/midi_machine.h"

namespace {

using platform::IoAccess;
using platform::MpuResetAnswer;

class SetMidiBoad : public testsupport::MidiMachineTest {};

struct AnswerCase {
    const char* what;
    MpuResetAnswer answer;
    uint32_t delay_us;
    uint8_t other;
    int result;
    uint64_t elapsed_us; // test time the call takes
};

const AnswerCase answer_cases[] = {
    {"acknowledged at once", MpuResetAnswer::ack, 0, 0, 0, 200'000},
    {"acknowledged within the 200 ms", MpuResetAnswer::ack, 199'999, 0, 0, 200'000},
    {"acknowledged exactly at 200 ms", MpuResetAnswer::ack, 200'000, 0, 0, 200'000},
    {"acknowledged only after 200 ms", MpuResetAnswer::ack, 200'001, 0, -1, 1'200'000},
    {"answered with another byte", MpuResetAnswer::other_byte, 0, 0x00, -1, 1'200'000},
    {"answered with 0xFF", MpuResetAnswer::other_byte, 0, 0xFF, -1, 1'200'000},
    {"no answer", MpuResetAnswer::none, 0, 0, -1, 1'200'000},
};

TEST_F(SetMidiBoad, ResultAndWaitFollowTheBoardsAnswer) {
    for (const AnswerCase& c : answer_cases) {
        // Given a board that answers its reset this way
        platform::mpu_init();
        platform::mpu_test_reset_answer(c.answer, c.delay_us, c.other);
        uint64_t start = platform::clock_now_us();

        // When the board is set up
        int result = set_midi_boad();

        // Then the result, the UART mode and the time spent are as expected
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(platform::mpu_in_uart_mode(), c.result == 0) << c.what;
        EXPECT_EQ(platform::clock_now_us() - start, c.elapsed_us) << c.what;
    }
}

TEST_F(SetMidiBoad, NoBoardOnTheBusFailsAfter1200Ms) {
    // Given no board at all: the bus reads all ones
    platform::mpu_shutdown();

    // When the board is set up, Then it fails after 1.2 s
    EXPECT_EQ(set_midi_boad(), -1);
    EXPECT_EQ(platform::clock_now_us(), 1'200'000u);
}

TEST_F(SetMidiBoad, PortAccessesInExactOrder) {
    // Given a board that acknowledges
    platform::io_trace_start();

    // When it is set up
    ASSERT_EQ(set_midi_boad(), 0);

    // Then: read data, reset command, read the answer, UART command; no status read
    std::vector<IoAccess> expected{
        {false, 0xE0D0, 0xFF}, {true, 0xE0D2, 0xFF}, {false, 0xE0D0, 0xFE}, {true, 0xE0D2, 0x3F}};
    ASSERT_NO_FATAL_FAILURE(testsupport::expect_accesses(expected));
}

TEST_F(SetMidiBoad, FailedSetUpReadsAndWritesNoMore) {
    // Given a board that does not answer
    platform::mpu_test_reset_answer(MpuResetAnswer::none);
    platform::io_trace_start();

    // When it is set up, Then only the first read, the reset and the answer read happen
    EXPECT_EQ(set_midi_boad(), -1);
    auto trace = testsupport::traced();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(testsupport::count_reads(trace, 0xE0D0), 2);
    EXPECT_EQ(testsupport::count_writes(trace, 0xE0D2), 1);
    EXPECT_EQ(testsupport::count_reads(trace, 0xE0D2), 0);
}

uint64_t enabled_at_us = 0;
int enables = 0;
void note_enable() {
    enabled_at_us = platform::clock_now_us();
    ++enables;
}

TEST_F(SetMidiBoad, InterruptsStayOffThroughThe200MsWaitAndAreOnAfterwards) {
    // Given the caller holds interrupts off, as end_play does
    enables = 0;
    platform::cpu_set_enable_hook(note_enable);
    platform::disable();

    // When the board is set up
    int result = set_midi_boad();
    platform::cpu_set_enable_hook(nullptr);

    // Then interrupts came back once, after the 200 ms wait, and are on
    EXPECT_EQ(result, 0);
    EXPECT_EQ(enables, 1);
    EXPECT_EQ(enabled_at_us, 200'000u);
    EXPECT_TRUE(platform::interrupts_enabled());
}

TEST_F(SetMidiBoad, ASecondSetUpWorksLikeTheFirst) {
    // Given a board already set up once (its answer to the UART command still unread)
    ASSERT_EQ(set_midi_boad(), 0);

    // When it is set up again, as end_play does, Then it succeeds again
    EXPECT_EQ(set_midi_boad(), 0);
    EXPECT_TRUE(platform::mpu_in_uart_mode());
    EXPECT_EQ(platform::clock_now_us(), 400'000u);
}

TEST_F(SetMidiBoad, UsesOnlyTheBoardPortGlobals) {
    // Given the serial globals hold other ports
    Uartd = 0x30;
    Uarts = 0x32;
    platform::io_trace_start();

    // When the board is set up, Then only io_data and io_command are addressed
    EXPECT_EQ(set_midi_boad(), 0);
    for (const IoAccess& a : testsupport::traced())
        EXPECT_TRUE(a.port == io_data || a.port == io_command) << a.port;
}

} // namespace
