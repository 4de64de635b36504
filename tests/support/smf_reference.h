// A reading of a Standard MIDI File for tests, written apart from the system's own walks:
// chunks by their declared lengths, events by the common rules (meta, sysex and escape
// lengths as variable-length quantities, running status), and the messages of every
// track merged as a player of all tracks at once sends them. Only for well-formed files.
//
// And songs to read: format 0, 1 or 2 files of any number of tracks and any size, made
// of notes, controllers, long texts, system exclusive and escape events.
#pragma once

#include <cstdint>
#include <vector>

#include "support/smf_bytes.h"

namespace testsupport {

// One channel message as a player sends it: with its status byte, at the tick of the
// song it falls on.
struct Reference_message {
    uint64_t tick;
    Bytes bytes;
};

// Every channel message of every MTrk chunk, ordered by tick, then by chunk, then by the
// order within the chunk. The first event of a track is played on tick 1 when its delta
// time is 0, as on tick 1 when it is 1.
std::vector<Reference_message> reference_play(const Bytes& file);
// The bytes of the messages one after another.
Bytes reference_bytes(const std::vector<Reference_message>& messages);

struct Song_shape {
    uint16_t format = 1;
    int tracks = 1;
    uint16_t division = 96;
    int notes = 4;      // note on and off pairs in each track
    size_t padding = 0; // bytes of text, system exclusive and escape events in each track
    uint32_t seed = 1;  // varies the channels, notes and delta times
};
// A song of that shape: each track's first delta time at least 1, its events a few ticks
// apart, texts of up to 16,383 bytes (two-byte lengths), system exclusive events and
// escapes with lengths of one and two bytes, running status here and there.
Bytes make_song(const Song_shape& shape);

} // namespace testsupport
