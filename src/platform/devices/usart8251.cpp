#include "platform/devices/usart8251.h"

#include <mutex>

#include "platform/devices/usart8251_test_hooks.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/wire.h"

namespace platform {
namespace {

// What the next write to the control port is taken as.
enum class Expect { mode, sync1, sync2, command };

struct UsartState {
    Expect expect = Expect::mode;
    uint8_t mode = 0;
    uint8_t command = 0;
    bool holding = false; // a byte waits in the transmit buffer
    uint8_t held = 0;
    uint64_t unreadable = 0;
    int not_ready_reads = 0; // status reads still to show not ready; -1: all of them
};

std::mutex lock;
UsartState state;
IoHandle data_write, control_read, control_write;

uint32_t bit_rate() {
    int factor = 0;
    switch (state.mode & 0x03) {
    case 1:
        factor = 1;
        break;
    case 2:
        factor = 16;
        break;
    case 3:
        factor = 64;
        break;
    default: // synchronous mode, or no mode yet
        return 0;
    }
    // Counter 2 gives a clock in its square-wave and rate-generator modes only.
    int pit_mode = pit_counter2_mode();
    uint32_t divisor = pit_counter2_divisor();
    if (divisor == 0 || (pit_mode != 2 && pit_mode != 3) || state.expect != Expect::command)
        return 0;
    return pit_clock_hz / divisor / factor;
}

// A MIDI receiver reads 8 data bits without parity at 31,250 bit/s, within 1 %.
bool line_is_midi() {
    uint32_t rate = bit_rate();
    bool eight_bits = (state.mode & 0x0C) == 0x0C;
    bool no_parity = (state.mode & 0x10) == 0;
    return eight_bits && no_parity && rate >= usart_midi_rate * 99 / 100 &&
           rate <= usart_midi_rate * 101 / 100;
}

// Moves the held byte onto the line as soon as the transmitter is enabled and clocked
// and the sink can take it; until then TxRDY stays clear.
void transmit() {
    if (!state.holding || !(state.command & usart_cmd_txen) || bit_rate() == 0) return;
    if (!line_is_midi()) {
        ++state.unreadable; // on the wire, but no MIDI device makes sense of it
        state.holding = false;
        return;
    }
    if (!wire_can_take()) return;
    wire_write(state.held, clock_now_us());
    state.holding = false;
}

uint8_t read_status(uint16_t) {
    std::lock_guard<std::mutex> hold(lock);
    transmit();
    if (state.not_ready_reads != 0) {
        if (state.not_ready_reads > 0) --state.not_ready_reads;
        return 0x00;
    }
    return state.holding ? 0x00 : usart_status_txrdy | usart_status_txempty;
}

void write_data(uint16_t, uint8_t value) {
    std::lock_guard<std::mutex> hold(lock);
    if (state.not_ready_reads < 0) return;
    transmit();
    // Written over a full buffer, the waiting byte is replaced, as on the chip.
    state.holding = true;
    state.held = value;
    transmit();
}

void write_control(uint16_t, uint8_t value) {
    std::lock_guard<std::mutex> hold(lock);
    switch (state.expect) {
    case Expect::mode:
        state.mode = value;
        // Synchronous mode (clock bits 00) takes one or two sync characters next:
        // bit 7 set means one. This is why a reset starts with three zero writes.
        if ((value & 0x03) == 0)
            state.expect = (value & 0x80) ? Expect::sync2 : Expect::sync1;
        else
            state.expect = Expect::command;
        break;
    case Expect::sync1:
        state.expect = Expect::sync2;
        break;
    case Expect::sync2:
        state.expect = Expect::command;
        break;
    case Expect::command:
        if (value & usart_cmd_reset) {
            state.expect = Expect::mode;
            state.command = 0;
            state.holding = false;
            break;
        }
        state.command = value;
        transmit();
        break;
    }
}

} // namespace

void usart_init() {
    usart_shutdown();
    std::lock_guard<std::mutex> hold(lock);
    state = UsartState{};
    data_write = io_register_write(usart_data_port, write_data);
    control_read = io_register_read(usart_control_port, read_status);
    control_write = io_register_write(usart_control_port, write_control);
}

void usart_shutdown() {
    data_write.release();
    control_read.release();
    control_write.release();
    std::lock_guard<std::mutex> hold(lock);
    state = UsartState{};
}

uint8_t usart_mode() {
    std::lock_guard<std::mutex> hold(lock);
    return state.mode;
}

uint8_t usart_command() {
    std::lock_guard<std::mutex> hold(lock);
    return state.command;
}

bool usart_expects_command() {
    std::lock_guard<std::mutex> hold(lock);
    return state.expect == Expect::command;
}

uint32_t usart_bit_rate() {
    std::lock_guard<std::mutex> hold(lock);
    return bit_rate();
}

uint64_t usart_bytes_unreadable() {
    std::lock_guard<std::mutex> hold(lock);
    return state.unreadable;
}

void usart_test_not_ready_for_reads(int reads) {
    std::lock_guard<std::mutex> hold(lock);
    state.not_ready_reads = reads;
}

} // namespace platform
