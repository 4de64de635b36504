// The status line's facts: the song's length and position by its tempo map, read from the
// tracks in Ch_top and the players' state in Midi, and the words the line shows.
#include "driver/status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console/conio.h"
#include "platform/machine/cpu.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

constexpr uint32_t default_quarter_us = 500000;

// Every event of one track with its time in ticks, walked as the tick handler walks it,
// so that a player's pointer is one of the offsets.
struct Track_map {
    std::vector<uint32_t> offset; // of each event from the track's first delta time
    std::vector<uint32_t> tick;   // the event's time from the start of the song
};

struct Song_map {
    const unsigned char* top[16] = {};
    const unsigned char* end[16] = {};
    int16_t division = 0;
    Track_map tracks[16];
    std::vector<std::pair<uint32_t, uint32_t>> tempos; // tick, microseconds a quarter note
    uint32_t length_ticks = 0;
    uint32_t last_ticks = 0; // where the last look at a playing song found it
    bool built = false;
};
Song_map Map;

// A delta time as the tick handler reads it: at most four bytes. False at the data's end.
bool read_delta(const unsigned char*& p, const unsigned char* end, uint32_t* delta) {
    uint32_t time = 0;
    for (int n = 0; n < 3 && p < end && (*p & 0x80); ++n)
        time = time * 128 + (*p++ & 0x7F);
    if (p >= end) return false;
    *delta = time * 128 + *p++;
    return true;
}

// The first delta time as play reads it: any number of bytes.
bool read_first_delta(const unsigned char*& p, const unsigned char* end, uint32_t* delta) {
    uint32_t time = 0;
    while (p < end && (*p & 0x80))
        time = time * 128 + (*p++ & 0x7F);
    if (p >= end) return false;
    *delta = time * 128 + *p++;
    return true;
}

// Steps over the event at p as the tick handler does. False when the track ends there.
bool skip_event(const unsigned char*& p, const unsigned char* end, uint8_t* status, uint32_t tick) {
    if (end - p < 1) return false;
    if (*p == 0xFF) {
        if (end - p < 3) return false;
        const uint8_t type = p[1];
        const uint8_t length = p[2];
        p += 3;
        if (type == 0x2F) return false;
        if (type == 0x51 && end - p >= 3)
            Map.tempos.emplace_back(tick, uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        if (end - p < length) return false;
        p += length;
        return true;
    }
    if (*p == 0xF0) {
        const unsigned char* f7 = static_cast<const unsigned char*>(std::memchr(p, 0xF7, end - p));
        if (f7 == nullptr) return false;
        p = f7 + 1;
        return true;
    }
    if (*p == 0xF7) {
        if (end - p < 2 || end - p - 2 < p[1]) return false;
        p += 2 + p[1];
        return true;
    }
    if (*p >= 0x80) *status = *p++;
    const int data_bytes = (*status >= 0xC0 && *status < 0xE0) ? 1 : 2;
    if (end - p < data_bytes) return false;
    p += data_bytes;
    return true;
}

void map_track(int i) {
    Track_map& t = Map.tracks[i];
    t = Track_map{};
    const unsigned char* const top = Map.top[i];
    const unsigned char* const end = Map.end[i];
    if (top == nullptr || end == nullptr) return;
    const unsigned char* p = top;
    uint32_t tick = 0;
    if (!read_first_delta(p, end, &tick)) return;
    uint8_t status = 0x90;
    for (;;) {
        t.offset.push_back(static_cast<uint32_t>(p - top));
        t.tick.push_back(tick);
        if (!skip_event(p, end, &status, tick)) break;
        uint32_t delta = 0;
        if (!read_delta(p, end, &delta)) break;
        tick += delta;
    }
    Map.length_ticks = std::max(Map.length_ticks, tick);
}

// The map of the given tracks, made again when they changed.
void update_map(unsigned char* const (&top)[16], unsigned char* const (&end)[16]) {
    bool same = Map.built && Map.division == Division;
    for (int i = 0; i < 16 && same; ++i)
        same = Map.top[i] == top[i] && Map.end[i] == end[i];
    if (same) return;
    const uint32_t last_ticks = Map.last_ticks;
    Map = Song_map{};
    Map.division = Division;
    for (int i = 0; i < 16; ++i) {
        Map.top[i] = top[i];
        Map.end[i] = end[i];
        map_track(i);
    }
    std::stable_sort(Map.tempos.begin(), Map.tempos.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Map.last_ticks = last_ticks; // the same song: a conversion keeps every event's time
    Map.built = true;
}

// Whether the players walk the loaded file's own tracks while Ch_top holds a conversion
// of them: a conversion during playback does not stop the loaded tracks.
bool players_on_source(const unsigned char* const (&midi_end)[16]) {
    bool on_source = false;
    for (int i = 0; i < 16; ++i) {
        if (midi_end[i] == nullptr) continue;
        if (midi_end[i] == Ch_end[i]) return false;
        on_source = on_source || midi_end[i] == Src_end[i];
    }
    return on_source;
}

// Microseconds from the start to tick, by the tempo map.
uint64_t ticks_to_us(uint32_t ticks) {
    if (Map.division <= 0) return 0;
    double us = 0;
    uint32_t at = 0;
    uint32_t quarter = default_quarter_us;
    for (const auto& [tick, q] : Map.tempos) {
        if (tick >= ticks) break;
        us += double(tick - at) * quarter / Map.division;
        at = tick;
        quarter = q;
    }
    us += double(ticks - at) * quarter / Map.division;
    return static_cast<uint64_t>(us);
}

// The microseconds a quarter note the file asks for once ticks have been played: a tempo
// event at tick 0 takes effect with the first tick.
uint32_t quarter_after(uint32_t ticks) {
    uint32_t quarter = default_quarter_us;
    for (const auto& [tick, q] : Map.tempos) {
        if (std::max<uint32_t>(tick, 1) > ticks) break;
        quarter = q;
    }
    return quarter;
}

// Ticks played, from the players' state: the furthest track's next event less the ticks
// it still waits. -1 when every track has finished.
int64_t ticks_played(const track_state (&midi)[16]) {
    int64_t played = -1;
    for (int i = 0; i < 16; ++i) {
        const Track_map& t = Map.tracks[i];
        const unsigned char* const p = midi[i].pointer;
        // Only a pointer into the mapped track says where it stands.
        std::less<const unsigned char*> before;
        if (p == nullptr || t.offset.empty() || before(p, Map.top[i]) || before(Map.end[i], p))
            continue;
        const auto offset = static_cast<uint32_t>(p - Map.top[i]);
        auto at = std::lower_bound(t.offset.begin(), t.offset.end(), offset);
        if (at == t.offset.end()) --at;
        const int64_t tick = t.tick[at - t.offset.begin()];
        played = std::max<int64_t>(played, std::max<int64_t>(0, tick - int64_t(midi[i].time)));
    }
    return played;
}

// MTrk chunks in the loaded data: the ones the loader found and any after them.
int tracks_in_file(int found) {
    if (found < 16 || Src_end[15] == nullptr || Buffer_top == nullptr) return found;
    const unsigned char* p = Src_end[15];
    const unsigned char* const end = Buffer_top + Loaded_size;
    int count = found;
    while (end - p >= 8) {
        const uint32_t length =
            uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
        if (std::memcmp(p, "MTrk", 4) == 0) ++count;
        if (length > uint64_t(end - p - 8)) break;
        p += 8 + length;
    }
    return count;
}

} // namespace

Song_status song_status() {
    // The handler owns Midi and TEMPO while it is installed: a copy with it held off.
    track_state midi[16];
    const unsigned char* midi_end[16];
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    const bool playing = get_vector(8) == timer_int;
    std::copy(std::begin(Midi), std::end(Midi), midi);
    std::copy(std::begin(Midi_end), std::end(Midi_end), midi_end);
    const uint32_t tempo = TEMPO;
    if (was_enabled) platform::enable();

    if (playing && players_on_source(midi_end)) {
        update_map(Src_top, Src_end);
    } else {
        update_map(Ch_top, Ch_end);
    }
    Song_status s;
    s.timed = Map.division > 0;
    s.length_us = ticks_to_us(Map.length_ticks);
    for (int i = 0; i < 16; ++i)
        s.tracks_played += Src_top[i] != nullptr;
    s.tracks_in_file = tracks_in_file(s.tracks_played);
    if (playing) {
        const int64_t played = ticks_played(midi);
        s.state = played < 0 ? Play_state::at_end : Play_state::playing;
        if (played >= 0 && Paused) s.state = Play_state::paused;
        Map.last_ticks = played < 0 ? Map.length_ticks : static_cast<uint32_t>(played);
    }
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

// text cut to width columns by dropping from its start, after its "kind:" words (those
// before the first '/': "log:", "serial: wav:").
std::string shorten_from_start(const std::string& text, int width) {
    if (static_cast<int>(text.size()) <= width) return text;
    const size_t colon = text.rfind(':', text.find('/'));
    const std::string kind =
        colon == std::string::npos || colon > 16 ? "" : text.substr(0, colon + 1);
    const int keep = width - static_cast<int>(kind.size()) - 3;
    if (keep < 4) return text.substr(0, static_cast<size_t>(std::max(width, 0)));
    return kind + "..." + text.substr(text.size() - static_cast<size_t>(keep));
}

} // namespace

std::string player_status_line(const char* file_name, const Song_status& s,
                               const std::string& destination, const std::string& tail) {
    std::string line = std::string(file_name) + "  " + state_name(s.state) + " ";
    if (s.timed) {
        line += format_time(s.played_us) + "/" + format_time(s.length_us);
    } else {
        line += "-:--/-:--";
    }
    if (s.tempo_percent != 0) line += "  tempo " + std::to_string(s.tempo_percent) + "%";
    std::string left_out;
    if (s.tracks_in_file > s.tracks_played) {
        left_out = "  " + std::to_string(s.tracks_in_file) + " tracks, " +
                   std::to_string(s.tracks_played) + " played";
    }
    // A long destination (a log file deep in a folder) gives way to the key that leaves.
    const std::string last_key = player_keys(static_cast<int>(std::strlen("q back")));
    const int room = platform::screen_cols - static_cast<int>(line.size() + left_out.size()) - 2 -
                     (tail.empty() ? 2 + static_cast<int>(last_key.size()) : 0);
    line += "  " + (tail.empty() ? shorten_from_start(destination, room) : destination) + left_out;
    const std::string keys =
        tail.empty() ? player_keys(platform::screen_cols - static_cast<int>(line.size()) - 2)
                     : tail;
    if (!keys.empty()) line += "  " + keys;
    return line;
}

std::string selector_status_line(const std::string& folder) {
    const int room = platform::screen_cols - static_cast<int>(sizeof Selector_keys - 1) - 2;
    std::string shown = folder;
    if (static_cast<int>(shown.size()) > room)
        shown = "..." + shown.substr(shown.size() - static_cast<size_t>(room - 3));
    return shown + "  " + Selector_keys;
}

std::string current_folder() {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::string("?") : here.string();
}
