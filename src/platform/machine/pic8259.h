// Master 8259 interrupt controller: mask register at port 0x02, end of interrupt at
// port 0x00. IRQ0 goes to vector 8.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t pic_command_port = 0x00;
constexpr uint16_t pic_mask_port = 0x02;
constexpr uint8_t pic_eoi = 0x20;           // non-specific end of interrupt
constexpr uint8_t pic_power_on_mask = 0x00; // every request enabled
constexpr int pic_timer_vector = 8;

// Puts the controller on the bus (power-on mask, nothing requested or in service), answers
// the CPU's acknowledge cycle, and lets the CPU deliver a waiting request when the
// foreground enables interrupts.
void pic_init();
void pic_shutdown();
// The timer raises its request (only IRQ0 is wired); due_ns is when it was due on the
// dispatcher's timeline. The controller delivers it through the CPU when unmasked, not
// in service and the CPU takes interrupts; otherwise it waits, one level deep, as the
// chip's request register holds it. Returns when the routine has run or the request
// waits.
void pic_raise_irq(int irq, int64_t due_ns = 0);
// For the dispatcher: raises IRQ0 ahead of its deadline due_ns, to be taken at once by the
// calling thread (it waits only while the foreground holds interrupts off). Returns false,
// with nothing raised, when it could not be taken so: IRQ0 masked, a request waiting or in
// service; the caller raises it at its deadline instead. No other thread takes it.
bool pic_raise_irq0_ahead(int64_t due_ns);
// For the dispatcher: whether the mask holds IRQ0 off now.
bool pic_irq0_masked();

// ---- For tests ----

uint8_t pic_mask();
bool pic_irq0_requested();
bool pic_irq0_in_service();
// Ends of interrupt the controller has taken, and requests dropped because one was
// already waiting (the chip's request register holds one).
uint64_t pic_eoi_count();
uint64_t pic_requests_merged();

} // namespace platform
