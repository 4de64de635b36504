// The CPU's side of the machine: interrupt flag, I/O ports, interrupt vectors, the
// millisecond wait, and the clock they all run on (real, or a virtual test clock).
#pragma once

#include <cstdint>

namespace platform {

// Interrupt flag. The foreground holds interrupts off between disable() and enable();
// an interrupt raised meanwhile waits and is taken at enable().
void disable();
void enable();
bool interrupts_enabled();

// Port access through the I/O bus (see io.h for the devices' side).
uint8_t inp(uint16_t port);
void outp(uint16_t port, uint8_t value);

// Interrupt vector table (DOS services 25h and 35h).
using InterruptRoutine = void (*)();
InterruptRoutine dos_getvect(int vector_number);
void dos_setvect(int vector_number, InterruptRoutine routine);

// Waits ms milliseconds; works with interrupts disabled. Under the virtual clock it
// only advances the clock.
void delay(unsigned ms);

// Microseconds since the clock started.
uint64_t clock_now_us();
// The same count at a time on the dispatcher's timeline (dispatcher_clock_ns): on the
// real clock CLOCK_MONOTONIC in ns, on the virtual clock the virtual time in ns. 0 for a
// time before the clock started.
uint64_t clock_us_at_ns(int64_t when_ns);
// The virtual clock of tests (clock_use_virtual below): time moves only through delay()
// and clock_advance_us().
bool clock_is_virtual();
void clock_advance_us(uint64_t us);
// What delay() does on the virtual clock instead of advancing it by us (the dispatcher's
// free-running mode, which raises the interrupts due meanwhile). Null: advance the clock.
void clock_set_virtual_wait(void (*wait)(uint64_t us));

} // namespace platform

namespace platform {

// The CPU's interrupt acknowledge cycle, on the controller's side: called under the lock
// that holds the foreground's interrupts off, it puts the request it picks in service and
// returns its vector, or -1 when none may go now (taken meanwhile, or masked).
using AcknowledgeHook = int (*)();
void cpu_set_acknowledge_hook(AcknowledgeHook hook);
// For the interrupt controller, whose request line is up: the CPU takes the interrupt,
// asks the acknowledge hook for the vector and runs its routine, with the foreground's
// interrupts held off while it runs. Returns false, asking nothing, when called from the
// foreground while its interrupts are disabled (the controller keeps the request pending
// and delivers it from the enable hook) or from inside a routine.
bool cpu_take_interrupt();
// Runs fn under the same lock as an interrupt routine, from a thread other than the
// foreground: it waits while the foreground holds interrupts off (cpu_waited tells).
void cpu_run_as_interrupt(void (*fn)());
// Called when a vector is set from outside an interrupt routine (a program hooks or gives
// back a vector). Null: none.
void cpu_set_vector_hook(void (*hook)(int vector_number));
// Whether a cpu_take_interrupt of this thread had to wait for the foreground to enable
// interrupts since the last cpu_clear_waited().
bool cpu_waited();
void cpu_clear_waited();
// Whether the foreground was inside a delay() it made with interrupts off at when_ns (on
// the real clock's timeline, CLOCK_MONOTONIC in ns), and then in which of its holds (each
// disable() that holds interrupts off begins a new one). A delay still running covers
// every time from its start on.
bool cpu_held_delay_at(int64_t when_ns, uint64_t* hold_number);
// Forgets the delays that ended before when_ns: no time asked about later lies there.
void cpu_forget_held_delays_before(int64_t when_ns);
// Called by enable() after the interrupt flag is set again.
void cpu_set_enable_hook(void (*hook)());
bool cpu_in_interrupt();

// The routine on vector_number when the machine powers on (the system's own, before any
// program hooks the vector): set now, and again by every cpu_reset.
void cpu_set_boot_vector(int vector_number, InterruptRoutine routine);

// Chooses the virtual clock (true) or the real one, from 0 us.
void clock_use_virtual(bool on);

// ---- For tests ----

// Back to power-on state: interrupt flag set, vector table as at boot, delay()
// on the virtual clock only advancing it.
void cpu_reset();

} // namespace platform
