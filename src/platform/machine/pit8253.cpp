#include "platform/machine/pit8253.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/machine/dispatcher.h"
#include "platform/machine/io.h"

namespace platform {
namespace {

// Read/load field of a control word: which bytes of the count the counter takes.
enum class Load : uint8_t { latch = 0, low = 1, high = 2, low_high = 3 };

struct Counter {
    int mode = 0;
    Load load = Load::low_high;
    bool high_next = false; // low_high: the low byte has come, the high byte is next
    uint8_t low = 0;
    uint32_t count = 0; // the last whole count, 0 written meaning 65,536; 0 before any
};

struct PitState {
    Counter counter[3];
    // Counter 0's output: periods back to back while it counts in mode 2 or 3.
    bool counting = false;
    uint32_t period = 0;         // input clocks of the current period
    uint32_t reload = 0;         // count taken at the next reload; 0: none waits
    bool restart = false;        // a control word came: the next whole count starts at once
    int64_t reload_after_ns = 0; // when it was written: periods ending by then keep the old count
    int64_t period_start_ns = 0; // on the dispatcher's timeline
    // The first control word for counter 0 since the last period end (INT64_MAX: none).
    int64_t control_since_end_ns = INT64_MAX;
};

std::mutex pit_lock;
PitState state;
// Never destroyed: a handle released at exit after the bus itself is gone would touch it.
IoHandle* const handles = new IoHandle[4];

bool periodic(int mode) {
    return mode == 2 || mode == 3;
}

int64_t period_ns(uint32_t clocks) {
    return static_cast<int64_t>(clocks) * pit_clock_ns;
}

// Called with pit_lock held. Returns true when counter 0 started counting.
bool counter0_count_written(uint32_t count) {
    if (!periodic(state.counter[0].mode)) return false;
    if (state.counting && state.restart) {
        // The control word reset the counter: the count is loaded on the next clock and a
        // new period starts now, cutting the one that ran. Never before the end of a period
        // the dispatcher has already ended (an interrupt taken ahead of its deadline).
        state.restart = false;
        state.period = count;
        state.reload = 0;
        state.period_start_ns = std::max(dispatcher_now_ns(), state.period_start_ns);
        return true;
    }
    if (state.counting) {
        // Mode 2 and 3 take a new count at the end of the period that is running when it is
        // written. Periods that ended before the write, and that the dispatcher still owes
        // because it was held off, ran at the old count.
        state.reload = count;
        state.reload_after_ns = dispatcher_now_ns();
        return false;
    }
    state.counting = true;
    state.restart = false;
    state.period = count;
    state.reload = 0;
    state.period_start_ns = dispatcher_now_ns();
    return true;
}

// Called with pit_lock held. Returns true when counter 0 started counting.
bool write_count(int which, uint8_t value) {
    Counter& c = state.counter[which];
    uint32_t count = 0;
    switch (c.load) {
    case Load::latch: // a latched counter takes no count until a new control word
        return false;
    case Load::low:
        count = value;
        break;
    case Load::high:
        count = uint32_t{value} << 8;
        break;
    case Load::low_high:
        if (!c.high_next) {
            c.low = value;
            c.high_next = true;
            return false;
        }
        c.high_next = false;
        count = uint32_t{value} << 8 | c.low;
        break;
    }
    if (count == 0) count = 65'536; // the counter wraps through 0: its longest period
    c.count = count;
    return which == 0 && counter0_count_written(count);
}

// Called with pit_lock held. Returns true when counter 0 stopped counting.
bool write_control(uint8_t value) {
    const int which = value >> 6;
    if (which == 3) return false; // the 8253 has no read-back command
    Counter& c = state.counter[which];
    const Load load = static_cast<Load>((value >> 4) & 3);
    if (load == Load::latch) return false; // a latch command leaves mode and count alone
    c.load = load;
    c.high_next = false;
    c.mode = (value >> 1) & 7;
    if (c.mode > 5) c.mode -= 4; // modes 6 and 7 are modes 2 and 3
    if (which == 0) {
        state.restart = true;
        if (state.control_since_end_ns == INT64_MAX)
            state.control_since_end_ns = dispatcher_now_ns();
    }
    if (which == 0 && state.counting && !periodic(c.mode)) {
        // Only the periodic modes are wired to the interrupt here; the others stop it.
        state.counting = false;
        state.reload = 0;
        return true;
    }
    return false;
}

void on_write(uint16_t port, uint8_t value) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(pit_lock);
        if (port == pit_control_port)
            changed = write_control(value);
        else
            changed = write_count((port - pit_counter0_port) / 2, value);
    }
    if (changed) {
        // Counter 0 stopped: an interrupt taken ahead of its deadline would not come.
        if (port == pit_control_port) dispatcher_interrupt_withdrawn();
        dispatcher_timer_changed();
    }
}

} // namespace

void pit_init() {
    pit_shutdown();
    dispatcher_start();
    {
        // Counter 0 as the system sets it up at power-on: mode 2, low then high byte.
        std::lock_guard<std::mutex> hold(pit_lock);
        state = PitState{};
        state.counter[0].mode = 2;
        state.counter[0].count = pit_system_count0;
        state.counting = true;
        state.period = pit_system_count0;
        state.period_start_ns = dispatcher_now_ns();
    }
    dispatcher_timer_changed();
    handles[0] = io_register_write(pit_counter0_port, on_write);
    handles[1] = io_register_write(pit_counter1_port, on_write);
    handles[2] = io_register_write(pit_counter2_port, on_write);
    handles[3] = io_register_write(pit_control_port, on_write);
}

void pit_shutdown() {
    for (int i = 0; i < 4; ++i)
        handles[i].release();
    dispatcher_stop();
    std::lock_guard<std::mutex> hold(pit_lock);
    state = PitState{};
}

uint32_t pit_counter0_period() {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.counting ? state.period : 0;
}

uint32_t pit_counter0_reload() {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.reload;
}

int pit_counter0_mode() {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.counter[0].mode;
}

uint32_t pit_counter2_divisor() {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.counter[2].count;
}

int pit_counter2_mode() {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.counter[2].mode;
}

bool pit_counter0_next_end(int64_t* end_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    if (!state.counting) return false;
    *end_ns = state.period_start_ns + period_ns(state.period);
    return true;
}

bool pit_counter0_period_end(int64_t end_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    if (!state.counting || state.period_start_ns + period_ns(state.period) != end_ns) return false;
    state.period_start_ns = end_ns;
    state.control_since_end_ns = INT64_MAX;
    if (state.reload != 0 && end_ns > state.reload_after_ns) {
        state.period = state.reload;
        state.reload = 0;
    }
    return true;
}

int64_t pit_counter0_skip_periods(int64_t n, int64_t* end_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    if (!state.counting || n <= 0) return 0;
    int64_t done = 0;
    // One period at a time while a count waits for its reload, as the ends come.
    while (done < n && state.reload != 0) {
        const int64_t end = state.period_start_ns + period_ns(state.period);
        state.period_start_ns = end;
        if (end > state.reload_after_ns) {
            state.period = state.reload;
            state.reload = 0;
        }
        ++done;
    }
    state.period_start_ns += (n - done) * period_ns(state.period);
    *end_ns = state.period_start_ns;
    return n;
}

int64_t pit_counter0_skip_written(int64_t n, uint64_t clocks, uint32_t running, uint32_t waiting,
                                  int64_t* end_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    if (!state.counting || n <= 0 || running == 0) return 0;
    state.period_start_ns += period_ns(state.period) + static_cast<int64_t>(clocks) * pit_clock_ns;
    state.period = running;
    state.reload = waiting == running ? 0 : waiting;
    state.reload_after_ns = state.period_start_ns;
    *end_ns = state.period_start_ns;
    return n;
}

bool pit_counter0_cut_before(int64_t end_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    return state.control_since_end_ns < end_ns;
}

void pit_counter0_restart(int64_t now_ns) {
    std::lock_guard<std::mutex> hold(pit_lock);
    state.period_start_ns = now_ns;
}

} // namespace platform
