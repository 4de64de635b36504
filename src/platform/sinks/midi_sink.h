// Where the MIDI OUT of the board and the serial port goes, chosen by SMF98_MIDI_OUT:
//   synth[:SOUNDFONT]     FluidSynth on the audio device
//   wav:FILE              the same synthesizer rendered into a WAV file in performance time
//   alsa[:CLIENT:PORT]    an ALSA sequencer output port named smf98
//   log:FILE              one line per byte: its deadline in microseconds of the clock, the
//                         byte in hex, how late it was handed over in microseconds
//   none                  board installed, nothing connected to it
//   absent                no board on the bus
// Unset or empty: synth where a soundfont and an audio output can be opened, else none.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Opens the sink that value names (the syntax above; empty for the default). Returns 0, or
// -1 with a message naming the value in *error and no sink open. An open sink is closed
// first.
int midi_sink_open(const std::string& value, std::string* error);
// The same with the value of SMF98_MIDI_OUT.
int midi_sink_open_from_env(std::string* error);
// The option the value came from, as messages name it: "--render" gives "--render VALUE:
// TEXT"; "" (the default) gives "SMF98_MIDI_OUT=VALUE: TEXT". implied: the start of the
// value that the option itself stands for and the user did not type ("alsa:" for -p),
// left out of the messages.
void midi_sink_given_by(const std::string& option, const std::string& implied = "");
// The words of a sink's file (log:FILE, wav:FILE) that cannot be made or written are the
// program's, as for its other outputs: phrase(path, reason) gives them, reason being the
// failed call's errno in words or the write path's reason. Until a program gives its
// phrase (null: again so), the message says "PATH: REASON".
using Sink_file_phrase = std::string (*)(const std::string& path, const std::string& reason);
void midi_sink_file_phrase(Sink_file_phrase phrase);
// Sends sustain off, All Notes Off and All Sound Off on all sixteen channels where a
// synthesizer listens (synth, wav, alsa), then closes. Returns 0, or -1 with a message
// naming the sink, its file and the reason when it failed while it ran (a log or WAV file
// that could not be written, an audio output that failed, a soundfont that did not load).
int midi_sink_close(std::string* error = nullptr);

// A run that failed before it began: the open sink's file (wav:FILE, log:FILE) is dropped
// when the sink closes, and an old FILE stays as it was. Until the next open.
void midi_sink_drop_output();

// Where the MIDI goes, in words for a status line: "synth TimGM6mb" (the soundfont's
// name), otherwise the value as set ("log:/tmp/x.log", "none"); "" when closed.
std::string midi_sink_destination();
// When the default fell back to none: what could not be opened and which variable to
// set, one line. "" otherwise.
std::string midi_sink_fallback_reason();
// False only for "absent": no board answers on the bus.
bool midi_sink_board_present();

// False while the sink cannot take another byte (its queue is full).
bool midi_sink_can_take();
// One byte off the wire, stamped time_us: the time it is due, in clock_now_us's count (an
// interrupt's output comes ahead of it, and the sink places it at that time). A full queue
// is waited for at most
// wait_us; then the byte is dropped and counted (the count goes into midi_sink_close's
// message), and false returned. Dropped without a count when no sink is open.
bool midi_sink_write(uint8_t byte, uint64_t time_us, uint64_t wait_us = 0);
// The interrupts due after after_us were withdrawn (the timer stopped, IRQ0 masked, its
// routine replaced, the sink closing): what the sink holds stamped after that is dropped.
void midi_sink_withdraw(uint64_t after_us);
// Bytes dropped so since the sink opened.
uint64_t midi_sink_dropped();
// A failure the open sink met while it ran, at once, in words for a status line ("log: No
// space left on device"); "" while none. The close reports it too.
std::string midi_sink_failure();
// Runs as midi_sink_close begins, before anything else reaches the sink (what holds bytes
// for later drops them). Null: none.
void midi_sink_set_closing_hook(void (*hook)());

// The soundfont: SMF98_SOUNDFONT, else the first of the usual Debian places that holds
// one. "" when there is none.
std::string midi_sink_find_soundfont();

// The synthesizer's gain (synth and wav) in decibels against FluidSynth's full scale
// (gain 1.0), from -60 to 20; taken when the sink opens. The default leaves no sample
// clipped in a WAV of any song of the corpus (bench/README.md).
constexpr double midi_sink_default_gain_db = -20; // gain 0.1; FluidSynth's own is 0.2
constexpr double midi_sink_min_gain_db = -60;
constexpr double midi_sink_max_gain_db = 20;
void midi_sink_set_gain_db(double db);
double midi_sink_gain_db();

// The sequencer's ports an output can be connected to (they take events and subscriptions),
// for -l: a header line, then one line each, "CLIENT:PORT  client name  port name". 0, or
// -1 with the reason in *error ("no ALSA sequencer: ...").
int midi_sink_list_ports(std::string* listing, std::string* error);

// Waits until every byte written so far has reached the synthesizer, sequencer or file.
void midi_sink_flush();

// ---- For tests (more in midi_sink_test_hooks.h) ----

bool midi_sink_is_open();
// The sink's name as SMF98_MIDI_OUT spells it ("synth", "wav", ...); "" when closed.
std::string midi_sink_name();
// Closes the open sink and forgets the drops, failure, closing hook, option and file
// phrase it had.
void midi_sink_reset();

} // namespace platform
