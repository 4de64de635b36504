// The interrupt dispatcher: the time base behind counter 0 of the 8253. On the real clock
// a thread raises IRQ0 at the end of every counter-0 period against absolute deadlines,
// so no error builds up over a piece, and after a late wake-up it raises the missed
// interrupts one after another until it is on time again. Periods that end while the
// foreground holds interrupts off merge into the one waiting request, as on the machine.
// Every interrupt due within a short lead is taken at once, and its MIDI output goes to the
// sink as its routine returns, stamped with its deadline (see held_output.h): the sink
// places it by the stamp, so the thread sleeps long and wakes about once per lead while
// interrupts come often, and how promptly it wakes does not decide the timing heard. The
// thread runs under SCHED_FIFO where the host grants
// it (see scheduling.h). On the virtual clock nothing runs by itself: a test raises
// interrupts on demand, and a render runs them free, from deadline to deadline without
// waiting (dispatcher_run_free).
#pragma once

#include <cstdint>

namespace platform {

// Started by pit_init and stopped by pit_shutdown. The thread runs only when the clock is
// real at the start (choose the clock first). Call dispatcher_stop with interrupts on,
// outside an interrupt routine: otherwise it ends the program with a message.
void dispatcher_start();
void dispatcher_stop();

// Now on the dispatcher's timeline in nanoseconds: CLOCK_MONOTONIC on the real clock, the
// dispatcher's own count on the virtual clock. Inside an interrupt routine: the time the
// interrupt was due, as if the CPU took no time, so timer writes there keep the schedule.
int64_t dispatcher_now_ns();
// Now on the dispatcher's timeline, also inside an interrupt routine.
int64_t dispatcher_clock_ns();

// For the timer: counter 0 started or stopped counting.
void dispatcher_timer_changed();
// For the timer and the interrupt controller: the foreground stopped the interrupt to come
// (counter 0 stopped, IRQ0 masked, vector 8's routine replaced). One taken ahead of its
// deadline would not have run: what it sent and is held for later is dropped.
void dispatcher_interrupt_withdrawn();
// For the interrupt controller: the CPU takes a request that was due at due_ns.
void dispatcher_interrupt_taken(int64_t due_ns);

// How far ahead of its deadline the thread takes an interrupt whose period ends soon,
// sending what the routine sends stamped with the deadline (see held_output.h). The
// foreground sees such an interrupt's other effects (a tempo event's new count) up to
// this much early. 0: every interrupt is taken at its deadline. Well over the margin:
// the thread wakes once per lead less the margin while interrupts come often.
constexpr int64_t dispatcher_default_lead_ns = 4'000'000;
// The thread's sleep to a deadline beyond the lead ends this long before it, so that a
// wake-up up to this late still takes that interrupt ahead.
constexpr int64_t dispatcher_wake_margin_ns = 1'000'000;
// A wake-up later than this restarts the schedule from the wake-up instead of raising
// every missed interrupt, as after the process was stopped.
constexpr int64_t dispatcher_catch_up_limit_ns = 1'000'000'000;

// Virtual clock, free running: delay() moves the dispatcher's time on too, raising the
// interrupts due meanwhile, as the real clock's thread would, so that the whole machine
// keeps one timeline (choose before the machine starts; off again for tests that raise
// interrupts on demand).
void dispatcher_set_free_running(bool on);
// Virtual clock, free running: raises IRQ0 at the end of every counter-0 period, moving
// the clock from one deadline to the next without waiting, as the real clock's thread
// would raise them, until done(context) is true (asked before each interrupt),
// max_interrupts have been raised, or counter 0 stops counting. Runs in the calling
// thread; returns how many were raised.
int64_t dispatcher_run_free(bool (*done)(void* context), void* context, int64_t max_interrupts);

// Virtual clock: the next n periods of counter 0 end at once, without raising IRQ0, for
// stretches in which the interrupt routine would do nothing but count (the caller knows
// that, and moves the routine's own counts on by n). The clock moves to the end of the
// last; counter 0 stands as after those n interrupts had run with no write to the timer.
// Costs the same for any n. Returns how many periods ended (0 while counter 0 does not
// count, or on the real clock).
int64_t dispatcher_skip_periods(int64_t n);
// The same where the routine writes the count of a period to come in every interrupt
// (without a control word): the n periods last clocks input clocks from the end of the
// current one to the end of the last, and then counter 0 runs a period of running clocks
// with waiting waiting for its reload (0: none).
int64_t dispatcher_skip_periods_written(int64_t n, uint64_t clocks, uint32_t running,
                                        uint32_t waiting);

// True when the thread runs under SCHED_FIFO (the host permits it); else a normal thread.
// Known as soon as dispatcher_start returns.
bool dispatcher_realtime();

// How far ahead of their deadlines the thread takes interrupts, in ns.
int64_t dispatcher_lead();
// Returns once what the interrupts taken ahead of their deadlines sent is with the sink
// (their routines have returned) and their deadlines have passed (the lead at most), so
// that the bytes the foreground sends next are stamped after them: for the foreground that
// has just stopped the routine from sending (a pause, a seek, a mute). Call with
// interrupts on; no wait on the virtual clock.
void dispatcher_flush();

// ---- For tests and the playback benchmark ----

bool dispatcher_thread_running();
// Gives the calling thread the scheduling the dispatcher thread has (for measurements made
// beside it): the same choice of SCHED_FIFO, the same timer slack. True when SCHED_FIFO
// was granted.
bool dispatcher_make_thread_realtime();

// Virtual clock: raises n IRQ0s in the calling thread, each at the end of counter 0's next
// period, after moving the clock on to that time; each is delivered and acknowledged
// before the next unless the controller or the CPU holds it (masked, in service, or the
// caller holds interrupts off). Returns how many the CPU took.
int dispatcher_run_interrupts(int n);

// Called with each interrupt's lateness (taken minus due, in ns) as the CPU takes it,
// inside the interrupt; negative for one taken ahead of its deadline. Null: none.
using LatenessHook = void (*)(int64_t late_ns);
void dispatcher_set_lateness_hook(LatenessHook hook);
// Called on the thread, for each interrupt whose routine sent MIDI bytes, with how late
// they were handed to the sink (in ns after the deadline; negative when ahead). Null: none.
using OutputHook = void (*)(int64_t late_ns);
void dispatcher_set_output_hook(OutputHook hook);

void dispatcher_set_lead_ns(int64_t ns);
// CPU time the dispatcher thread has used (0 when none runs).
int64_t dispatcher_thread_cpu_ns();
// Wake-ups so late (over dispatcher_catch_up_limit_ns) that the schedule restarted from the
// wake-up instead of raising every missed interrupt, as after the process was stopped.
// Counted from the last dispatcher_start, as is the count below.
uint64_t dispatcher_restarts();
// Periods that ended while the foreground was inside a delay() with interrupts off, after
// that hold had raised one request: they merged into it, as the chip's request register
// holds one. Periods ending while a hold was only stretched by the host are all raised.
uint64_t dispatcher_merged_while_held_off();

} // namespace platform
