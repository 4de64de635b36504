// The clocks and the sleep the benchmarks measure with, as the dispatcher uses them: the
// monotonic clock, the calling thread's CPU clock, and a sleep to an absolute time.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace bench {

inline int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline int64_t monotonic_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

inline int64_t thread_cpu_ns() {
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

inline void sleep_until(int64_t when_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(when_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace bench
