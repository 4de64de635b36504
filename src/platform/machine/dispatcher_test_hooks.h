// For tests only: a host that does not schedule the dispatcher thread in time.
#pragma once

namespace platform {

// After its next interrupt the thread sleeps ms longer.
void dispatcher_stall_once(int ms);

} // namespace platform
