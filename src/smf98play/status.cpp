// The status line's facts: the song's length and position by its tempo map, read from the
// tracks in Ch_top and the players' state in Midi, and the words the line shows.
#include "smf98play/status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

constexpr uint32_t default_quarter_us = 500000;
// Every this many events of a track the map keeps where it stands; a player's place is
// found from the last such mark before it, by stepping as the tick handler steps.
constexpr uint32_t Mark_every = 32;

// Where a track's walk stands before one of its events: its offset from the track's
// first delta time, the tick at which the tick handler plays it, and the running status
// the track has then.
struct Mark {
    uint32_t offset;
    uint8_t status;
    uint64_t tick;
};

struct Track_map {
    std::vector<Mark> marks; // the first event, then every Mark_every-th
    uint64_t end_tick = 0;   // the tick in which the track finishes
};

// A tempo change: from the tick after `tick` on, a quarter note takes `quarter` us.
struct Tempo_mark {
    uint64_t tick;
    uint32_t quarter;
    double us; // the microseconds from the start to `tick`
};

struct Song_map {
    std::vector<const unsigned char*> top, end;
    int16_t division = 0;
    std::vector<Track_map> tracks;
    std::vector<Tempo_mark> tempos;
    // The player's timing the microseconds were reckoned with (player_tick_us).
    bool exact_timer = false;
    unsigned tempo_percent = 100;
    uint64_t length_ticks = 0;
    uint64_t last_ticks = 0; // where the last look at a playing song found it
    bool built = false;
};
Song_map Map;

// One step of a track's walk as the tick handler takes it: the event at p, then the delta
// time after it. False when the track finishes there; *p then stays on the event.
bool step(const unsigned char*& p, const unsigned char* end, uint8_t& status, uint64_t& tick,
          bool* tempo = nullptr, uint32_t* quarter = nullptr) {
    if (p >= end) return false;
    const Event_step e = step_event(p, end, status);
    if (e.kind == Event_kind::tempo && tempo != nullptr) {
        *tempo = true;
        *quarter = uint32_t{e.data[0]} << 16 | uint32_t{e.data[1]} << 8 | e.data[2];
    }
    if (e.kind == Event_kind::cut || e.kind == Event_kind::end_of_track || e.next == nullptr)
        return false;
    if (e.kind == Event_kind::channel) status = e.status;
    const Delta_step d = step_delta(e.next, end);
    if (!d.whole) return false;
    p = d.next;
    tick += d.ticks;
    return true;
}

void map_track(size_t i, std::vector<Tempo_mark>& tempos) {
    Track_map& t = Map.tracks[i];
    const unsigned char* const top = Map.top[i];
    const unsigned char* const end = Map.end[i];
    if (top == nullptr || end == nullptr || top >= end) return;
    const Delta_step first = step_first_delta(top, end);
    if (!first.whole) return;
    const unsigned char* p = first.next;
    uint64_t tick = first.ticks;
    uint8_t status = 0x90;
    for (uint32_t n = 0;; ++n) {
        if (n % Mark_every == 0) t.marks.push_back(Mark{uint32_t(p - top), status, tick});
        bool tempo = false;
        uint32_t quarter = 0;
        const uint64_t at = tick;
        const bool more = step(p, end, status, tick, &tempo, &quarter);
        if (tempo) tempos.push_back(Tempo_mark{at, quarter, 0});
        if (!more) break;
    }
    t.end_tick = tick;
    Map.length_ticks = std::max(Map.length_ticks, tick);
}

// The map of the given tracks, made again when they changed.
void update_map(const Track_list& top, const Track_list& end) {
    if (Map.built && Map.division == Division && Map.exact_timer == Exact_timer &&
        Map.tempo_percent == Tempo_percent && Map.top.size() == top.size() &&
        std::equal(top.begin(), top.end(), Map.top.begin()) &&
        std::equal(end.begin(), end.end(), Map.end.begin()))
        return;
    const uint64_t last_ticks = Map.last_ticks;
    Map = Song_map{};
    Map.division = Division;
    Map.exact_timer = Exact_timer;
    Map.tempo_percent = Tempo_percent;
    Map.top.assign(top.begin(), top.end());
    Map.end.assign(end.begin(), end.end());
    Map.tracks.resize(top.size());
    for (size_t i = 0; i < top.size(); ++i)
        map_track(i, Map.tempos);
    // In one tick the tracks in chunk order, as the handler takes them: the last one wins.
    std::stable_sort(Map.tempos.begin(), Map.tempos.end(),
                     [](const Tempo_mark& a, const Tempo_mark& b) { return a.tick < b.tick; });
    double us = 0;
    uint64_t at = 0;
    uint32_t quarter = default_quarter_us;
    for (Tempo_mark& m : Map.tempos) {
        if (Map.division > 0) us += double(m.tick - at) * player_tick_us(quarter);
        m.us = us;
        at = m.tick;
        quarter = m.quarter;
    }
    Map.last_ticks = last_ticks; // the same song: a conversion keeps every event's time
    Map.built = true;
}

// Whether the players walk the loaded file's own tracks while Ch_top holds a conversion
// of them: a conversion during playback does not stop the loaded tracks.
bool players_on_source(const std::vector<unsigned char*>& midi_end) {
    bool on_source = false;
    for (size_t i = 0; i < midi_end.size(); ++i) {
        if (midi_end[i] == nullptr) continue;
        if (i < Ch_end.size() && midi_end[i] == Ch_end[i]) return false;
        on_source = on_source || (i < Src_end.size() && midi_end[i] == Src_end[i]);
    }
    return on_source;
}

// The last tempo change at or before tick, or null when none.
const Tempo_mark* tempo_at(uint64_t tick) {
    auto after = std::upper_bound(Map.tempos.begin(), Map.tempos.end(), tick,
                                  [](uint64_t t, const Tempo_mark& m) { return t < m.tick; });
    return after == Map.tempos.begin() ? nullptr : &*(after - 1);
}

// Microseconds from the start to the end of tick `ticks`, by the tempo map: each tick
// lasts as the tempo set before it says.
uint64_t ticks_to_us(uint64_t ticks) {
    if (Map.division <= 0) return 0;
    const Tempo_mark* m = ticks == 0 ? nullptr : tempo_at(ticks - 1);
    const double us = m == nullptr ? double(ticks) * player_tick_us(default_quarter_us)
                                   : m->us + double(ticks - m->tick) * player_tick_us(m->quarter);
    return static_cast<uint64_t>(us);
}

// The microseconds a quarter note the file asks for once ticks have been played.
uint32_t quarter_after(uint64_t ticks) {
    const Tempo_mark* m = tempo_at(ticks);
    return m == nullptr ? default_quarter_us : m->quarter;
}

// The tick of the event of track i at p, found from the mark before it; -1 when p is no
// event of the mapped track.
int64_t tick_of(size_t i, const unsigned char* p) {
    const Track_map& t = Map.tracks[i];
    std::less<const unsigned char*> before;
    if (t.marks.empty() || before(p, Map.top[i]) || !before(p, Map.end[i])) return -1;
    const auto offset = static_cast<uint32_t>(p - Map.top[i]);
    auto m = std::upper_bound(t.marks.begin(), t.marks.end(), offset,
                              [](uint32_t o, const Mark& k) { return o < k.offset; });
    if (m == t.marks.begin()) return -1;
    --m;
    const unsigned char* q = Map.top[i] + m->offset;
    uint8_t status = m->status;
    uint64_t tick = m->tick;
    while (q < p && step(q, Map.end[i], status, tick)) {
    }
    return q == p ? static_cast<int64_t>(tick) : -1;
}

// Ticks played, from the players' state: a waiting track's next event less the ticks it
// still waits. -1 when every track has finished.
int64_t ticks_played(const std::vector<track_state>& midi) {
    int64_t played = -1;
    for (size_t i = 0; i < midi.size() && i < Map.tracks.size(); ++i) {
        if (midi[i].pointer == nullptr) continue;
        const int64_t tick = tick_of(i, midi[i].pointer);
        if (tick < 0) continue; // only a pointer into the mapped track says where it stands
        played = std::max<int64_t>(played, std::max<int64_t>(0, tick - int64_t(midi[i].time)));
    }
    return played;
}

} // namespace

Song_status song_status() {
    // The handler owns Midi and TEMPO while it is installed: a copy with it held off.
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    const bool playing = get_vector(8) == timer_int;
    const std::vector<track_state> midi = Midi;
    const std::vector<unsigned char*> midi_end = Midi_end;
    const uint32_t tempo = TEMPO;
    if (was_enabled) platform::enable();

    if (playing && players_on_source(midi_end)) {
        update_map(Src_top, Src_end);
    } else {
        update_map(Ch_top, Ch_end);
    }
    Song_status s;
    s.timed = Map.division > 0;
    s.length_ticks = Map.length_ticks;
    s.length_us = ticks_to_us(Map.length_ticks);
    s.tracks = Track_count;
    if (playing) {
        const int64_t played = ticks_played(midi);
        s.state = played < 0 ? Play_state::at_end : Play_state::playing;
        if (played >= 0 && Paused) s.state = Play_state::paused;
        Map.last_ticks = played < 0 ? Map.length_ticks : static_cast<uint64_t>(played);
    }
    s.played_ticks = Map.last_ticks;
    s.played_us = ticks_to_us(Map.last_ticks);
    if (s.timed && tempo != 0) {
        const uint32_t file_tick = quarter_after(Map.last_ticks) / uint32_t(Map.division);
        s.tempo_percent = static_cast<unsigned>((200ull * file_tick + tempo) / (2ull * tempo));
    }
    return s;
}

void song_status_forget() {
    Map = Song_map{};
}

void status_reset() {
    song_status_forget();
    status_line_reset();
}
