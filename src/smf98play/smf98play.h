// The smf98play program: the smf98 start-up, then select, load and play until the
// selector is left with ESC or q.
#pragma once

#include <string>
#include <vector>

#include "platform/console/conio.h"

// The smf98play program; returns its exit status.
int smf98play_main(int argc, char** argv);
// The same on the given presenter (tests run it headless, on a key script).
int smf98play_run(int argc, char** argv, platform::Presenter presenter);
// Select, load and run the player's key loop until the selector is left; first, with
// start, the command line's FILE (played at once) or FOLDER (the selector starts there).
// just_played: the DOS name of a song the caller played, in the current folder; the
// selector comes up on a cleared screen with its highlight on it.
void smf98play_cycle(const char* start = nullptr, const std::string& just_played = "");
// Plays the files in a row (> and < move, a song's end goes on to the next), until the
// last has ended or q or ESC is pressed; the selector is then the caller's. Returns the
// DOS name of the song played last (in the current folder, its own), "" when none was.
std::string smf98play_playlist(const std::vector<std::string>& files);
// The program's hidden state as at start: no playlist, the reset none.
void smf98play_reset();
// Where the music goes: the board's MIDI OUT, or the serial port's, and what is connected
// to it ("synth TimGM6mb", "log:/tmp/x.log"); without either, nothing is sent at all.
std::string smf98play_destination();
// Stops the music and gives the timer back; harmless when nothing plays.
void smf98play_stop_playback();
