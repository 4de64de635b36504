// The sinks' table entries and the helpers they share. Only the sink sources include this.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct MidiSinkOps {
    const char* name;
    bool sounding; // a synthesizer listens: closing sends all notes off first
    // value: the whole SMF98_MIDI_OUT text, for messages; arg: the text after "name:";
    // has_arg tells "name:" from "name". Returns 0, or -1 with a message in *error.
    int (*open)(const std::string& value, const std::string& arg, bool has_arg, std::string* error);
    bool (*can_take)();
    // One byte stamped time_us, the time it is due (perhaps still to come).
    void (*write)(uint8_t byte, uint64_t time_us);
    // The interrupts due after after_us were withdrawn: what waits stamped after that time
    // is dropped.
    void (*withdraw)(uint64_t after_us);
    void (*flush)();
    // Everything written so far is delivered; time_us is the time of closing.
    int (*close)(uint64_t time_us, std::string* error);
};

extern const MidiSinkOps midi_sink_synth;
extern const MidiSinkOps midi_sink_wav;
extern const MidiSinkOps midi_sink_alsa;
extern const MidiSinkOps midi_sink_log;

// Closes the open sink and puts ops in its place, already open (the recorder, a log over a
// descriptor); value names it in messages (ops.name when empty).
void midi_sink_use(const MidiSinkOps& ops, const std::string& value = "");

// Whether the open sink's file is to be dropped at its close (midi_sink_drop_output).
bool midi_sink_output_dropped();

// For a sink's own thread: it failed while it ran (what: "log: No space left on device").
// The first one stands until the sink closes.
void midi_sink_report_failure(const std::string& what);
// "SMF98_MIDI_OUT=VALUE: TEXT", or with the option midi_sink_given_by named
std::string midi_sink_message(const std::string& value, const std::string& text);
// The same for the sink's file at path that cannot be made or written, in the program's
// words (midi_sink_file_phrase).
std::string midi_sink_file_message(const std::string& value, const std::string& path,
                                   const std::string& reason);
// Keeps libasound's error printer (used by ALSA and by FluidSynth's ALSA driver) off the
// terminal.
void midi_sink_silence_alsa();
// The synthesizer on the audio device with the usual soundfont, for the default choice.
// Returns 0 when both could be opened, else -1 with what failed and what to set in *why;
// prints nothing either way.
int midi_sink_synth_open_default(std::string* why);
// Checks that path names a readable SoundFont 2 file. "" when it does, else the reason.
std::string midi_sink_check_soundfont(const std::string& path);

} // namespace platform
