// For tests only: a sink that records every byte, the soundfont search places, and a look
// into the synthesizer. The programs never use these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A sink for tests that records every byte with its time. As a synthesizer it also gets
// the all-notes-off sequence at closing, as the synth, wav and alsa sinks do.
struct MidiSinkByte {
    uint8_t byte;
    uint64_t time_us;
    bool operator==(const MidiSinkByte&) const = default;
};
void midi_sink_open_recorder(bool as_synthesizer = false);
std::vector<MidiSinkByte> midi_sink_recorded();
// How many bytes midi_sink_recorded() would return (without copying them).
size_t midi_sink_recorded_count();
// Only the bytes of what midi_sink_recorded() returns.
std::vector<uint8_t> midi_sink_recorded_bytes();
void midi_sink_clear_recorded();

// The log sink writing into a descriptor the caller keeps open (a pipe), named value
// ("log:NAME") in messages. 0, or -1 with the reason.
int midi_sink_open_log_on(int fd, const std::string& value, std::string* error);

// The places searched after SMF98_SOUNDFONT (files, or folders whose *.sf2 files are taken
// in name order). An empty list restores the usual ones.
void midi_sink_set_soundfont_search(const std::vector<std::string>& places);

// The voices sounding in the synth sink's synthesizer; -1 when synth is not open.
int midi_sink_synth_voices();

} // namespace platform
