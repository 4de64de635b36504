// Where the MIDI OUT of the board and the serial port goes, chosen by SMF98_MIDI_OUT:
//   synth[:SOUNDFONT]     FluidSynth on the audio device
//   wav:FILE              the same synthesizer rendered into a WAV file in performance time
//   alsa[:CLIENT:PORT]    an ALSA sequencer output port named smf98
//   log:FILE              one line per byte: microseconds of the clock, byte in hex
//   none                  board installed, nothing connected to it
//   absent                no board on the bus
// Unset or empty: synth where a soundfont and an audio output can be opened, else none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Opens the sink that value names (the syntax above; empty for the default). Returns 0, or
// -1 with a message naming the value in *error and no sink open. An open sink is closed
// first.
int midi_sink_open(const std::string& value, std::string* error);
// The same with the value of SMF98_MIDI_OUT.
int midi_sink_open_from_env(std::string* error);
// Sends sustain off, All Notes Off and All Sound Off on all sixteen channels where a
// synthesizer listens (synth, wav, alsa), then closes. Returns 0, or -1 with a message
// when the sink could not finish its output (a WAV file that could not be written).
int midi_sink_close(std::string* error = nullptr);

bool midi_sink_is_open();
// Where the MIDI goes, in words for a status line: "synth TimGM6mb" (the soundfont's
// name), otherwise the value as set ("log:/tmp/x.log", "none"); "" when closed.
std::string midi_sink_destination();
// When the default fell back to none: what could not be opened and which variable to
// set, one line. "" otherwise.
std::string midi_sink_fallback_reason();
// The sink's name as SMF98_MIDI_OUT spells it ("synth", "wav", ...); "" when closed.
std::string midi_sink_name();
// False only for "absent": no board answers on the bus.
bool midi_sink_board_present();

// False while the sink cannot take another byte (its queue is full).
bool midi_sink_can_take();
// One byte off the wire at time_us (clock_now_us()). Dropped when no sink is open.
void midi_sink_write(uint8_t byte, uint64_t time_us);
// Waits until every byte written so far has reached the synthesizer, sequencer or file.
void midi_sink_flush();

// Output held for its time. The dispatcher may take an interrupt ahead of its deadline;
// what the routine sends then waits until the deadline, so that it reaches the sink on
// time, or never when the foreground stops that interrupt first. One interrupt's output
// is held at a time. Times are on the dispatcher's timeline (dispatcher_clock_ns).
//
// From now on this thread's writes are held, for an interrupt due at due_ns. Once that
// time has come, a write goes out at once, after any held before it.
void midi_sink_hold_begin(int64_t due_ns);
// This thread's writes go out again. True when held bytes wait for midi_sink_hold_release.
bool midi_sink_hold_end();
// Sends the held bytes now, in order. False when there were none left to send (dropped).
bool midi_sink_hold_release();
// Whether a byte of the last hold went to the sink, and when the first one did.
bool midi_sink_hold_first_out(int64_t* when_ns);
// The foreground stopped the interrupt that is held (masked it, replaced its routine,
// stopped the timer) at now_ns: bytes due after that are dropped, as that interrupt
// would never have run; bytes already due go out now.
void midi_sink_hold_cancel(int64_t now_ns);

// The soundfont: SMF98_SOUNDFONT, else the first of the usual Debian places that holds
// one. "" when there is none.
std::string midi_sink_find_soundfont();
// For tests: the places searched after SMF98_SOUNDFONT (files, or folders whose *.sf2
// files are taken in name order). An empty list restores the usual ones.
void midi_sink_set_soundfont_search(const std::vector<std::string>& places);

// For tests: the voices sounding in the synth sink's synthesizer; -1 when synth is not open.
int midi_sink_synth_voices();

// A sink for tests that records every byte with its time. As a synthesizer it also gets
// the all-notes-off sequence at closing, as the synth, wav and alsa sinks do.
struct MidiSinkByte {
    uint8_t byte;
    uint64_t time_us;
    bool operator==(const MidiSinkByte&) const = default;
};
void midi_sink_open_recorder(bool as_synthesizer = false);
std::vector<MidiSinkByte> midi_sink_recorded();
// Only the bytes of what midi_sink_recorded() returns.
std::vector<uint8_t> midi_sink_recorded_bytes();
void midi_sink_clear_recorded();

} // namespace platform
