#include "midiout/midiout.h"

#include "platform/machine/cpu.h"

int Midi_IF = 0;
uint16_t io_data = 0xE0D0;
uint16_t io_command = 0xE0D2;
uint16_t io_status = 0xE0D2;
uint16_t Uartd = 0;
uint16_t Uartc = 0;
uint16_t Uarts = 0;

namespace {

constexpr uint8_t mpu_reset = 0xFF;
constexpr uint8_t mpu_uart_mode = 0x3F;
constexpr uint8_t mpu_ack = 0xFE;
constexpr uint8_t mpu_busy = 0x40;   // status bit 6: the board cannot take a byte
constexpr uint8_t uart_txrdy = 0x01; // status bit 0: the transmitter takes a byte
constexpr int mpu_poll_limit = 2000; // status reads before a byte is dropped
constexpr int uart_poll_limit = 1000;

constexpr uint16_t pit_control = 0x77;
constexpr uint16_t pit_counter2 = 0x75;
constexpr uint16_t system_port_c = 0x35;

} // namespace

int set_midi_boad() {
    platform::disable();
    platform::inp(io_data); // throw away whatever the board still holds
    platform::outp(io_command, mpu_reset);
    platform::delay(200); // the board's answer time, with interrupts still off
    platform::enable();
    uint8_t ret = platform::inp(io_data);
    if (ret == mpu_ack) {
        // The board acknowledges this command too; the next reset's first read takes it.
        platform::outp(io_command, mpu_uart_mode);
        return 0;
    }
    platform::delay(1000);
    return -1;
}

void set_rs232c() {
    // Three zeros end any mode or sync-character sequence the 8251 may be in, so the
    // next byte is a command instruction whatever state it was left in.
    platform::outp(Uarts, 0x00);
    platform::outp(Uarts, 0x00);
    platform::outp(Uarts, 0x00);
    platform::outp(pit_control, 0x96);  // counter 2, low byte only, mode 3, binary
    platform::outp(pit_counter2, 0x05); // 2.5 MHz / 5 / 16 = 31,250 bit/s
    platform::outp(Uarts, 0x40);        // internal reset: a mode instruction follows
    platform::outp(Uarts, 0x4E);        // 1 stop bit, no parity, 8 data bits, x16
    platform::outp(Uarts, 0x35);        // transmitter and receiver on, errors reset, RTS
    uint8_t port_c = platform::inp(system_port_c);
    platform::outp(system_port_c, static_cast<uint8_t>((port_c & ~0x07) | 0x01));
}

void midi_out(uint8_t data) {
    if (Midi_IF == 1) {
        for (int reads = 0; reads < mpu_poll_limit; ++reads) {
            if (!(platform::inp(io_status) & mpu_busy)) {
                platform::outp(io_data, data);
                return;
            }
        }
        return; // the board stayed busy: the byte is lost
    }
    // With no interface chosen the port numbers are 0, which is the interrupt
    // controller's port: address nothing and drop the byte.
    if (Uarts == 0) return;
    for (int reads = 0; reads < uart_poll_limit; ++reads) {
        if (platform::inp(Uarts) & uart_txrdy) {
            platform::outp(Uartd, data);
            return;
        }
    }
    // the transmitter never got ready: the byte is lost
}
