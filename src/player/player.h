// Tick timer, interrupt hook, tempo, tick handler, and the player console.
#pragma once

#include <cstdint>

#include "platform/machine/cpu.h"

constexpr int interrupts_per_tick = 8; // timer interrupts in one MIDI tick

struct track_state {
    unsigned char* pointer; // next byte to interpret; null: finished or absent
    uint32_t time;          // ticks until the event at pointer is due
    uint8_t status;         // the track's running status
};

extern track_state Midi[16];
extern int Cnt;                             // timer interrupts left until the next tick
extern uint32_t TEMPO;                      // tick length in microseconds
extern platform::InterruptRoutine Int_vect; // vector 8 as it was before play
// One past the last byte of each track being played (from Ch_end, set by play): the tick
// handler never reads there and finishes the track when an event would run past it.
extern unsigned char* Midi_end[16];
// The system's timer as the player found it: set once the player has masked IRQ0 for the
// first time, with IRQ0's mask bit as the system had it then.
extern bool Sys_timer_saved;
extern bool Sys_irq0_masked;
// Ticks the handler has counted since play primed the tracks (a seek sets it): the events
// due in ticks up to this one have been interpreted.
extern uint32_t Played_ticks;
// While set, the handler lets its interrupts pass without counting: the position holds.
extern volatile bool Paused;

// What one event of a track is, as the tick handler reads it.
enum class Step_kind : uint8_t {
    none,    // nothing to act on: a system exclusive event, another meta event, the end
    channel, // a channel message: status, then length (1 or 2) data bytes at data
    tempo,   // a tempo event: its three bytes at data
    text,    // a text meta event (types 1 to 7): type, length bytes at data
};
struct Step {
    Step_kind kind = Step_kind::none;
    uint8_t status = 0; // channel: the status byte; text: the meta type
    const unsigned char* data = nullptr;
    uint32_t length = 0;
};
// The tick handler's reading of the event at t.pointer, bounded by end: advances t past
// it (its running status too) and says what it was. The track is finished (null pointer)
// when it ended there or its data ran out; an event reported with a finish is whole.
Step step_event(track_state& t, const unsigned char* end);
// The delta time after an event, by the handler's rule: true when the next event is due
// at once; otherwise t.time holds the delay, or the track finished.
bool step_delta(track_state& t, const unsigned char* end);
// A tempo event's three bytes: sets TEMPO from them and Division, and programs the timer.
void tempo_event(const unsigned char* data);
// A track primed as play primes it, from its first delta time at top to end.
track_state primed_track(unsigned char* top, const unsigned char* end);

void play();
void end_play();
void start_play();
void set_interbul(uint32_t tempo);
platform::InterruptRoutine get_vector(int vector_number);
void set_vector(int vector_number, platform::InterruptRoutine int_routine);
void tempo_up();
void tempo_down();
void tempo_report();
void timer_int();
// After every successful load: TEMPO from the default 500,000 us per quarter note and a
// positive Division (an SMPTE or zero division leaves it as it is).
void tempo_after_load();
// Gives the timer back to the system before the program ends: stops playback if it runs,
// puts counter 0 back at the system's rate and IRQ0's mask bit as it was before the
// player first masked it. Nothing to do when the player never took the timer.
void restore_timer();

void on_play();
// Why on_play returned: ESC or q, > or PageDown, < or PageUp, or a song that ended (not
// looped) while the player's watch was on.
enum class Player_exit { leave, next, previous, song_end };
extern Player_exit On_play_exit;
// l: the song starts again when it ends.
extern bool Loop_song;
// A song that ends (not looped) ends on_play with Player_exit::song_end: a playlist plays.
extern bool Advance_at_end;
// Sent before every start from the beginning, then 100 ms of quiet: a sound module's
// reset (none: length 0).
extern const unsigned char* Reset_sysex;
extern int Reset_length;
// The key the watch posts when a playing song has ended.
constexpr int key_song_end = 0x1F0;
// Keys of smf98play's transport (pause, seek, loop, the channel view): true when the key
// was one of them and was done.
bool transport_key(int key);
// Between keys, from the console's idle routine: redraws the channel view and posts
// key_song_end when a playing song has ended, until the key loop has taken it.
void player_watch();
void watch_reset(); // the watch as at start: no song's end seen
// The key loop took key_song_end for the end now standing: it is not posted again.
void song_end_taken();
// The key loop's state as at program start (the record of a playback that sounds, the
// loop, the view, the watch).
void player_console_reset();
// What s does in on_play: a start from the beginning; notes that a running playback left
// on are silenced first, since the restart never sends their note-offs.
void restart_play();
// Sustain off and All Notes Off on every channel, once after playback from on_play has
// stopped: the engine sends no note-offs when it stops. Call with playback stopped.
void notes_off();
void dump_header();
void dump_buffer(int ch);
