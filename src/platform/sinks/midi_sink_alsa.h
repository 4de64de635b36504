// The ALSA sequencer sink: an output port named smf98, connected to CLIENT:PORT if given.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

#include "platform/sinks/midi_sink_stream.h"

namespace platform {

// Fills *ev with the sequencer event for one parsed message (source, destination and
// timing left to the caller). False for a message that has no event (none are dropped
// today but undefined ones, which the parser never delivers).
bool midi_sink_alsa_event(const MidiMessage& m, snd_seq_event_t* ev);
// Checks the text after "alsa:": CLIENT:PORT, CLIENT a number or a name, PORT a number.
bool midi_sink_alsa_address_ok(const std::string& arg);

} // namespace platform
