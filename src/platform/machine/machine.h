// The emulated PC-9801 as a whole: devices on the bus, the interrupt dispatcher and the
// MIDI sink behind the board and the serial port.
#pragma once

#include <string>

namespace platform {

// Attaches every device and opens the sink that SMF98_MIDI_OUT names. On failure
// returns -1 and puts a message naming the value into *error.
int machine_start(std::string* error);
// Gives the timer back, detaches the devices and closes the sink (all notes off first).
void machine_stop();
// After machine_stop: why the sink could not finish its output (a WAV file that could
// not be written), or "" when it did.
std::string machine_stop_error();

} // namespace platform
