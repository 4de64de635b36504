// System port C of the 8255 at 0x35. Bits 0 to 2 enable the serial port's interrupts
// (receiver ready, transmit buffer empty, transmitter ready); the others are kept as
// written.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t sysport_port = 0x35;
constexpr uint8_t sysport_rxrdy_irq = 0x01;
constexpr uint8_t sysport_txempty_irq = 0x02;
constexpr uint8_t sysport_txrdy_irq = 0x04;
// At power-on the serial interrupts are off and the other lines high.
constexpr uint8_t sysport_power_on = 0xF8;

void sysport_init();
void sysport_shutdown();

// ---- For tests ----

uint8_t sysport_value();

} // namespace platform
