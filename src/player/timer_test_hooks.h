// For tests only: a foreground held up inside play, as a host that preempts it there.
#pragma once

// Called by play right after counter 0 starts the song's periods, interrupts still off
// (null: nothing).
void timer_set_counter_started_hook(void (*hook)());
