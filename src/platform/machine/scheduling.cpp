/*
 * Finds out what real-time priority the kernel grants this process, settles on a FIFO priority or
 * none, and applies it to a thread. The decision depends on its arguments alone; the system calls
 * stay in the functions around it.
 */
#include "platform/machine/scheduling.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {

Scheduling choose_scheduling(uint64_t rtprio_limit, bool may_raise_priority, int wanted) {
    if (may_raise_priority) return {true, wanted};
    if (rtprio_limit == 0) return {false, 0};
    // A limit of 5 with 20 wanted gives 5. The minimum is taken in 64 bits, so an unlimited
    // UINT64_MAX is not narrowed before it is compared.
    return {true,
            static_cast<int>(std::min<uint64_t>(rtprio_limit, static_cast<uint64_t>(wanted)))};
}

namespace {

// CAP_SYS_NICE in the effective set, as /proc tells it (false when it cannot be read).
bool has_cap_sys_nice() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long caps = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "CapEff:", 7) == 0) {
            found = std::sscanf(line + 7, "%llx", &caps) == 1;
            break;
        }
    }
    std::fclose(f);
    constexpr int cap_sys_nice = 23;
    return found && ((caps >> cap_sys_nice) & 1) != 0;
}

} // namespace

Scheduling scheduling_for_this_process() {
    rlimit limit{};
    uint64_t rtprio = 0;
    // When the call fails rtprio stays 0, so only the capability can still lead to FIFO.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0)
        rtprio =
            limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
    return choose_scheduling(rtprio, has_cap_sys_nice());
}

bool apply_scheduling(pthread_t thread, const Scheduling& choice) {
    if (!choice.fifo) return false;
    sched_param param{};
    param.sched_priority = choice.priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}

bool scheduling_probe_fifo() {
    bool fifo = false;
    // The change lands on a throwaway thread, leaving the caller's scheduling as it was; the join
    // makes fifo readable.
    std::thread probe(
        [&] { fifo = apply_scheduling(pthread_self(), scheduling_for_this_process()); });
    probe.join();
    return fifo;
}

const char* scheduling_name(bool fifo) {
    return fifo ? "SCHED_FIFO" : "normal scheduling";
}

} // namespace platform
