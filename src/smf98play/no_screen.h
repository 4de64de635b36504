// smf98play without a screen: the FILEs played in real time, one after another, for
// scripts and for a standard output that is not a terminal.
#pragma once

#include <string>
#include <vector>

struct No_screen_options {
    bool serial = false; // the RS-232C port, not the board
    bool quiet = false;  // -q: no line per song
};

// Plays each file from its start to its end on the machine's real clock, with a line on
// standard error per song ("smf98play: NAME: LENGTH on DESTINATION") unless quiet, and
// one per file that cannot be played. Returns the exit status: 0; 1 when a file could not
// be played (the others were); 2 when the machine or the MIDI output fails; 128 + N after
// the termination signal N, every note let go first.
int smf98play_no_screen(const std::vector<std::string>& files, const No_screen_options& options);
