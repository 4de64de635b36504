// The file that a wav:FILE or log:FILE MIDI output writes, so that no song is loaded from
// it or replaced by it.
#pragma once

#include <string>

// The FILE of SMF98_MIDI_OUT's wav:FILE or log:FILE; empty for every other output.
std::string sink_file();
// Whether name is that file, under any name or link (the same device and inode).
bool is_sink_file(const char* name);
