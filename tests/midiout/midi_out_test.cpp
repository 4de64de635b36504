// Byte output: the counted polls of the board and of the serial port, and no port at
// all when no interface was chosen.
#include <gtest/gtest.h>

#include <vector>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/midi/midi_sink.h"
#include "platform/midi/midi_sink_test_hooks.h"
#include "platform/midi/mpu401.h"
#include "platform/midi/mpu401_test_hooks.h"
#include "platform/midi/usart8251.h"
#include "platform/midi/usart8251_test_hooks.h"
#include "support/interface_choice.h"
#include "support/midi_machine.h"

namespace {

using testsupport::choose_board;
using testsupport::choose_serial;
using testsupport::count_reads;
using testsupport::count_writes;
using testsupport::traced;

class MidiOut : public testsupport::MidiMachineTest {};

struct PollCase {
    int busy_reads; // status reads that show the interface busy first; -1: all
    int reads;      // status reads midi_out makes
    bool written;
};

TEST_F(MidiOut, BoardWritesOnTheFirstReadyReadOrDropsAfter2000) {
    const PollCase cases[] = {
        {0, 1, true}, {1, 2, true}, {1999, 2000, true}, {2000, 2000, false}, {-1, 2000, false}};
    for (const PollCase& c : cases) {
        // Given the board chosen and busy for so many status reads
        choose_board();
        platform::midi_sink_clear_recorded();
        platform::mpu_test_busy_for_reads(c.busy_reads);
        platform::io_trace_start();

        // When one byte is sent
        midi_out(0x90);

        // Then the status was read so often, and the byte written once or not at all
        auto trace = traced();
        EXPECT_EQ(count_reads(trace, 0xE0D2), c.reads) << c.busy_reads;
        EXPECT_EQ(count_writes(trace, 0xE0D0), c.written ? 1 : 0) << c.busy_reads;
        EXPECT_EQ(trace.size(), size_t(c.reads + (c.written ? 1 : 0))) << c.busy_reads;
        EXPECT_EQ(platform::midi_sink_recorded_bytes(),
                  c.written ? std::vector<uint8_t>{0x90} : std::vector<uint8_t>{})
            << c.busy_reads;
        platform::mpu_test_busy_for_reads(0);
    }
}

TEST_F(MidiOut, SerialWritesOnTheFirstReadyReadOrDropsAfter1000) {
    const PollCase cases[] = {
        {0, 1, true}, {1, 2, true}, {999, 1000, true}, {1000, 1000, false}, {-1, 1000, false}};
    for (const PollCase& c : cases) {
        // Given the serial port chosen and not ready for so many status reads
        platform::usart_init();
        choose_serial();
        platform::midi_sink_clear_recorded();
        platform::usart_test_not_ready_for_reads(c.busy_reads);
        platform::io_trace_start();

        // When one byte is sent
        midi_out(0x3C);

        // Then port 0x32 was read so often, and 0x30 written once or not at all
        auto trace = traced();
        EXPECT_EQ(count_reads(trace, 0x32), c.reads) << c.busy_reads;
        EXPECT_EQ(count_writes(trace, 0x30), c.written ? 1 : 0) << c.busy_reads;
        EXPECT_EQ(trace.size(), size_t(c.reads + (c.written ? 1 : 0))) << c.busy_reads;
        EXPECT_EQ(platform::midi_sink_recorded_bytes(),
                  c.written ? std::vector<uint8_t>{0x3C} : std::vector<uint8_t>{})
            << c.busy_reads;
        platform::usart_test_not_ready_for_reads(0);
    }
}

TEST_F(MidiOut, EveryCallStartsItsCountAfresh) {
    // Given a board that stays busy
    choose_board();
    platform::mpu_test_busy_for_reads(-1);
    platform::io_trace_start();

    // When three bytes are sent, Then each made its own 2000 reads
    midi_out(0x90);
    midi_out(0x3C);
    midi_out(0x40);
    EXPECT_EQ(count_reads(traced(), 0xE0D2), 6000);
    EXPECT_TRUE(platform::midi_sink_recorded().empty());
}

TEST_F(MidiOut, BoardUsesIoStatusAndIoDataNotTheSerialGlobals) {
    // Given the board chosen, with the serial globals pointing at the serial port
    choose_board();
    Uartd = 0x30;
    Uarts = 0x32;
    platform::io_trace_start();

    // When a byte is sent, Then only the board's ports are used
    midi_out(0x42);
    auto trace = traced();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_FALSE(trace[0].is_write);
    EXPECT_EQ(trace[0].port, io_status);
    EXPECT_TRUE(trace[1].is_write);
    EXPECT_EQ(trace[1].port, io_data);
    EXPECT_EQ(trace[1].value, 0x42);
}

TEST_F(MidiOut, AnyOtherInterfaceValueTakesTheSerialPath) {
    // Given Midi_IF holds neither 0 nor 1 and the serial port is set up
    choose_serial();
    Midi_IF = 2;
    platform::io_trace_start();

    // When a byte is sent, Then it goes out through the serial port
    midi_out(0x7F);
    EXPECT_EQ(count_writes(traced(), 0x30), 1);
    EXPECT_EQ(platform::midi_sink_recorded_bytes(), std::vector<uint8_t>{0x7F});
}

TEST_F(MidiOut, NoInterfaceChosenAddressesNoPortAndDropsTheByte) {
    // Given the board did not answer and the serial port was not chosen
    ASSERT_EQ(Midi_IF, 0);
    ASSERT_EQ(Uarts, 0);
    platform::io_trace_start();

    // When bytes are sent, Then no port is touched (port 0 is the interrupt controller)
    for (uint8_t b : {0x90, 0x3C, 0x40})
        midi_out(b);
    EXPECT_TRUE(traced().empty());
    EXPECT_TRUE(platform::midi_sink_recorded().empty());
}

TEST_F(MidiOut, BytesReachTheSinkInOrderWithTheirTimes) {
    // Given the board chosen
    choose_board();
    uint64_t start = platform::clock_now_us();

    // When a note is sent byte by byte, 320 us apart
    for (uint8_t b : {0x90, 0x3C, 0x40}) {
        midi_out(b);
        platform::clock_advance_us(320);
    }

    // Then the sink has exactly those bytes at those times
    std::vector<platform::MidiSinkByte> expected{
        {0x90, start}, {0x3C, start + 320}, {0x40, start + 640}};
    EXPECT_EQ(platform::midi_sink_recorded(), expected);
}

} // namespace
