// 8251 USART of the built-in RS-232C port: data port 0x30, mode, command and status
// port 0x32. Clocked by counter 2 of the 8253; a byte goes to the MIDI sink when it is
// sent on a line set up as MIDI's (31,250 bit/s, 8 data bits, no parity).
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t usart_data_port = 0x30;
constexpr uint16_t usart_control_port = 0x32;
constexpr uint8_t usart_status_txrdy = 0x01;   // the transmit buffer takes a byte
constexpr uint8_t usart_status_txempty = 0x04; // nothing left to send
constexpr uint8_t usart_cmd_txen = 0x01;
constexpr uint8_t usart_cmd_reset = 0x40;
constexpr uint32_t usart_midi_rate = 31'250;

// Puts the USART on the bus as after a hardware reset: waiting for a mode instruction.
void usart_init();
void usart_shutdown();

// ---- For tests: the chip's state ----

// The mode and command instructions last taken (0 before any).
uint8_t usart_mode();
uint8_t usart_command();
// True when the next write to the control port is taken as a command instruction.
bool usart_expects_command();
// Bit rate: the counter-2 clock over its divisor and the mode's clock factor; 0 when the
// line is not clocked or not in asynchronous mode.
uint32_t usart_bit_rate();
// Bytes sent on a line a MIDI device cannot read.
uint64_t usart_bytes_unreadable();

} // namespace platform
