// The system as at program start, for test fixtures: every global of the system, the DOS
// services and the console's model.
#pragma once

#include <vector>

#include "smf/smf.h"

namespace testsupport {

// The globals of a loaded file as at program start: no input stream, no header, format
// and division 0, nothing loaded, no running status, no track anywhere. The buffer
// pointers stay. Defined here so that programs without the test library (the fuzz
// targets) share it.
inline void reset_file_globals() {
    smf_reset();
}

// Every global as at program start: no buffers (a fixture that needs them sets them
// after), the loaded file's globals, the player's (stopped, TEMPO 1048576, the system's
// timer not saved), the interface's, the selector's table, view and F_name; then the DOS
// services (dos_reset), the console's model (console_reset), the machine (stopped if it
// ran, and every device off the bus), the MIDI sink (closed, its drops and failure
// forgotten) and the wire (nothing connected or held). Call it with interrupts on. Frees
// no buffer: the pointers are only forgotten.
void reset_system();

// Gives the system zeroed load and work buffers of Buffer_size bytes each: the song a
// load buffer from the far heap (Buffer_top and Buffer at its start; freed by the next
// reset_system), F_buff the start of work, held in the vector.
void use_buffers(std::vector<unsigned char>& work);

} // namespace testsupport
