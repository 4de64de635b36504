// Start-up and shutdown shared by the programs: the two buffers, the machine, the
// console and the MIDI interface, in that order, and their release.
#pragma once

#include <string>

#include "platform/console/conio.h"
#include "smf/smf.h"

// Answers --help or --version (before any "--") on standard output. Returns true when it
// did: the program then ends before anything has started, with status 0, or 1 when the
// answer could not be written (platform::finish_stdout). The help is
// about (the usage and the options), then the SMF98_MIDI_OUT values, then after_options,
// which ends that sentence.
bool answer_info_option(int argc, char** argv, const char* program, const char* about,
                        const char* after_options);

// The help on standard output: about, the SMF98_MIDI_OUT values, after_options.
void print_help(const char* about, const char* after_options);
// "PROGRAM VERSION" on standard output.
void print_version(const char* program);

// Both far-heap blocks. 0, or -1 with a message on standard error and nothing held.
int alloc_buffers(const char* program);
// The work buffer, then the load buffer.
void free_buffers();

// The interface table of the first argument: "r..." the serial port, printing nothing;
// anything else, or no argument, the MPU-401 board with "MPU OK" when it answers.
void set_interface(int argc, char** argv);
// The same table, by choice: the serial port, or the board.
void choose_interface(bool serial);

// Loads the file with get_file and, when that succeeded, sets the tick length that the
// file's division implies (tempo_after_load). get_file's result; -1 too, with a message
// at the cursor, for the file that SMF98_MIDI_OUT's wav:FILE or log:FILE writes.
int load_file(const char* file_name);

// smf98play's limits: any file up to 64 MiB (smf98split's too), every track chunk.
constexpr long Play_read_limit = 64L * 1024 * 1024;
// smf98play's load: up to Play_read_limit bytes in a buffer that grows, every track chunk,
// chunks of other types stepped over.
inline Load_limits play_load_limits() {
    Load_limits limits{Play_read_limit, Any_tracks, true};
    limits.other_chunks = true;
    return limits;
}
// smf98play's load: the file with smf98play's limits into a load buffer that grows to
// hold it, then the tick length as load_file sets it. 0, or -1 with smf98's message at
// the cursor ("%s is larger than 67108864 bytes", "can't find MThd"); a file that cannot
// be read gets its reason after "%s can't find": "x.mid can't find: Is a directory".
int load_play_file(const char* file_name);
// The same load, printing nothing: the song, loaded or with why it failed (its failure
// and reason). "-" and "/dev/stdin" read standard input (a pipe too), once.
const Song& load_for_play(const char* file_name);
// Whether name stands for standard input as a FILE: "-" or "/dev/stdin".
bool names_stdin(const std::string& name);

// Blanks row 1 and puts the cursor at its start. The loader prints its messages at the
// cursor; the selector redraws rows 2 and below, so only there do they stay in view.
void message_line_start();

// The whole start-up: buffers, machine, signal handlers and console (the terminal, or
// the headless presenter for tests), interface. Returns 0, or the exit status to end
// with (everything acquired so far is released again, and a message is on standard
// error): 1 when the buffers or the console cannot be had, 2 when the machine fails.
int program_start(int argc, char** argv, const char* program, platform::Presenter presenter);
// The same with the interface chosen by the caller: the serial port, or the board.
int program_start_on(bool serial, const char* program, platform::Presenter presenter);
// Releases what program_start acquired: buffers, console, machine. Returns the exit
// status: 0, or 2 when the MIDI sink failed while it ran (said on standard error, once
// the terminal is restored).
int program_stop(const char* program);
