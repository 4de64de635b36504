// The emulated PC-9801 assembled: the chips of machine/ on the bus, the MIDI interfaces of
// midi/ plugged into it, the sink that SMF98_MIDI_OUT names behind the MIDI wire, and the
// system's own routines on their vectors.
#pragma once

#include <string>

namespace platform {

// Attaches every device and opens the sink that SMF98_MIDI_OUT names. On failure
// returns -1 and puts a message naming the value into *error.
int machine_start(std::string* error);
// Gives the timer back, detaches the devices and closes the sink (all notes off first).
void machine_stop();
// After machine_stop: why the sink could not finish its output (a WAV file that could
// not be written, bytes dropped), or "" when it did.
std::string machine_stop_error();

// The parts machine_start puts together, for tests that assemble a machine of their own:
// the system's routines on their vectors, as at boot (vector 8 acknowledges the timer);
// and the open MIDI sink, whichever it is, behind the wire.
void machine_boot_vectors();
void machine_connect_sinks();
// For tests: the machine stopped (if it ran) and its stop error forgotten.
void machine_reset();

} // namespace platform
