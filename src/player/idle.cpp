// The tick handler's quiet interrupts: how many come before a track is due, and the
// handler's counts moved over them at once, as that many runs of timer_int would move
// them. A render's fast-forward over silence pairs this with dispatcher_skip_periods.
#include <algorithm>
#include <cstdint>

#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"

namespace {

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

} // namespace

uint64_t idle_interrupts() {
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    uint64_t idle = 0;
    // Only the handler's own interrupts, taken and counted: paused, it holds its counts.
    const bool counting = !Paused && get_vector(platform::pic_timer_vector) == timer_int &&
                          (platform::inp(platform::pic_mask_port) & 0x01) == 0;
    const uint64_t due_tick = counting ? ticks_to_first_due() : 0;
    if (due_tick != 0) idle = next_tick_interrupt() + (due_tick - 1) * interrupts_per_tick - 1;
    if (was_enabled) platform::enable();
    return idle;
}

void skip_idle_interrupts(uint64_t n) {
    if (n == 0) return;
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    const uint64_t first = next_tick_interrupt();
    uint64_t ticks = 0;
    if (n < first) {
        Cnt -= static_cast<int>(n);
    } else {
        // The first tick reloads Cnt; every interrupts_per_tick after it is another tick.
        const uint64_t after = n - first;
        ticks = 1 + after / interrupts_per_tick;
        Cnt = interrupts_per_tick - static_cast<int>(after % interrupts_per_tick);
    }
    // Counts of 32 bits, wrapping as the handler's do; n is never past a due track.
    const auto passed = static_cast<uint32_t>(ticks);
    Played_ticks += passed;
    for (track_state& t : Midi)
        if (t.pointer != nullptr) t.time -= passed;
    if (was_enabled) platform::enable();
}
