// The dispatcher thread's scheduling: SCHED_FIFO where the host grants real-time priority to
// this process (RLIMIT_RTPRIO above 0, as the usual audio-group setup gives, or the
// privilege to raise priority anyway), else the normal scheduler.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace platform {

struct Scheduling {
    bool fifo = false;
    int priority = 0; // SCHED_FIFO's priority when fifo
};

// Above ordinary threads, well below the kernel's own real-time threads.
constexpr int dispatcher_fifo_priority = 20;

// What to ask for, from RLIMIT_RTPRIO's soft limit (RLIM_INFINITY as UINT64_MAX) and
// whether the process may set any priority (CAP_SYS_NICE): the wanted priority, or the
// limit when that is lower, or the normal scheduler when the limit is 0 and nothing else
// allows it.
Scheduling choose_scheduling(uint64_t rtprio_limit, bool may_raise_priority,
                             int wanted = dispatcher_fifo_priority);
// The choice for this process, from its limit and its capabilities.
Scheduling scheduling_for_this_process();
// Gives the thread the choice. True when SCHED_FIFO is in effect; false (normal
// scheduling) when it was not chosen or the host refused it.
bool apply_scheduling(pthread_t thread, const Scheduling& choice);
// Whether a thread started now would get SCHED_FIFO: tried on a thread of its own, which
// ends at once.
bool scheduling_probe_fifo();
// "SCHED_FIFO" or "normal scheduling".
const char* scheduling_name(bool fifo);

} // namespace platform
