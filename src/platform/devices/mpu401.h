// MPU-401-compatible MIDI board: data port 0xE0D0, command and status port 0xE0D2. In UART
// mode every byte written to the data port goes to the MIDI sink with its time.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t mpu_data_port = 0xE0D0;
constexpr uint16_t mpu_command_port = 0xE0D2; // reads give the status
constexpr uint8_t mpu_status_busy = 0x40;     // set while the board cannot take a byte
constexpr uint8_t mpu_status_no_data = 0x80;  // set while there is nothing to read
constexpr uint8_t mpu_cmd_reset = 0xFF;
constexpr uint8_t mpu_cmd_uart = 0x3F;
constexpr uint8_t mpu_ack = 0xFE;

// Puts the board on the bus in its power-on state (intelligent mode, nothing to read).
void mpu_init();
void mpu_shutdown();

// ---- For tests: what the board did ----

bool mpu_in_uart_mode();
// Bytes written to the data port in UART mode that went to the sink, and those lost
// because the host wrote while the board was busy.
uint64_t mpu_bytes_sent();
uint64_t mpu_bytes_lost();

} // namespace platform
