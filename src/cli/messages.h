// The programs' words on standard error: the phrases of a load and a write that failed,
// the one line that reports them and the usage error's line.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smf/smf.h"

namespace cli {

// The phrase of a load that failed with error, reason being load_reason()'s words:
// "can't read: REASON" for a file that cannot be opened, else the reason itself ("larger
// than N bytes", "no MThd header found", "not enough memory to load it").
std::string load_failure(Load_error error, const std::string& reason);
// The last load's failure (loaded_song().failure and its reason) in those words.
std::string load_failure();
// The phrase of a conversion that ran out of memory: "not enough memory to convert it:
// nothing written".
std::string memory_failure();
// The phrase of an output that cannot be written: "can't write NAME: REASON".
std::string write_failure(const std::string& name, const std::string& reason);

// An event whose length runs past the end of its track, in a track the file holds whole
// (its length is wrong, and the track's walk ends there): the first such track of tracks'
// first used (from 1; 0 when none), the event's place in the track's data, and the track's
// bytes from it on.
struct Cut_event {
    int track = 0;
    uint64_t at = 0;
    uint64_t left = 0;
};
Cut_event find_cut_event(const std::vector<Song_track>& tracks, size_t used);
// The line that says so: "track N: the event at byte AT runs past the end of the track,
// its last LEFT bytes not DONE" (done: "converted", "played").
std::string cut_event_message(const Cut_event& cut, const char* done);
// That event in a loaded song's tracks (a format 0 file's first one only, as the others
// are not the song's).
Cut_event song_cut_event(const Song& song);
// Its line for the song; empty when no event runs past its track.
std::string cut_event_line(const Song& song, const char* done);

// One line on standard error: "PROGRAM: SUBJECT: TEXT", or "PROGRAM: TEXT" without a
// subject; subject and text escaped for the terminal.
void report(const char* program, const std::string& subject, const std::string& text);
void report(const char* program, const std::string& text);
// The next option of argv as getopt_long reads it (-1 after the last), its own messages
// off: this program says what is wrong (refusal, usage_error). The first call of a scan
// passes first (optind restarts, so a scan may run again in one process). The command
// line is read before any other thread starts.
int next_option(int argc, char** argv, const char* shorts, const option* longs, bool first);

// The option as the user gave it ("-x", "--bogus") that getopt_long has just refused
// ('?' or ':'), from optind and optopt. The long options must have values of Long_only
// and up, so that they are told from short ones.
std::string refused_option(char* const* argv);
constexpr int Long_only = 256; // the first value of a long option
// Why getopt_long refused it ('?'): "unknown option -x", "--serial takes no value",
// "--s is ambiguous (--serial, --soundfont)"; longs is the table it was given.
std::string refusal(char* const* argv, const option* longs);

// A usage error: "PROGRAM: TEXT", then "Try 'PROGRAM --help'."; returns the status 2.
int usage_error(const char* program, const std::string& text);

} // namespace cli
