// The song walked ahead of the player with the tick handler's own steps, sending nothing:
// the channels' state at a tick, and the tempo map that gives ticks their time.
#include <algorithm>
#include <iterator>
#include <queue>
#include <utility>
#include <vector>

#include "platform/machine/cpu.h"
#include "player/player.h"
#include "player/transport.h"
#include "smf/smf.h"

namespace {

constexpr uint32_t default_quarter_us = 500000;

// One track's walk: its player as the handler keeps it, and the tick in which its next
// event is interpreted.
struct Cursor {
    track_state t;
    const unsigned char* end;
    uint32_t at;
};

// The tracks of Ch_top primed as play primes them.
std::vector<Cursor> prime_all() {
    std::vector<Cursor> tracks;
    for (size_t i = 0; i < std::size(Ch_top); ++i) {
        const track_state t = primed_track(Ch_top[i], Ch_end[i]);
        tracks.push_back(Cursor{t, Ch_end[i], t.time});
    }
    return tracks;
}

// Ticks by the handler's order: tick by tick, in each tick the tracks in turn, each track's
// due events in file order. Calls event(i, step, tick) for every step, while the tick is
// at most until. Returns the tick in which the last track finished.
template <typename Event> uint32_t walk(std::vector<Cursor>& tracks, uint32_t until, Event event) {
    using Due = std::pair<uint32_t, size_t>; // tick, track
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].t.pointer != nullptr) due.emplace(tracks[i].at, i);
    }
    uint32_t last = 0;
    while (!due.empty() && due.top().first <= until) {
        const auto [tick, i] = due.top();
        due.pop();
        Cursor& c = tracks[i];
        do {
            event(i, track_event(c.t, c.end), tick);
        } while (track_delta(c.t, c.end));
        if (c.t.pointer == nullptr) {
            last = std::max(last, tick);
            continue;
        }
        // A delay that would pass the 32-bit tick count ends the walk of this track.
        if (c.t.time > UINT32_MAX - tick) continue;
        c.at = tick + c.t.time;
        due.emplace(c.at, i);
    }
    return last;
}

// The tempo map: from each tick on, the microseconds of one tick.
struct Tempo_map {
    std::vector<const unsigned char*> top;
    std::vector<const unsigned char*> end;
    int16_t division = 0;
    bool built = false;
    // The player's timing the lengths were reckoned with (player_tick_us).
    bool exact_timer = false;
    unsigned tempo_percent = 100;
    // Ticks played before a tick length applies, that length in us; the first at 0.
    std::vector<std::pair<uint32_t, double>> tick_us;
    uint32_t end_tick = 0;
};
Tempo_map Map;

bool map_current() {
    return Map.built && Map.division == Division && Map.exact_timer == Exact_timer &&
           Map.tempo_percent == Tempo_percent &&
           std::equal(Map.top.begin(), Map.top.end(), std::begin(Ch_top), std::end(Ch_top)) &&
           std::equal(Map.end.begin(), Map.end.end(), std::begin(Ch_end), std::end(Ch_end));
}

const Tempo_map& tempo_map() {
    if (map_current()) return Map;
    Map = Tempo_map{};
    Map.division = Division;
    Map.top.assign(std::begin(Ch_top), std::end(Ch_top));
    Map.end.assign(std::begin(Ch_end), std::end(Ch_end));
    Map.exact_timer = Exact_timer;
    Map.tempo_percent = Tempo_percent;
    Map.tick_us.emplace_back(0, player_tick_us(default_quarter_us));
    std::vector<Cursor> tracks = prime_all();
    Map.end_tick = walk(tracks, UINT32_MAX, [](size_t, const Event_step& e, uint32_t tick) {
        if (e.kind != Event_kind::tempo) return;
        const uint32_t q = uint32_t{e.data[0]} << 16 | uint32_t{e.data[1]} << 8 | e.data[2];
        // The handler sets the tick length in the tick of the event, for the ticks after
        // it: entry (n, us) is the length of every tick after the first n.
        auto& list = Map.tick_us;
        if (list.back().first == tick) list.pop_back();
        list.emplace_back(tick, player_tick_us(q));
    });
    Map.built = true;
    return Map;
}

} // namespace

uint32_t chase_to(uint32_t tick, Chase* out) {
    for (Channel_state& c : out->channel)
        channel_clear(&c);
    out->tempo = nullptr;
    std::vector<Cursor> tracks = prime_all();
    const uint32_t last = walk(tracks, tick, [out](size_t, const Event_step& e, uint32_t) {
        if (e.kind == Event_kind::channel) {
            channel_apply(&out->channel[e.status & 0x0F], e.status, e.data[0],
                          e.data_bytes == 2 ? e.data[1] : 0);
        } else if (e.kind == Event_kind::tempo) {
            out->tempo = e.data;
        }
    });
    // The players as they stand after the walk, for the handler to go on from the tick.
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    for (size_t i = 0; i < tracks.size() && i < std::size(Midi); ++i) {
        track_state t = tracks[i].t;
        if (t.pointer != nullptr) t.time = tracks[i].at - tick;
        Midi[i] = t;
        Midi_end[i] = Ch_end[i];
    }
    if (was_enabled) platform::enable();
    return std::max(last, song_end_tick());
}

uint64_t song_ticks_to_us(uint32_t tick) {
    const Tempo_map& m = tempo_map();
    double us = 0;
    for (size_t i = 0; i < m.tick_us.size(); ++i) {
        const uint32_t from = m.tick_us[i].first;
        if (from >= tick) break;
        const uint32_t to =
            i + 1 < m.tick_us.size() ? std::min(m.tick_us[i + 1].first, tick) : tick;
        us += double(to - from) * m.tick_us[i].second;
    }
    return static_cast<uint64_t>(us);
}

uint32_t song_us_to_ticks(uint64_t us) {
    const Tempo_map& m = tempo_map();
    double left = static_cast<double>(us);
    for (size_t i = 0; i < m.tick_us.size(); ++i) {
        const uint32_t from = m.tick_us[i].first;
        const double length = m.tick_us[i].second;
        const bool last = i + 1 == m.tick_us.size();
        const double span = last ? 0 : double(m.tick_us[i + 1].first - from) * length;
        if (last || left < span) {
            const double ticks = length > 0 ? left / length : 0;
            return ticks >= double(UINT32_MAX - from) ? UINT32_MAX
                                                      : from + static_cast<uint32_t>(ticks);
        }
        left -= span;
    }
    return 0;
}

uint32_t song_end_tick() {
    return tempo_map().end_tick;
}

void chase_forget() {
    Map = Tempo_map{};
}
