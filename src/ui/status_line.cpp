// The status line below the 25 rows laid out in 80 columns: the player's facts, names
// shortened to fit, the keys; and the selector's line with its highlighted entry's real
// name and the folder.
#include "ui/status_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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
