// Master 8259 interrupt controller: mask register at port 0x02, end of interrupt at
// port 0x00. IRQ0 goes to vector 8.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t pic_command_port = 0x00;
constexpr uint16_t pic_mask_port = 0x02;

void pic_init();
void pic_shutdown();
// The timer raises its request; the controller delivers it when unmasked, not in
// service and the CPU takes interrupts.
void pic_raise_irq(int irq);
uint8_t pic_mask();

} // namespace platform
