// Serial port set-up: the exact port writes, and the line the devices settle on.
#include <gtest/gtest.h>

#include <vector>

#include "midiout/midiout.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"
#include "support/io_expect.h"
#include "support/midi_machine.h"

namespace {

using platform::IoAccess;

class SetRs232c : public testsupport::MidiMachineTest {
  protected:
    void SetUp() override {
        MidiMachineTest::SetUp();
        Midi_IF = 0;
        Uartd = 0x30;
        Uartc = 0x32;
        Uarts = 0x32;
    }
};

TEST_F(SetRs232c, PortAccessesInExactOrderWithNoWait) {
    // Given the system port holds 0xF8
    platform::outp(0x35, 0xF8);
    platform::io_trace_start();

    // When the serial port is set up
    set_rs232c();

    // Then the writes come in this order, and no time passes
    std::vector<IoAccess> expected{{true, 0x32, 0x00}, {true, 0x32, 0x00}, {true, 0x32, 0x00},
                                   {true, 0x77, 0x96}, {true, 0x75, 0x05}, {true, 0x32, 0x40},
                                   {true, 0x32, 0x4E}, {true, 0x32, 0x35}, {false, 0x35, 0xF8},
                                   {true, 0x35, 0xF9}};
    ASSERT_NO_FATAL_FAILURE(testsupport::expect_accesses(expected));
    EXPECT_EQ(platform::clock_now_us(), 0u);
}

TEST_F(SetRs232c, TheLineSettlesOnMidi) {
    // When the serial port is set up
    set_rs232c();

    // Then counter 2 divides by 5 in square-wave mode and the 8251 runs x16, 8N1
    EXPECT_EQ(platform::pit_counter2_divisor(), 5u);
    EXPECT_EQ(platform::pit_counter2_mode(), 3);
    EXPECT_EQ(platform::usart_mode(), 0x4E);
    EXPECT_EQ(platform::usart_command(), 0x35);
    EXPECT_EQ(platform::usart_bit_rate(), 31'250u);
    EXPECT_EQ(platform::pit_clock_hz / 5 / 16, 31'250u);
}

TEST_F(SetRs232c, OnlyTheReceiverInterruptIsEnabledAndTheOtherBitsKept) {
    struct Case {
        uint8_t before, after;
    } cases[] = {{0x00, 0x01}, {0xFF, 0xF9}, {0x06, 0x01}, {0xA9, 0xA9}, {0x5E, 0x59}};
    for (const Case& c : cases) {
        // Given the system port holds a value
        platform::outp(0x35, c.before);
        // When the serial port is set up, Then bits 0-2 become 001, bits 3-7 stay
        set_rs232c();
        EXPECT_EQ(platform::sysport_value(), c.after) << int(c.before);
    }
}

TEST_F(SetRs232c, WorksWhateverStateThe8251WasLeftIn) {
    struct Start {
        const char* what;
        std::vector<uint8_t> before;
    } starts[] = {
        {"hardware reset", {}},       {"programmed", {0x4E, 0x37}},
        {"in a sync mode", {0x00}},   {"after one sync character", {0x00, 0x16}},
        {"single sync mode", {0x80}},
    };
    for (const Start& s : starts) {
        // Given the 8251 in some state
        platform::usart_init();
        for (uint8_t b : s.before)
            platform::outp(0x32, b);

        // When the serial port is set up, Then it ends in MIDI mode with TxRDY set
        set_rs232c();
        EXPECT_EQ(platform::usart_mode(), 0x4E) << s.what;
        EXPECT_EQ(platform::usart_command(), 0x35) << s.what;
        EXPECT_EQ(platform::usart_bit_rate(), 31'250u) << s.what;
        EXPECT_EQ(platform::inp(0x32) & 0x01, 0x01) << s.what;
    }
}

} // namespace
