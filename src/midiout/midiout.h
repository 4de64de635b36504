// MIDI interface set-up and byte output: MPU-401 board in UART mode or the 8251 serial port.
#pragma once

#include <cstdint>

extern int Midi_IF;         // 1: MPU-401 board; otherwise the serial port
extern uint16_t io_data;    // board data port
extern uint16_t io_command; // board command port
extern uint16_t io_status;  // board status port (same number as io_command)
extern uint16_t Uartd;      // serial data port
extern uint16_t Uartc;      // serial control port
extern uint16_t Uarts;      // serial status, mode and command port

// Resets the board and puts it into UART mode: 0 when it acknowledged, else -1 after
// 1.2 s in all. Enables interrupts whatever the caller's state.
int set_midi_boad();
// Programs the serial port for MIDI (31,250 bit/s, 8N1); Uarts must be set first.
void set_rs232c();
// Sends one byte after a bounded poll (2000 status reads for the board, 1000 for the
// serial port), or drops it. With no interface chosen (Midi_IF not 1 and Uarts 0) it
// touches no port and drops the byte. Safe inside the timer interrupt.
void midi_out(uint8_t data);
