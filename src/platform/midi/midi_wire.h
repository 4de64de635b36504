// The wire between the devices (the MPU-401 board, the 8251) and the open sink, as the
// dispatcher's held output sees it: a tap that sees each byte a device writes before the
// sink does, and a way past the tap. Only machine/held_output.cpp uses this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Sees a byte a device writes: true when it keeps the byte (and sends it later through
// midi_wire_send), false to let it go on to the sink.
using MidiWireTap = bool (*)(uint8_t byte);
// Runs as the sink closes, before anything else reaches it.
using MidiWireClosing = void (*)();
void midi_wire_set_tap(MidiWireTap tap, MidiWireClosing closing);

// Sends n bytes to the open sink now, in order, past the tap, at clock_now_us(); waits
// while the sink's queue is full. Dropped when no sink is open.
void midi_wire_send(const uint8_t* bytes, size_t n);

} // namespace platform
