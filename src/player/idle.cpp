// The tick handler's quiet interrupts: how many come before a track is due, and the
// handler's counts, and counter 0's periods, moved over them at once, as that many runs
// of timer_int would move them. A render's fast-forward over rests.
#include <algorithm>
#include <cstdint>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"

namespace {

// Interrupts in one tick, as the handler reloads Cnt.
uint64_t tick_interrupts() {
    return static_cast<uint64_t>(Exact_timer ? Tick_interrupts : interrupts_per_tick);
}

// The interrupt, counted from the next one as 1, in which the handler's next tick falls:
// the one that brings Cnt down to 0 or below.
uint64_t next_tick_interrupt() {
    return Cnt > 1 ? static_cast<uint64_t>(Cnt) : 1;
}

// Ticks until a track is due, counting the next tick as 1; 0 when no track plays. A delay
// of 0 comes round after 2^32 ticks, as the handler's count wraps.
uint64_t ticks_to_first_due() {
    uint64_t least = 0;
    for (const track_state& t : Midi) {
        if (t.pointer == nullptr) continue;
        const uint64_t due = t.time == 0 ? uint64_t{1} << 32 : t.time;
        least = least == 0 ? due : std::min(least, due);
    }
    return least;
}

// Under the exact timer each interrupt writes the schedule's next period (next_period).
// Once the actual end has caught up with the ideal one and every count of the tick's
// length lies in the counter's range, each period is the whole part of the ideal end
// less the one before: the schedule after k more periods is known at once.
bool schedule_steady(const Count_schedule& s) {
    if (s.den == 0 || s.actual != s.ideal) return false;
    const uint64_t least = s.step / s.den;
    return least >= 2 && least + 1 <= 65'536 && Written_count != 0;
}

// The whole counts of the ideal end after k more periods of a steady schedule.
uint64_t ideal_after(const Count_schedule& s, uint64_t k) {
    const unsigned __int128 num = static_cast<unsigned __int128>(s.step) * k + s.ideal_rem;
    return s.ideal + static_cast<uint64_t>(num / s.den);
}

// The schedule after k more periods, as k calls of next_period give it.
Count_schedule steady_after(const Count_schedule& s, uint64_t k) {
    const unsigned __int128 num = static_cast<unsigned __int128>(s.step) * k + s.ideal_rem;
    Count_schedule n = s;
    n.ideal = s.ideal + static_cast<uint64_t>(num / s.den);
    n.ideal_rem = static_cast<uint64_t>(num % s.den);
    n.actual = n.ideal;
    return n;
}

// Moves counter 0 over n interrupts of the exact timer and the schedule with them. The
// interrupt at the end of the running period writes the period after the one waiting;
// the end of the period written k periods from now is ideal_after(k), the end of the
// running one that less the count waiting.
int64_t skip_exact_periods(uint64_t n) {
    const Count_schedule& s = Schedule;
    auto end_of = [&](int64_t k) { // k = -1: the running period's end
        return k < 0 ? s.actual - Written_count : ideal_after(s, static_cast<uint64_t>(k));
    };
    const auto last = static_cast<int64_t>(n) - 2; // the last skipped period ends there
    const uint64_t clocks = end_of(last) - end_of(-1);
    const auto running = static_cast<uint32_t>(end_of(last + 1) - end_of(last));
    const auto waiting = static_cast<uint32_t>(end_of(last + 2) - end_of(last + 1));
    const int64_t skipped = platform::dispatcher_skip_periods_written(static_cast<int64_t>(n),
                                                                      clocks, running, waiting);
    if (skipped == static_cast<int64_t>(n)) {
        Schedule = steady_after(s, n);
        Written_count = waiting;
    }
    return skipped;
}

} // namespace

uint64_t idle_interrupts() {
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    uint64_t idle = 0;
    // Only the handler's own interrupts, taken and counted: paused, it holds its counts.
    // Under the exact timer, tick 0 and a request from before play run as ever, and so do
    // the periods that make up for a tempo change and those of several ticks.
    const bool counting = !Paused && get_vector(platform::pic_timer_vector) == timer_int &&
                          (platform::inp(platform::pic_mask_port) & 0x01) == 0 &&
                          (!Exact_timer || (!Tick_zero && !Request_before_play &&
                                            Schedule.ticks == 1 && schedule_steady(Schedule)));
    const uint64_t due_tick = counting ? ticks_to_first_due() : 0;
    if (due_tick != 0) idle = next_tick_interrupt() + (due_tick - 1) * tick_interrupts() - 1;
    if (was_enabled) platform::enable();
    return idle;
}

uint64_t skip_idle_interrupts(uint64_t n) {
    if (n == 0) return 0;
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    // The timer first: where counter 0 does not count, nothing passes.
    const int64_t periods = Exact_timer
                                ? skip_exact_periods(n)
                                : platform::dispatcher_skip_periods(static_cast<int64_t>(
                                      std::min<uint64_t>(n, static_cast<uint64_t>(INT64_MAX))));
    n = periods > 0 ? static_cast<uint64_t>(periods) : 0;
    const uint64_t first = next_tick_interrupt();
    const uint64_t per_tick = tick_interrupts();
    uint64_t ticks = 0;
    if (n == 0) {
    } else if (n < first) {
        Cnt -= static_cast<int>(n);
    } else {
        // The first tick reloads Cnt; every per_tick after it is another tick.
        const uint64_t after = n - first;
        ticks = 1 + after / per_tick;
        Cnt = static_cast<int>(per_tick - after % per_tick);
    }
    // Counts of 32 bits, wrapping as the handler's do; n is never past a due track.
    const auto passed = static_cast<uint32_t>(ticks);
    Played_ticks += passed;
    for (track_state& t : Midi)
        if (t.pointer != nullptr) t.time -= passed;
    if (was_enabled) platform::enable();
    return n;
}
