// Byte output: the counted polls of the board and of the serial port, and no port at
// all when no interface was chosen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midiout/midiout.h"
#include "platform/devices/mpu401.h"
#include "platform/devices/mpu401_test_hooks.h"
#include "platform/devices/usart8251.h"
#include "platform/devices/usart8251_test_hooks.h"
#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/interface_choice.h"
#include "support/midi_machine.h"

namespace {

using testsupport::choose_board;
using testsupport::choose_serial;
using testsupport::count_reads;
using testsupport::count_writes;
using testsupport::traced;

class MidiOut : public testsupport::MidiMachineTest {};

// One interface's polling: how it is chosen, held not ready, and the ports it uses.
struct Interface {
    const char* name;
    void (*choose)();
    void (*not_ready_for)(int reads); // status reads that show it not ready; -1: all
    uint16_t status_port;
    uint16_t data_port;
    int limit; // status reads midi_out makes before it drops the byte
};

void choose_board_fresh() {
    choose_board();
}
void choose_serial_fresh() {
    platform::usart_init();
    choose_serial();
}

const Interface interfaces[] = {
    {"board", choose_board_fresh, platform::mpu_test_busy_for_reads, 0xE0D2, 0xE0D0, 2000},
    {"serial", choose_serial_fresh, platform::usart_test_not_ready_for_reads, 0x32, 0x30, 1000},
};

TEST_F(MidiOut, EachInterfaceWritesOnTheFirstReadyReadOrDropsAfterItsLimit) {
    for (const Interface& in : interfaces) {
        const int n = in.limit;
        // busy reads first -> status reads made, byte written
        const struct {
            int busy_reads;
            int reads;
            bool written;
        } cases[] = {{0, 1, true}, {1, 2, true}, {n - 1, n, true}, {n, n, false}, {-1, n, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(in.name) + ", not ready for " + std::to_string(c.busy_reads));
            // Given the interface chosen and not ready for so many status reads
            in.choose();
            platform::midi_sink_clear_recorded();
            in.not_ready_for(c.busy_reads);
            platform::io_trace_start();

            // When one byte is sent
            midi_out(0x90);

            // Then the status was read so often, and the byte written once or not at all
            auto trace = traced();
            EXPECT_EQ(count_reads(trace, in.status_port), c.reads);
            EXPECT_EQ(count_writes(trace, in.data_port), c.written ? 1 : 0);
            EXPECT_EQ(trace.size(), size_t(c.reads + (c.written ? 1 : 0)));
            EXPECT_EQ(platform::midi_sink_recorded_bytes(),
                      c.written ? std::vector<uint8_t>{0x90} : std::vector<uint8_t>{});
            in.not_ready_for(0);
        }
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
