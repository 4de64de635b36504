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

#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/text/shown.h"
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

// The last name real_name looked up, and where: the status line asks many times a second.
struct Real_name_cache {
    std::string folder;
    std::string dos_name;
    std::string host_name;
};
Real_name_cache Real_name;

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
    Real_name = Real_name_cache{};
}

std::string format_time(uint64_t us) {
    const uint64_t seconds = us / 1000000;
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text;
}

namespace {

// The player's keys, longest first.
constexpr const char* Player_keys[] = {
    "s play z stop ] faster : slower p convert @ header 0-9 a-f tracks q back",
    "s play z stop ] faster : slower p convert @ header 0-f track q back",
    "s play z stop ] fast : slow p convert @ header 0-f track q back",
    "s play z stop ] fast : slow p convert q back",
    "s play z stop ] fast : slow q back",
    "s play z stop q back",
    "q back",
};

constexpr char Selector_keys[] = "cursor keys move  RETURN choose  ESC or q end";
constexpr char Selector_short_keys[] = "RETURN choose  ESC or q end"; // beside an entry's name
constexpr int Folder_least = 16; // columns of the folder beside a long name

const char* state_name(Play_state state) {
    switch (state) {
    case Play_state::playing:
        return "playing";
    case Play_state::at_end:
        return "at end";
    case Play_state::paused:
        return "paused";
    case Play_state::stopped:
        break;
    }
    return "stopped";
}

} // namespace

std::string player_keys(int width) {
    for (const char* keys : Player_keys) {
        if (static_cast<int>(std::strlen(keys)) <= width) return keys;
    }
    return "";
}

namespace {

constexpr char Ellipsis[] = "\u2026"; // one column
constexpr int Name_least = 12;        // columns a long name keeps (an 8.3 name's whole)

int columns(const std::string& text) {
    return platform::text_columns(text);
}

// The bytes of text's longest end, in whole characters, that fits in cols columns.
size_t fit_end(const std::string& text, int cols) {
    size_t start = text.size();
    while (start > 0) {
        size_t prev = start - 1;
        while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80)
            --prev;
        if (columns(text.substr(prev)) > cols) break;
        start = prev;
    }
    return text.size() - start;
}

// A name as the status line shows it: UTF-8 as it is, control characters and bytes
// outside UTF-8 escaped as in every message (platform::shown), all on one line.
std::string name_text(const std::string& name) {
    return platform::shown(name);
}

// text in at most cols columns: whole, or its start and end around an ellipsis.
std::string shorten_middle(const std::string& text, int cols) {
    if (columns(text) <= cols) return text;
    if (cols < 3) return text.substr(0, platform::text_fit(text, std::max(cols, 0)));
    const int tail_cols = (cols - 1) / 2;
    const int head_cols = cols - 1 - tail_cols;
    return text.substr(0, platform::text_fit(text, head_cols)) + Ellipsis +
           text.substr(text.size() - fit_end(text, tail_cols));
}

// text in at most cols columns by dropping from its start, after its "kind:" words (those
// before the first '/': "log:", "serial: wav:").
std::string shorten_from_start(const std::string& text, int cols) {
    if (columns(text) <= cols) return text;
    const size_t colon = text.rfind(':', text.find('/'));
    const std::string kind =
        colon == std::string::npos || colon > 16 ? "" : text.substr(0, colon + 1);
    if (cols < 2) return "";
    const int keep = cols - columns(kind) - 1;
    if (keep < 4) return Ellipsis + text.substr(text.size() - fit_end(text, cols - 1));
    return kind + Ellipsis + text.substr(text.size() - fit_end(text, keep));
}

} // namespace

std::string player_status_line(const std::string& file_name, const Song_status& s,
                               const std::string& destination, const std::string& tail,
                               const std::string& marks) {
    std::string facts = marks + "  " + state_name(s.state) + " ";
    if (s.timed) {
        facts += format_time(s.played_us) + "/" + format_time(s.length_us);
    } else {
        facts += "-:--/-:--";
    }
    if (s.tempo_percent != 0) facts += "  tempo " + std::to_string(s.tempo_percent) + "%";
    // Every track is played: a file of more than smf98's sixteen says how many it has.
    if (s.tracks > Track_slots) facts += "  " + std::to_string(s.tracks) + " tracks";
    const std::string name = name_text(file_name);
    // The facts and the destination always show, and the key that leaves (or the tail,
    // which may run past the line's end). A long name gives way in its middle, down to a
    // few columns; then a long destination (a log file deep in a folder) from its start.
    const int reserve = tail.empty() ? 2 + static_cast<int>(std::strlen("q back")) : 0;
    const int room = platform::screen_cols - columns(facts) - 2 - reserve;
    std::string where = name_text(destination);
    const int name_cols = std::min(columns(name), std::max(room - columns(where), Name_least));
    where = shorten_from_start(where, room - name_cols);
    std::string line = shorten_middle(name, room - columns(where)) + facts + "  " + where;
    const std::string keys =
        tail.empty() ? player_keys(platform::screen_cols - columns(line) - 2) : tail;
    if (!keys.empty()) line += "  " + keys;
    return line;
}

std::string selector_status_line(const std::string& folder, const std::string& entry,
                                 const std::string& note) {
    const std::string where = name_text(folder);
    const std::string lead = note.empty() ? "" : note + "  ";
    if (entry.empty()) {
        const std::string keys = lead + Selector_keys;
        const int room = platform::screen_cols - static_cast<int>(keys.size()) - 2;
        return shorten_from_start(where, room) + "  " + keys;
    }
    // The highlighted entry's real name first, then the folder (a few columns of it at
    // least), then the keys that choose and end.
    // The note only where the name and the folder leave room for it.
    const int room = platform::screen_cols - static_cast<int>(sizeof Selector_short_keys - 1) - 4;
    const std::string name = name_text(entry);
    const int name_cols = std::min(columns(name), room - std::min(columns(where), Folder_least));
    const std::string shown = shorten_middle(name, name_cols);
    const std::string line = shown + "  " + shorten_from_start(where, room - columns(shown)) + "  ";
    const bool fits =
        columns(line) + static_cast<int>(lead.size() + sizeof Selector_short_keys - 1) <=
        platform::screen_cols;
    return line + (fits ? lead : "") + Selector_short_keys;
}

std::string real_name(const char* dos_name) {
    if (dos_name == nullptr) return "";
    const std::string folder = current_folder();
    if (Real_name.folder != folder || Real_name.dos_name != dos_name) {
        Real_name = Real_name_cache{folder, dos_name, platform::dos_host_name(dos_name)};
    }
    return Real_name.host_name;
}

std::string highlighted_name() {
    if (Highlighted < 0 || static_cast<size_t>(Highlighted) >= File_name.size()) return "";
    return real_name(File_name[static_cast<size_t>(Highlighted)].data());
}

std::string current_folder() {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::string("?") : here.string();
}
