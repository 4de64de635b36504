// The file that a wav:FILE or log:FILE MIDI output writes, so that no song is loaded from
// it or replaced by it.
#pragma once

#include <string>

// The FILE of a wav:FILE or log:FILE output value (SMF98_MIDI_OUT's when none is given);
// empty for every other output.
std::string sink_file();
std::string sink_file(const std::string& value);
// Whether name is that file, under any name or link (the same device and inode).
bool is_sink_file(const char* name);
bool is_sink_file(const char* name, const std::string& value);
