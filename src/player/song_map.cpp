// The song map: one walk of the song by the tick handler's steps, keeping the tempo in
// force from each tick on as the timer plays it, and the tick of the song's end.
#include "player/song_map.h"

#include <algorithm>
#include <deque>

#include "player/player.h"
#include "player/song_walk.h"

namespace {

using Wide = unsigned __int128;
constexpr uint64_t ps_per_us = 1'000'000;

// The maps asked for since the last load: the tracks in Ch_top, and the loaded file's
// own while a conversion's stand in Ch_top and the players still walk the loaded ones.
std::deque<Song_map> Maps; // a new one leaves the others where they are

Song_map build(const Track_list& top, const Track_list& end) {
    Song_map m;
    m.top = top;
    m.end = end;
    m.division = Division;
    m.exact_timer = Exact_timer;
    m.tempo_percent = Tempo_percent;
    m.spans.push_back(Tempo_span{0, 0, tick_length_ps(default_quarter_us), default_quarter_us});
    // Each track walked on its own (a walk of all in the handler's order costs a queue
    // step an event); their tempo events then put in that order: by tick, in one tick by
    // track, in one track as the file has them.
    struct Tempo_at {
        uint64_t tick;
        uint32_t quarter;
    };
    std::vector<Tempo_at> tempos;
    for (Song_cursor& c : prime_tracks(top, end)) {
        const uint64_t end_tick = walk_track(c, [&tempos](const Event_step& e, uint64_t tick) {
            if (e.kind == Event_kind::tempo)
                tempos.push_back(Tempo_at{tick, tempo_quarter_us(e.data)});
        });
        m.end_tick = std::max(m.end_tick, end_tick);
    }
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const Tempo_at& a, const Tempo_at& b) { return a.tick < b.tick; });
    // The handler passes over tempo events while Division is 0.
    if (m.division == 0) tempos.clear();
    for (const Tempo_at& t : tempos) {
        // The handler sets the tick length in the tick of the event, for the ticks after
        // it; of several in one tick the last one met holds.
        if (m.spans.back().from == t.tick) {
            // Its start is the ticks before it, whatever their tempo; also the first span's
            // (the exact timer plays tempo events at tick 0).
            m.spans.back().tick_ps = tick_length_ps(t.quarter);
            m.spans.back().quarter_us = t.quarter;
            continue;
        }
        const Tempo_span& before = m.spans.back();
        const Wide start = before.start_ps + Wide{t.tick - before.from} * before.tick_ps;
        m.spans.push_back(Tempo_span{t.tick, start, tick_length_ps(t.quarter), t.quarter});
    }
    return m;
}

// The span in force for the ticks after `ticks` played.
const Tempo_span& span_after(const std::vector<Tempo_span>& spans, uint64_t ticks) {
    auto after = std::upper_bound(spans.begin(), spans.end(), ticks,
                                  [](uint64_t t, const Tempo_span& s) { return t < s.from; });
    return *(after - 1); // the first span is from tick 0
}

} // namespace

uint32_t tempo_quarter_us(const unsigned char* data) {
    return uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
}

uint64_t Song_map::ticks_to_us(uint64_t ticks) const {
    // Tick n is timed by the tempo set before it: the span whose `from` is below n.
    const Tempo_span& s = span_after(spans, ticks == 0 ? 0 : ticks - 1);
    const Wide ps = s.start_ps + Wide{ticks - std::min(ticks, s.from)} * s.tick_ps;
    // Rounded up: the ticks played by that time (us_to_ticks) are then exactly `ticks`.
    const Wide us = (ps + ps_per_us - 1) / ps_per_us;
    return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

uint64_t Song_map::us_to_ticks(uint64_t us) const {
    const Wide ps = Wide{us} * ps_per_us;
    // The last span that begins at or before that time.
    auto after = std::upper_bound(spans.begin(), spans.end(), ps,
                                  [](Wide p, const Tempo_span& s) { return p < s.start_ps; });
    const Tempo_span& s = *(after - 1);
    if (s.tick_ps == 0) return s.from;
    const Wide ticks = s.from + (ps - s.start_ps) / s.tick_ps;
    return ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
}

uint64_t Song_map::played_us(uint64_t ticks, const std::vector<Tempo_stretch>& stretches) const {
    if (stretches.empty() || (stretches.size() == 1 && stretches[0].percent == tempo_percent &&
                              stretches[0].key_tempo == 0))
        return ticks_to_us(ticks);
    Wide ps = 0;
    for (size_t i = 0; i < stretches.size() && stretches[i].from < ticks; ++i) {
        uint64_t first = stretches[i].from; // the stretch's ticks: first+1 to last
        const uint64_t last =
            i + 1 < stretches.size() ? std::min(stretches[i + 1].from, ticks) : ticks;
        if (stretches[i].key_tempo != 0) {
            // The key's TEMPO up to the file's next tempo event (a span from a later tick),
            // which sets its own.
            auto next =
                std::upper_bound(spans.begin(), spans.end(), first,
                                 [](uint64_t t, const Tempo_span& sp) { return t < sp.from; });
            const uint64_t keyed_to = next == spans.end() ? last : std::min(last, next->from);
            ps += Wide{keyed_to - first} * old_tick_length_ps(stretches[i].key_tempo);
            first = keyed_to;
        }
        // Each span in force over them, at the stretch's percentage: a span's ticks are
        // from+1 up to the next span's from.
        for (size_t k = static_cast<size_t>(&span_after(spans, first) - spans.data());
             k < spans.size() && spans[k].from < last; ++k) {
            const uint64_t lo = std::max(first, spans[k].from);
            const uint64_t hi = k + 1 < spans.size() ? std::min(last, spans[k + 1].from) : last;
            if (hi > lo)
                ps += Wide{hi - lo} * tick_length_ps_at(spans[k].quarter_us, stretches[i].percent);
        }
    }
    const Wide us = (ps + ps_per_us - 1) / ps_per_us;
    return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

uint64_t Song_map::played_ticks(uint64_t us, const std::vector<Tempo_stretch>& stretches) const {
    if (stretches.empty() || (stretches.size() == 1 && stretches[0].percent == tempo_percent &&
                              stretches[0].key_tempo == 0))
        return us_to_ticks(us);
    // played_us grows with the ticks: the last tick that ends by then, within the ticks
    // the handler counts.
    uint64_t lo = 0;
    uint64_t hi = UINT32_MAX;
    if (played_us(hi, stretches) <= us) return hi;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (played_us(mid, stretches) <= us ? lo : hi) = mid;
    }
    return lo;
}

uint32_t Song_map::quarter_after(uint64_t ticks) const {
    return span_after(spans, ticks).quarter_us;
}

const Song_map& song_map_of(const Track_list& top, const Track_list& end) {
    for (const Song_map& m : Maps) {
        if (m.division == Division && m.exact_timer == Exact_timer &&
            m.tempo_percent == Tempo_percent && m.top == top && m.end == end)
            return m;
    }
    // Two at most: Ch_top's and the loaded file's own.
    if (Maps.size() >= 2) Maps.pop_front();
    Maps.push_back(build(top, end));
    return Maps.back();
}

const Song_map& song_map() {
    return song_map_of(Ch_top, Ch_end);
}

void song_map_forget() {
    Maps.clear();
    stretches_forget();
}

namespace {
std::vector<Tempo_stretch> Stretches;
} // namespace

const std::vector<Tempo_stretch>& played_stretches() {
    return Stretches;
}

namespace {

void stretch_with(uint64_t tick, uint32_t key_tempo) {
    while (!Stretches.empty() && Stretches.back().from >= tick)
        Stretches.pop_back();
    if (Stretches.empty() && tick != 0) Stretches.push_back(Tempo_stretch{0, Tempo_percent});
    if (Stretches.empty() || Stretches.back().percent != Tempo_percent ||
        Stretches.back().key_tempo != key_tempo)
        Stretches.push_back(Tempo_stretch{tick, Tempo_percent, key_tempo});
}

} // namespace

void stretch_from(uint64_t tick) {
    stretch_with(tick, 0);
}

void stretch_keyed(uint64_t tick, uint32_t tempo) {
    stretch_with(tick, tempo);
}

void stretches_forget() {
    Stretches.clear();
}

uint64_t song_ticks_to_us(uint32_t tick) {
    return song_map().ticks_to_us(tick);
}

uint32_t song_us_to_ticks(uint64_t us) {
    return static_cast<uint32_t>(std::min<uint64_t>(song_map().us_to_ticks(us), UINT32_MAX));
}

uint32_t song_end_tick() {
    return static_cast<uint32_t>(std::min<uint64_t>(song_map().end_tick, UINT32_MAX));
}
