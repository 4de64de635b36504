#include "midiout/midiout.h"

#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"

int Midi_IF = 0;
uint16_t io_data = platform::mpu_data_port;
uint16_t io_command = platform::mpu_command_port;
uint16_t io_status = platform::mpu_command_port;
uint16_t Uartd = 0;
uint16_t Uartc = 0;
uint16_t Uarts = 0;

namespace {

constexpr int mpu_poll_limit = 2000; // status reads before a byte is dropped
constexpr int uart_poll_limit = 1000;

} // namespace

int set_midi_boad() {
    platform::disable();
    platform::inp(io_data); // throw away whatever the board still holds
    platform::outp(io_command, platform::mpu_cmd_reset);
    platform::delay(200); // the board's answer time, with interrupts still off
    platform::enable();
    uint8_t ret = platform::inp(io_data);
    if (ret == platform::mpu_ack) {
        // The board acknowledges this command too; the next reset's first read takes it.
        platform::outp(io_command, platform::mpu_cmd_uart);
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
    platform::outp(platform::pit_control_port, 0x96);  // counter 2, low byte only, mode 3, binary
    platform::outp(platform::pit_counter2_port, 0x05); // 2.5 MHz / 5 / 16 = 31,250 bit/s
    platform::outp(Uarts, platform::usart_cmd_reset);  // a mode instruction follows
    platform::outp(Uarts, 0x4E);                       // 1 stop bit, no parity, 8 data bits, x16
    platform::outp(Uarts, 0x35); // transmitter and receiver on, errors reset, RTS
    uint8_t port_c = platform::inp(platform::sysport_port);
    // Of the port's three interrupt enables only the receiver's stays on.
    constexpr uint8_t irqs =
        platform::sysport_rxrdy_irq | platform::sysport_txempty_irq | platform::sysport_txrdy_irq;
    platform::outp(platform::sysport_port,
                   static_cast<uint8_t>((port_c & ~irqs) | platform::sysport_rxrdy_irq));
}

void midi_out(uint8_t data) {
    if (Midi_IF == 1) {
        for (int reads = 0; reads < mpu_poll_limit; ++reads) {
            if (!(platform::inp(io_status) & platform::mpu_status_busy)) {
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
        if (platform::inp(Uarts) & platform::usart_status_txrdy) {
            platform::outp(Uartd, data);
            return;
        }
    }
    // the transmitter never got ready: the byte is lost
}
