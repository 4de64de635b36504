// The status line below the 25 rows: what smf98play is playing, where it is and where the
// sound goes, and the folder and keys of the selector in both programs.
#pragma once

#include <cstdint>
#include <string>

// Where playback stands, as the status line tells it.
enum class Play_state { stopped, playing, paused, at_end };

struct Song_status {
    Play_state state = Play_state::stopped;
    uint64_t played_us = 0;     // the position by the file's tempo map
    uint64_t length_us = 0;     // the longest track's end by the file's tempo map
    bool timed = false;         // false: the division gives no tick length (SMPTE or 0)
    unsigned tempo_percent = 0; // the tick now against the file's own tick there; 0: unknown
    int tracks_in_file = 0;     // MTrk chunks in the loaded data
    int tracks_played = 0;      // those the player plays (at most sixteen)
};

// The state of the tracks in Ch_top now. Call in the foreground with interrupts on.
Song_status song_status();
// Forgets what song_status learnt of the tracks: call after every load.
void song_status_forget();

// m:ss (h:mm:ss from an hour on).
std::string format_time(uint64_t us);

// The player's line for the file name: its state, position and length, the tempo, the
// MIDI destination, anything left out, then the tail, or without one as many of the keys
// as fit 80 columns.
std::string player_status_line(const char* file_name, const Song_status& s,
                               const std::string& destination, const std::string& tail = "");
// The longest legend of the player's keys that fits in width columns ("" when none does).
std::string player_keys(int width);
// The selector's line: the folder (shortened from its start to fit) and the keys.
std::string selector_status_line(const std::string& folder);

// The current folder as the host names it.
std::string current_folder();
