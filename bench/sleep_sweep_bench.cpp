// How promptly this host wakes a sleeping thread, the facts an earlier wait of the
// dispatcher was built on (the host's state, beside other benchmarks' figures). Under the
// dispatcher's scheduling (SCHED_FIFO where permitted, timer slack 1 ns):
//   bench_sleep_sweep [SECONDS]
// 1. a loop of equal absolute sleeps for each length, SECONDS each (1 unless given): how
//    late the wake-ups come, and the thread's CPU time per wake-up;
// 2. the ramp: after K sleeps of 3 ms in a row, eight sleeps of 150 us, 1,500 times; how
//    late each of the eight wakes, by its place after the long ones;
// 3. a hot processor: the same wait as the dispatcher's (a 3 ms sleep, then 150 us steps
//    through 800 us), with a loop waking every 130 us beside it, first on another
//    processor, then on the same one: how late the last step wakes.
// Lateness in microseconds, as p50 / p99 / p99.9.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/scheduling.h"

namespace {

using bench::clock_ns;
using bench::monotonic_ns;
using bench::sleep_until;

double at(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]) / 1e3;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The last step's lateness of n waits like the dispatcher's, on processor cpu, while a loop
// wakes every 130 us on processor loop_cpu.
std::vector<int64_t> wait_beside_loop(int cpu, int loop_cpu, int n) {
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        pin_to(loop_cpu);
        platform::dispatcher_make_thread_realtime();
        int64_t due = monotonic_ns();
        while (!stop) {
            due += 130'000;
            sleep_until(due);
        }
    });
    pin_to(cpu);
    std::vector<int64_t> late;
    for (int i = 0; i < n; ++i) {
        const int64_t deadline = monotonic_ns() + 3'800'000;
        sleep_until(deadline - 800'000);
        int64_t woke = 0;
        for (int64_t due = monotonic_ns() + 150'000; due < deadline; due = woke + 150'000) {
            sleep_until(due);
            woke = monotonic_ns();
            if (due + 150'000 >= deadline) late.push_back(woke - due);
        }
    }
    stop = true;
    loop.join();
    return late;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const bool fifo = platform::dispatcher_make_thread_realtime();
    std::printf("scheduling: %s\n", platform::scheduling_name(fifo));

    std::printf("equal sleeps, %.1f s each\n", seconds);
    for (int64_t length_us : {50, 100, 130, 150, 180, 200, 220, 250, 300, 500, 1000, 2000, 4000}) {
        std::vector<int64_t> late;
        const int64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        const int64_t start = monotonic_ns();
        int64_t due = start;
        while (monotonic_ns() - start < static_cast<int64_t>(seconds * 1e9)) {
            due += length_us * 1000;
            sleep_until(due);
            const int64_t woke = monotonic_ns();
            late.push_back(woke - due);
            if (woke - due > length_us * 1000) due = woke; // overslept a whole period
        }
        const double cpu_us = static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / 1e3;
        std::printf("  %5lld us  late p50 %6.1f  p99 %7.1f  p99.9 %7.1f   cpu %5.1f us a wake-up\n",
                    static_cast<long long>(length_us), at(late, 0.5), at(late, 0.99),
                    at(late, 0.999), cpu_us / static_cast<double>(late.size()));
    }

    std::printf("the ramp: 150 us sleeps after K sleeps of 3 ms (p50 / p99 of the 1st to 8th)\n");
    constexpr int steps = 8;
    for (int k : {1, 5}) {
        std::vector<std::vector<int64_t>> late(steps);
        for (int rep = 0; rep < 1'500; ++rep) {
            int64_t due = monotonic_ns();
            for (int i = 0; i < k; ++i) {
                due += 3'000'000;
                sleep_until(due);
            }
            due = monotonic_ns();
            for (int i = 0; i < steps; ++i) {
                due += 150'000;
                sleep_until(due);
                const int64_t woke = monotonic_ns();
                late[static_cast<size_t>(i)].push_back(woke - due);
                due = woke;
            }
        }
        std::printf("  K=%d:", k);
        for (const auto& v : late)
            std::printf("  %.0f/%.0f", at(v, 0.5), at(v, 0.99));
        std::printf("\n");
    }

    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus >= 2) {
        std::printf("a hot processor: the last step of a wait, with a 130 us loop beside it\n");
        for (int round = 0; round < 2; ++round) {
            const std::vector<int64_t> apart = wait_beside_loop(0, 1, 1'000);
            const std::vector<int64_t> shared = wait_beside_loop(0, 0, 1'000);
            std::printf("  loop on another processor: p50 %.1f p99 %.1f   on the same: p50 %.1f "
                        "p99 %.1f\n",
                        at(apart, 0.5), at(apart, 0.99), at(shared, 0.5), at(shared, 0.99));
        }
    }
    return 0;
}
