// MIDI interface set-up and byte output: MPU-401 board in UART mode or the 8251 serial port.
#pragma once

#include <cstdint>

extern int Midi_IF;          // 1: MPU-401 board; otherwise the serial port
extern uint16_t io_data;     // board data port
extern uint16_t io_command;  // board command port
extern uint16_t io_status;   // board status port (same number as io_command)
extern uint16_t Uartd;       // serial data port
extern uint16_t Uartc;       // serial control port
extern uint16_t Uarts;       // serial status, mode and command port

int set_midi_boad();
void set_rs232c();
void midi_out(uint8_t data);
