// The status line laid out for the terminal's width (at most 80 columns): the player's
// facts, names shortened to fit, the keys; and the selector's line with its highlighted
// entry's real name and the folder. On a narrower terminal the least needed parts go first.
#include "ui/status_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/text/shown.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

// The last name real_name looked up, and where: the status line asks many times a second.
struct Real_name_cache {
    std::string folder;
    std::string dos_name;
    std::string host_name;
};
Real_name_cache Real_name;

} // namespace

void status_line_reset() {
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

namespace {

// How a part of a line gives way when the line is too wide.
enum class Give { none, middle, from_start };

// One part of a line: the separator before it, its text, how it gives way and the columns
// it keeps at least when it does (all of them when it is shorter).
struct Part {
    std::string lead;
    std::string text;
    Give give = Give::none;
    int least = 0;
};

// The parts in cols columns: the parts that give way shortened in the order of `order`
// (indices into parts), each down to its least. False when they do not fit even so.
bool fit_parts(std::vector<Part>& parts, const std::vector<size_t>& order, int cols) {
    int over = -cols;
    for (const Part& p : parts)
        over += columns(p.lead) + columns(p.text);
    for (size_t i : order) {
        if (over <= 0) break;
        Part& p = parts[i];
        const int now = columns(p.text);
        const int cut = std::min(over, now - std::min(now, p.least));
        if (cut <= 0) continue;
        p.text = p.give == Give::middle ? shorten_middle(p.text, now - cut)
                                        : shorten_from_start(p.text, now - cut);
        over -= now - columns(p.text);
    }
    return over <= 0;
}

std::string joined(const std::vector<Part>& parts) {
    std::string line;
    for (const Part& p : parts)
        line += p.lead + p.text;
    return line;
}

// text with each run of two spaces as sep.
std::string with_sep(const std::string& text, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "  ") == 0) {
            out += sep;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The player's line with some of its parts, from the fullest to the barest: the first that
// fits is shown. The least needed go first: the room kept for "q back" and the keys, the
// count of tracks, the word "tempo", then the tempo (the name giving way down to 12 columns
// and the destination to 10 all along), the destination down to 4 columns, the separators
// to one space, the destination, the playlist's marks, the state, the name down to a few
// columns, the name, the song's length. The played time stays to the last.
struct Player_plan {
    bool quit_room;
    bool tracks;
    int tempo; // 2: "tempo 100%", 1: "100%", 0: none
    int where_least;
    bool single_space;
    bool where;
    bool marks;
    bool state;
    int name_least; // -1: no name
    bool length;
};
constexpr Player_plan Player_plans[] = {
    {true, true, 2, 10, false, true, true, true, Name_least, true},
    {false, true, 2, 10, false, true, true, true, Name_least, true},
    {false, false, 2, 10, false, true, true, true, Name_least, true},
    {false, false, 1, 10, false, true, true, true, Name_least, true},
    {false, false, 0, 10, false, true, true, true, Name_least, true},
    {false, false, 0, 4, false, true, true, true, Name_least, true},
    {false, false, 0, 4, true, true, true, true, 8, true},
    {false, false, 0, 4, true, false, true, true, 8, true},
    {false, false, 0, 4, true, false, false, true, 8, true},
    {false, false, 0, 4, true, false, false, false, 8, true},
    {false, false, 0, 4, true, false, false, false, 4, true},
    {false, false, 0, 4, true, false, false, false, -1, true},
    {false, false, 0, 4, true, false, false, false, -1, false},
};

} // namespace

std::string player_status_line(const std::string& file_name, const Song_status& s,
                               const std::string& destination, const std::string& tail,
                               const std::string& marks, int cols) {
    const std::string played = s.timed ? format_time(s.played_us) : "-:--";
    const std::string length = s.timed ? "/" + format_time(s.length_us) : "/-:--";
    const std::string tempo = s.tempo_percent != 0 ? std::to_string(s.tempo_percent) + "%" : "";
    const std::string name = name_text(file_name);
    const std::string where = name_text(destination);
    for (const Player_plan& plan : Player_plans) {
        const std::string sep = plan.single_space ? " " : "  ";
        // The facts and the destination show, and the key that leaves (or the tail, which
        // may run past the line's end), as far as the plan keeps them. A long name gives
        // way in its middle first, then a long destination (a log file deep in a folder)
        // from its start.
        std::vector<Part> parts;
        if (plan.name_least >= 0) parts.push_back({"", name, Give::middle, plan.name_least});
        if (plan.marks && !marks.empty()) parts.push_back({"", with_sep(marks, sep)});
        if (plan.state) parts.push_back({parts.empty() ? "" : sep, state_name(s.state)});
        parts.push_back({parts.empty() ? ""
                         : plan.state  ? " "
                                       : sep,
                         plan.length ? played + length : played});
        if (plan.tempo != 0 && !tempo.empty())
            parts.push_back({sep, plan.tempo == 2 ? "tempo " + tempo : tempo});
        // Every track is played: a file of more than smf98's sixteen says how many it has.
        if (plan.tracks && s.tracks > Track_slots)
            parts.push_back({sep, std::to_string(s.tracks) + " tracks"});
        if (plan.where) parts.push_back({sep, where, Give::from_start, plan.where_least});
        std::vector<size_t> order;
        if (plan.name_least >= 0) order.push_back(0);
        if (plan.where) order.push_back(parts.size() - 1);
        const int reserve = plan.quit_room && tail.empty()
                                ? static_cast<int>(sep.size() + std::strlen("q back"))
                                : 0;
        if (!fit_parts(parts, order, cols - reserve)) continue;
        std::string line = joined(parts);
        // The keys go first: only beside every other part.
        const bool whole = &plan - Player_plans <= 1;
        const std::string keys =
            !tail.empty() ? tail
            : whole       ? player_keys(cols - columns(line) - static_cast<int>(sep.size()))
                          : "";
        if (!keys.empty()) line += sep + keys;
        return line;
    }
    return played.substr(0, platform::text_fit(played, std::max(cols, 0)));
}

namespace {

// The selector's keys, from the fullest to the barest, beside a folder alone and beside an
// entry's name (where the shorter keys stand from the first).
constexpr const char* Selector_keys_alone[] = {Selector_keys, Selector_short_keys, "ESC or q end",
                                               "q end", ""};
constexpr const char* Selector_keys_beside[] = {Selector_short_keys, Selector_short_keys,
                                                "ESC or q end", "q end", ""};

// The selector's line with some of its parts: the keys shortened first, then the
// separators to one space, the folder and the name down to a few columns, then the folder
// left out (beside a name), then the keys.
struct Selector_plan {
    int keys; // index into the keys from the fullest
    bool single_space;
    int folder_least; // -1: no folder
    int name_least;
};
constexpr Selector_plan Selector_plans[] = {
    {0, false, 8, Name_least}, {1, false, 8, Name_least}, {2, false, 8, Name_least},
    {3, false, 8, Name_least}, {3, true, 4, 8},           {3, true, -1, 8},
    {4, true, 4, 4},           {4, true, -1, 4},          {4, true, -1, 1},
};

} // namespace

std::string selector_status_line(const std::string& folder, const std::string& entry,
                                 const std::string& note, int cols) {
    const std::string where = name_text(folder);
    const std::string name = name_text(entry);
    for (const Selector_plan& plan : Selector_plans) {
        const std::string sep = plan.single_space ? " " : "  ";
        const char* keys =
            entry.empty() ? Selector_keys_alone[plan.keys] : Selector_keys_beside[plan.keys];
        std::vector<Part> parts;
        std::vector<size_t> order;
        if (!entry.empty()) {
            // The highlighted entry's real name first, then the folder (a few columns of it
            // at least), then the keys that choose and end. The folder gives way first, to
            // Folder_least columns, then the name.
            parts.push_back({"", name, Give::middle, plan.name_least});
            if (plan.folder_least >= 0) {
                parts.push_back({sep, where, Give::from_start,
                                 plan.keys == 0 ? Folder_least : plan.folder_least});
                order.push_back(1);
            }
            order.push_back(0);
        } else {
            if (plan.folder_least < 0) continue;
            parts.push_back({"", where, Give::from_start, plan.folder_least});
            // Beside the folder alone, the folder gives way for the note.
            if (!note.empty() && plan.keys == 0) parts.push_back({sep, note});
            order.push_back(0);
        }
        if (*keys != '\0') parts.push_back({sep, keys});
        if (!fit_parts(parts, order, cols)) continue;
        if (!entry.empty() && !note.empty() && *keys != '\0' &&
            columns(joined(parts)) + columns(note) + static_cast<int>(sep.size()) <= cols) {
            // The note only where the name and the folder leave room for it.
            parts.insert(parts.end() - 1, Part{sep, note});
        }
        return joined(parts);
    }
    if (entry.empty()) return shorten_from_start(where, cols);
    return name.substr(0, platform::text_fit(name, std::max(cols, 0)));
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
