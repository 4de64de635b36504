// For tests only: a host that does not schedule the dispatcher thread in time.
#pragma once

namespace platform {

// After its next interrupt the thread sleeps ms longer.
void dispatcher_stall_once(int ms);
// The thread stopped (call with interrupts on), not free running, no hook, the lead as
// shipped, the counts and the virtual time at 0.
void dispatcher_reset();

} // namespace platform
