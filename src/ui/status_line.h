// The status line, on the terminal's last row: what smf98play is playing, where it is and
// where the sound goes, and the folder and keys of the selector in both programs.
#pragma once

#include <cstdint>
#include <string>

// The columns of the screen's status line: the 80 of the old screen.
constexpr int Status_cols = 80;

// Where playback stands, as the status line tells it.
enum class Play_state { stopped, playing, paused, at_end };

struct Song_status {
    Play_state state = Play_state::stopped;
    uint64_t played_ticks = 0;  // ticks the tick handler has played
    uint64_t length_ticks = 0;  // the tick in which the last track finishes
    uint64_t played_us = 0;     // the position by the file's tempo map
    uint64_t length_us = 0;     // the longest track's end by the file's tempo map
    bool timed = false;         // false: the division gives no tick length (SMPTE or 0)
    unsigned tempo_percent = 0; // the tick now against the file's own tick there; 0: unknown
    int tracks = 0;             // track chunks the loader located (every one is played)
};

// m:ss (h:mm:ss from an hour on).
std::string format_time(uint64_t us);

// The player's line for the file name (its real name, UTF-8) in cols columns: its state,
// position and length, the tempo, the number of tracks past sixteen, the MIDI destination,
// then the tail, or without one as many of the keys as fit. A long name is shortened in
// its middle, so that the rest shows. marks follow the name whole ("  2/5  loop").
// Where cols are too few, the least needed parts are shortened or left out, never the
// played time: the line is never wider than cols (a tail aside).
std::string player_status_line(const std::string& file_name, const Song_status& s,
                               const std::string& destination, const std::string& tail = "",
                               const std::string& marks = "", int cols = Status_cols);
// The longest legend of the player's keys that fits in width columns ("" when none does).
std::string player_keys(int width);
// The selector's line: the highlighted entry's real name (none: "") shortened in its
// middle, the folder shortened from its start, the note when there is one (beside an
// entry only where name and folder leave room), and the keys, in cols columns: where they
// are too few, the keys shorten, then the folder, then the name; never wider than cols.
std::string selector_status_line(const std::string& folder, const std::string& entry = "",
                                 const std::string& note = "", int cols = Status_cols);

// The host name of an entry of the current folder given by its DOS name (the selector's
// alias of a long name, say), as the user wrote it.
std::string real_name(const char* dos_name);
// The real name of the selector's highlighted entry; "" outside the selector.
std::string highlighted_name();

// The current folder as the host names it.
std::string current_folder();

// The line's name cache as at program start.
void status_line_reset();
