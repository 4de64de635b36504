// smf98play --render: a song played by the whole machine on the virtual clock, into a WAV
// file or a log, at the speed of the CPU instead of the clock's.
#pragma once

#include <string>

// Whether value is a destination a render takes: wav:FILE or log:FILE.
bool render_destination_ok(const std::string& value);

// Plays file from its start to its end through the serial port or the board into dest,
// with no screen: the dispatcher moves the virtual clock from one interrupt's deadline to
// the next, so every byte leaves at the time a real-time run gives it. A WAV ends with
// the synthesizer's release after the song's end. Where standard error is a terminal, a
// progress line is kept there. Returns the exit status: 0; 1 when the file does not load;
// 2 when the destination cannot be opened or written; 128 + the signal that stopped it.
int smf98play_render(const std::string& dest, bool serial, const char* file);
