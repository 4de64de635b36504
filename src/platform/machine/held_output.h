// Output held for its time. The dispatcher may take an interrupt ahead of its deadline;
// what the routine sends then waits until the deadline, so that it reaches the sink on
// time, or never when the foreground stops that interrupt first. One interrupt's output is
// held at a time. Times are on the dispatcher's timeline (dispatcher_clock_ns). Only the
// dispatcher, the wire (and their tests) call these.
#pragma once

#include <cstdint>

namespace platform {

// From now on this thread's writes are held, for an interrupt due at due_ns. Once that
// time has come, a write goes out at once, after any held before it.
void held_output_begin(int64_t due_ns);
// This thread's writes go out again. True when held bytes wait for held_output_release.
bool held_output_end();
// Sends the held bytes now, in order. False when there were none left to send (dropped).
bool held_output_release();
// Whether a byte of the last hold went to the sink, and when the first one did.
bool held_output_first_out(int64_t* when_ns);
// The foreground stopped the interrupt that is held (masked it, replaced its routine,
// stopped the timer) at now_ns: bytes due after that are dropped, as that interrupt would
// never have run; bytes already due go out now.
void held_output_cancel(int64_t now_ns);

// Sends the held bytes now, ahead of their deadline, once the routine that sends them has
// returned (waiting for it). For the foreground, with interrupts on (dispatcher_flush).
void held_output_flush();

// For the wire: every byte a device writes comes here first. True when it is held (sent
// later through wire_send_now), false to let it go on to the sink.
bool held_output_tap(uint8_t byte);
// For the wire: the sink closes; bytes held for a deadline to come go nowhere.
void held_output_sink_closing();

// For tests: nothing held, as at start.
void held_output_reset();

} // namespace platform
