// 8253 interval timer at 2.5 MHz: counter 0 raises IRQ0 (ports 0x71, 0x77), counter 2
// clocks the serial port (port 0x75). Control word port 0x77 serves both.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint16_t pit_counter0_port = 0x71;
constexpr uint16_t pit_counter1_port = 0x73;
constexpr uint16_t pit_counter2_port = 0x75;
constexpr uint16_t pit_control_port = 0x77;
constexpr uint32_t pit_clock_hz = 2'500'000;
constexpr int64_t pit_clock_ns = 400; // one input clock period

// The rate the system runs counter 0 at from power-on: mode 2, a count of 25,000 (10 ms).
// A program that reprograms counter 0 gives this rate back before it ends.
constexpr uint16_t pit_system_count0 = 25'000;

// Puts the timer on the bus in its power-on state (counter 0 at the system's rate, counter
// 2 unprogrammed) and starts the interrupt dispatcher that counter 0 drives.
void pit_init();
void pit_shutdown();
// For the serial port: counter 2's divisor and mode as last programmed (0 before).
uint32_t pit_counter2_divisor();
int pit_counter2_mode();

// For the interrupt dispatcher, on its timeline (dispatcher_now_ns). Counter 0 in mode 2 or
// 3 counts its periods back to back. A control word resets it: the whole count written
// after one starts a new period at once, cutting the period that ran (never before the end
// of a period the dispatcher has already ended). A count written without a control word is
// taken at the next reload, when the current period ends, whose end then does not move.
// The end of the current period; false while counter 0 does not count.
bool pit_counter0_next_end(int64_t* end_ns);
// The period ending at end_ns is over: the next one starts there, with a waiting count
// taken. False (and nothing changed) when counter 0 no longer has a period ending there.
bool pit_counter0_period_end(int64_t end_ns);
// Whether a control word for counter 0 came after the last pit_counter0_period_end and
// before end_ns: a period ended ahead of its time (end_ns) was cut by it, on the chip,
// before it ended.
bool pit_counter0_cut_before(int64_t end_ns);
// The next n periods are over at once, as after n calls of pit_counter0_period_end with
// nothing written to the timer meanwhile: a waiting count is taken at the first end, the
// others are periods of the count then running. Costs the same for any n. Returns how
// many ended (0 while counter 0 does not count) and the end of the last in *end_ns.
int64_t pit_counter0_skip_periods(int64_t n, int64_t* end_ns);
// The next n periods are over at once, as after n interrupts whose routine each wrote the
// count of a period to come without a control word: they last clocks input clocks from
// the end of the current period to the end of the last; afterwards a period of running
// clocks runs and waiting waits for its reload (0: none). Returns as above.
int64_t pit_counter0_skip_written(int64_t n, uint64_t clocks, uint32_t running, uint32_t waiting,
                                  int64_t* end_ns);
// Starts the current period afresh at now_ns (after a wake-up too late to catch up).
void pit_counter0_restart(int64_t now_ns);

// For the wire (how long a held byte may wait for room) and tests: counter 0's period in
// input clocks (a loaded 0 counts 65,536); 0 before it is programmed.
uint32_t pit_counter0_period();

// ---- For tests ----

// The count written to counter 0 that waits for the next reload (0: none waits).
uint32_t pit_counter0_reload();
int pit_counter0_mode();

} // namespace platform
