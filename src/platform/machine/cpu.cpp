#include "platform/machine/cpu.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using VectorTable = std::array<std::atomic<InterruptRoutine>, 256>;

// The CPU: one lock stands for "interrupts are held off". The foreground takes it in
// disable() and gives it back in enable(); an interrupt takes it for its routine's run.
struct Cpu {
    std::mutex lock;
    std::atomic<void (*)()> enable_hook{nullptr};
    std::atomic<void (*)(int)> vector_hook{nullptr};
    std::atomic<AcknowledgeHook> acknowledge_hook{nullptr};
    VectorTable vectors{};
    VectorTable boot{}; // the table as the system leaves it at boot
};
Cpu cpu;
thread_local bool fg_disabled = false;  // this thread holds interrupts off
thread_local bool in_interrupt = false; // this thread runs an interrupt routine
thread_local bool waited = false;       // this thread waited for the foreground's enable()
thread_local uint64_t fg_hold = 0;      // the number of this thread's hold of interrupts off

// The waits the foreground made with delay() while it held interrupts off, on the real
// clock: time the program itself spent with interrupts off, as it did on the old machine.
// The rest of a hold is the host's doing (a preempted foreground), which took microseconds
// there. Bounded: the oldest go when nobody forgets them.
struct HeldDelay {
    uint64_t hold;
    int64_t begin_ns;
    int64_t end_ns; // INT64_MAX while it lasts
};
constexpr size_t held_delays_kept = 256;
std::mutex held_delays_lock;
std::vector<HeldDelay> held_delays;
std::atomic<uint64_t> holds_begun{0};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void held_delay_begin(int64_t begin_ns) {
    std::lock_guard<std::mutex> hold(held_delays_lock);
    if (held_delays.size() >= held_delays_kept) held_delays.erase(held_delays.begin());
    held_delays.push_back({fg_hold, begin_ns, INT64_MAX});
}

void held_delay_end(int64_t end_ns) {
    std::lock_guard<std::mutex> hold(held_delays_lock);
    if (!held_delays.empty() && held_delays.back().hold == fg_hold)
        held_delays.back().end_ns = end_ns;
}

// Runs as an interrupt routine: the controller names the vector, its routine runs.
void acknowledge_and_run() {
    AcknowledgeHook hook = cpu.acknowledge_hook.load();
    const int vector_number = hook != nullptr ? hook() : -1;
    if (vector_number < 0) return; // the request went meanwhile: nothing to run
    if (InterruptRoutine routine = cpu.vectors[static_cast<uint8_t>(vector_number)].load())
        routine();
}

// The clock: real from the program's start, or the virtual one of tests.
struct Clock {
    std::atomic<bool> is_virtual{false};
    std::atomic<uint64_t> virtual_us{0};
    std::atomic<void (*)(uint64_t)> virtual_wait{nullptr}; // what delay() does instead
    const std::chrono::steady_clock::time_point real_start = std::chrono::steady_clock::now();
};
Clock clock_state;

} // namespace

void disable() {
    if (in_interrupt || fg_disabled) return;
    cpu.lock.lock();
    fg_disabled = true;
    fg_hold = ++holds_begun;
}

void enable() {
    if (in_interrupt || !fg_disabled) return;
    fg_disabled = false;
    cpu.lock.unlock();
    if (auto hook = cpu.enable_hook.load()) hook();
}

bool interrupts_enabled() {
    return !in_interrupt && !fg_disabled;
}

bool cpu_in_interrupt() {
    return in_interrupt;
}

bool cpu_take_interrupt() {
    if (fg_disabled || in_interrupt) return false;
    cpu_run_as_interrupt(acknowledge_and_run);
    return true;
}

void cpu_set_acknowledge_hook(AcknowledgeHook hook) {
    cpu.acknowledge_hook = hook;
}

void cpu_run_as_interrupt(void (*fn)()) {
    std::unique_lock<std::mutex> hold(cpu.lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        waited = true;
        hold.lock();
    }
    in_interrupt = true;
    if (fn) fn();
    in_interrupt = false;
}

void cpu_set_vector_hook(void (*hook)(int)) {
    cpu.vector_hook = hook;
}

bool cpu_waited() {
    return waited;
}

void cpu_clear_waited() {
    waited = false;
}

void cpu_set_enable_hook(void (*hook)()) {
    cpu.enable_hook = hook;
}

InterruptRoutine dos_getvect(int vector_number) {
    return cpu.vectors[static_cast<uint8_t>(vector_number)].load();
}

void dos_setvect(int vector_number, InterruptRoutine routine) {
    cpu.vectors[static_cast<uint8_t>(vector_number)] = routine;
    if (in_interrupt) return;
    if (auto hook = cpu.vector_hook.load()) hook(vector_number);
}

void cpu_reset() {
    if (fg_disabled) {
        fg_disabled = false;
        cpu.lock.unlock();
    }
    for (size_t i = 0; i < cpu.vectors.size(); ++i)
        cpu.vectors[i] = cpu.boot[i].load();
    clock_state.virtual_wait = nullptr;
    std::lock_guard<std::mutex> hold(held_delays_lock);
    held_delays.clear();
}

void cpu_set_boot_vector(int vector_number, InterruptRoutine routine) {
    cpu.boot[static_cast<uint8_t>(vector_number)] = routine;
    cpu.vectors[static_cast<uint8_t>(vector_number)] = routine;
}

void delay(unsigned ms) {
    if (clock_state.is_virtual) {
        if (auto wait = clock_state.virtual_wait.load())
            wait(uint64_t{ms} * 1000);
        else
            clock_advance_us(uint64_t{ms} * 1000);
        return;
    }
    if (!fg_disabled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    held_delay_begin(steady_ns());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    held_delay_end(steady_ns());
}

bool cpu_held_delay_at(int64_t when_ns, uint64_t* hold_number) {
    std::lock_guard<std::mutex> hold(held_delays_lock);
    for (const HeldDelay& d : held_delays) {
        if (d.begin_ns <= when_ns && when_ns <= d.end_ns) {
            *hold_number = d.hold;
            return true;
        }
    }
    return false;
}

void cpu_forget_held_delays_before(int64_t when_ns) {
    std::lock_guard<std::mutex> hold(held_delays_lock);
    std::erase_if(held_delays, [&](const HeldDelay& d) { return d.end_ns < when_ns; });
}

uint64_t clock_now_us() {
    if (clock_state.is_virtual) return clock_state.virtual_us.load();
    auto d = std::chrono::steady_clock::now() - clock_state.real_start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

uint64_t clock_us_at_ns(int64_t when_ns) {
    if (clock_state.is_virtual) return when_ns > 0 ? static_cast<uint64_t>(when_ns / 1000) : 0;
    // steady_clock is CLOCK_MONOTONIC, the dispatcher's timeline.
    const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 clock_state.real_start.time_since_epoch())
                                 .count();
    return when_ns > start_ns ? static_cast<uint64_t>((when_ns - start_ns) / 1000) : 0;
}

void clock_use_virtual(bool on) {
    clock_state.is_virtual = on;
    clock_state.virtual_us = 0;
}

bool clock_is_virtual() {
    return clock_state.is_virtual;
}

void clock_advance_us(uint64_t us) {
    clock_state.virtual_us += us;
}

void clock_set_virtual_wait(void (*wait)(uint64_t us)) {
    clock_state.virtual_wait = wait;
}

} // namespace platform
