// The emulated 8251 of the RS-232C port: its instruction sequence, its clock from
// counter 2 of the 8253, and which bytes reach the MIDI sink.
#include <gtest/gtest.h>

#include <vector>

#include "platform/devices/usart8251.h"
#include "platform/devices/usart8251_test_hooks.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pit8253.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midi_machine.h"

namespace {

using namespace platform;

class UsartLine : public testsupport::MidiMachineTest {
  protected:
    // Counter 2 in mode 3 with the given divisor, low byte only.
    void clock_counter2(uint8_t divisor) {
        outp(pit_control_port, 0x96);
        outp(pit_counter2_port, divisor);
    }
    void control(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            outp(usart_control_port, b);
    }
    uint8_t status() { return inp(usart_control_port); }
};

TEST_F(UsartLine, MidiSetUpGives31250BitPerSecondAndSendsBytes) {
    // Given counter 2 at divisor 5 and the 8251 in mode 0x4E with the transmitter on
    clock_counter2(5);
    control({0x4E, 0x35});

    // Then the line runs at the MIDI rate and the transmitter is ready
    EXPECT_EQ(pit_counter2_divisor(), 5u);
    EXPECT_EQ(pit_counter2_mode(), 3);
    EXPECT_EQ(usart_bit_rate(), 31'250u);
    EXPECT_EQ(status() & usart_status_txrdy, usart_status_txrdy);

    // When a byte is written, Then it reaches the sink with its time
    clock_advance_us(77);
    outp(usart_data_port, 0x90);
    EXPECT_EQ(midi_sink_recorded(), (std::vector<MidiSinkByte>{{0x90, 77}}));
    EXPECT_EQ(status() & usart_status_txrdy, usart_status_txrdy);
}

struct RateCase {
    uint8_t mode;
    uint8_t divisor;
    uint32_t rate;
    bool midi;
};

TEST_F(UsartLine, BitRateFollowsDivisorAndClockFactor) {
    const RateCase cases[] = {
        {0x4E, 5, 31'250, true},  // x16
        {0x4F, 1, 39'062, false}, // x64
        {0x4D, 80, 31'250, true}, // x1
        {0x4E, 4, 39'062, false}, // x16, wrong divisor
        {0x4A, 5, 31'250, false}, // 7 data bits
        {0x5E, 5, 31'250, false}, // parity on
        {0xCE, 5, 31'250, true},  // 2 stop bits: a MIDI receiver still reads it
    };
    for (const RateCase& c : cases) {
        // Given the 8251 reset into the mode and counter 2 at the divisor
        usart_init();
        midi_sink_clear_recorded();
        clock_counter2(c.divisor);
        control({c.mode, 0x35});

        // When a byte is sent
        EXPECT_EQ(usart_bit_rate(), c.rate) << int(c.mode) << "/" << int(c.divisor);
        outp(usart_data_port, 0x42);

        // Then it reaches the sink only on a line a MIDI device can read
        EXPECT_EQ(midi_sink_recorded_bytes().size(), c.midi ? 1u : 0u) << int(c.mode);
        EXPECT_EQ(usart_bytes_unreadable(), c.midi ? 0u : 1u) << int(c.mode);
    }
}

TEST_F(UsartLine, ThreeZerosBringEveryStateToCommandInstructions) {
    struct Start {
        const char* what;
        std::vector<uint8_t> before;
    } starts[] = {
        {"after hardware reset, waiting for a mode", {}},
        {"waiting for commands", {0x4E}},
        {"synchronous mode waiting for two sync characters", {0x00}},
        {"synchronous mode waiting for one sync character", {0x80}},
        {"halfway through two sync characters", {0x00, 0x16}},
    };
    for (const Start& s : starts) {
        // Given the 8251 in some state
        usart_init();
        for (uint8_t b : s.before)
            outp(usart_control_port, b);

        // When it gets three zeros, then the internal reset, the mode and the command
        control({0x00, 0x00, 0x00});
        EXPECT_TRUE(usart_expects_command()) << s.what;
        control({0x40, 0x4E, 0x35});

        // Then it took 0x4E as its mode and 0x35 as its command
        EXPECT_EQ(usart_mode(), 0x4E) << s.what;
        EXPECT_EQ(usart_command(), 0x35) << s.what;
        EXPECT_TRUE(usart_expects_command()) << s.what;
    }
}

TEST_F(UsartLine, NothingIsSentBeforeTheTransmitterIsEnabled) {
    // Given a clocked line in MIDI mode with the transmitter off
    clock_counter2(5);
    control({0x4E, 0x34});
    EXPECT_EQ(status() & usart_status_txrdy, usart_status_txrdy);

    // When a byte is written, Then it waits in the buffer and TxRDY goes clear
    outp(usart_data_port, 0x90);
    EXPECT_TRUE(midi_sink_recorded().empty());
    EXPECT_EQ(status() & usart_status_txrdy, 0);

    // When the transmitter is enabled, Then the waiting byte goes out
    control({0x35});
    EXPECT_EQ(midi_sink_recorded_bytes(), std::vector<uint8_t>{0x90});
    EXPECT_EQ(status() & usart_status_txrdy, usart_status_txrdy);
}

TEST_F(UsartLine, AnUnclockedTransmitterKeepsItsByte) {
    // Given the 8251 set up while counter 2 was never programmed
    control({0x4E, 0x35});
    EXPECT_EQ(usart_bit_rate(), 0u);

    // When a byte is written, Then it stays in the buffer: TxRDY is clear
    outp(usart_data_port, 0x90);
    EXPECT_EQ(status() & usart_status_txrdy, 0);
    EXPECT_TRUE(midi_sink_recorded().empty());

    // When counter 2 starts, Then the byte goes out
    clock_counter2(5);
    EXPECT_EQ(status() & usart_status_txrdy, usart_status_txrdy);
    EXPECT_EQ(midi_sink_recorded_bytes(), std::vector<uint8_t>{0x90});
}

TEST_F(UsartLine, InternalResetNeedsANewModeBeforeSending) {
    // Given a working line, When the 8251 is reset internally
    clock_counter2(5);
    control({0x4E, 0x35, 0x40});

    // Then it waits for a mode and sends nothing
    EXPECT_FALSE(usart_expects_command());
    EXPECT_EQ(usart_bit_rate(), 0u);
    outp(usart_data_port, 0x90);
    EXPECT_TRUE(midi_sink_recorded().empty());
}

TEST_F(UsartLine, ATransmitterThatNeverGetsReadyTakesNothing) {
    clock_counter2(5);
    control({0x4E, 0x35});
    usart_test_not_ready_for_reads(-1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(status() & usart_status_txrdy, 0);
    outp(usart_data_port, 0x90);
    EXPECT_TRUE(midi_sink_recorded().empty());
}

} // namespace
