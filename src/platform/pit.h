// 8253 interval timer at 2.5 MHz: counter 0 raises IRQ0 (ports 0x71, 0x77), counter 2
// clocks the serial port (port 0x75). Control word port 0x77 serves both.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t pit_counter0_port = 0x71;
constexpr uint16_t pit_counter2_port = 0x75;
constexpr uint16_t pit_control_port = 0x77;
constexpr uint32_t pit_clock_hz = 2'500'000;

void pit_init();
void pit_shutdown();
// Counter 0's period in input clocks (a loaded 0 counts 65,536); 0 before it is programmed.
uint32_t pit_counter0_period();
// Counter 2's divisor and mode as last programmed (0 before).
uint32_t pit_counter2_divisor();
int pit_counter2_mode();

} // namespace platform
