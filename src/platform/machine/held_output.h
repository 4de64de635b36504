// Output of an interrupt, handed to the sink stamped with the interrupt's deadline. The
// dispatcher may take an interrupt ahead of its deadline; what the routine sends is
// collected while it runs and goes to the sink as soon as it returns, stamped with the
// deadline, so that the sink places it at that time (or drops it when the foreground
// withdraws that interrupt first). Times are on the dispatcher's timeline
// (dispatcher_clock_ns). Only the dispatcher, the wire (and their tests) call these.
#pragma once

#include <cstdint>

namespace platform {

// From now on this thread's writes are collected, for an interrupt due at due_ns.
void held_output_begin(int64_t due_ns);
// This thread's writes go out again. True when collected bytes wait for held_output_send.
bool held_output_end();
// Hands the collected bytes to the sink now, in order, stamped with the deadline. False
// when there were none (none sent, or dropped).
bool held_output_send();
// Whether a byte of the last interrupt went to the sink, and when the first one did.
bool held_output_first_out(int64_t* when_ns);
// The foreground stopped the interrupt to come (masked it, replaced its routine, stopped
// the timer) at now_ns: what a routine still running sends is dropped when its deadline is
// after that, and the sink drops what it holds stamped after that time, as those
// interrupts would never have run.
void held_output_cancel(int64_t now_ns);

// Waits until the routine running on the dispatcher's thread, if any, has returned and
// what it sent is handed to the sink, and on the real clock until the latest deadline sent
// has passed (the lead at most), so that what the caller writes next is stamped after it.
// For the foreground, with interrupts on (dispatcher_flush).
void held_output_flush();

// For the wire: every byte a device writes comes here first. True when it is collected
// (sent later through wire_send_stamped), false to let it go on to the sink.
bool held_output_tap(uint8_t byte);
// For the wire: the sink closes; what it holds for a time to come goes nowhere.
void held_output_sink_closing();

// For tests: nothing collected, as at start.
void held_output_reset();

} // namespace platform
