// Tick timer, interrupt hook, tempo, tick handler, and the player console.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/machine/cpu.h"

constexpr int interrupts_per_tick = 8; // timer interrupts in one MIDI tick

struct track_state {
    unsigned char* pointer; // next byte to interpret; null: finished or absent
    uint32_t time;          // ticks until the event at pointer is due
    uint8_t status;         // the track's running status
};

// One player per track of Ch_top, in its order (at least sixteen, as Ch_top): play sizes
// it with interrupts off, and only the tick handler writes it after that.
extern std::vector<track_state> Midi;
extern int Cnt;                             // timer interrupts left until the next tick
extern uint32_t TEMPO;                      // tick length in microseconds
extern platform::InterruptRoutine Int_vect; // vector 8 as it was before play
// One past the last byte of each track being played (from Ch_end, set by play): the tick
// handler never reads there and finishes the track when an event would run past it.
extern std::vector<unsigned char*> Midi_end;
// The system's timer as the player found it: set once the player has masked IRQ0 for the
// first time, with IRQ0's mask bit as the system had it then.
extern bool Sys_timer_saved;
extern bool Sys_irq0_masked;
// Ticks the handler has counted since play primed the tracks (a seek sets it): the events
// due in ticks up to this one have been interpreted.
extern uint32_t Played_ticks;
// While set, the handler lets its interrupts pass without counting: the position holds.
extern std::atomic<bool> Paused;
// Which tracks the players walk: the loaded file's own, or a conversion's in the work
// buffer. Play records it from Ch_converted when it primes the players from Ch_top, and so
// does a seek, whose chase primes them from Ch_top too; a conversion made while they play
// leaves them, and it, as they are. Foreground only.
enum class Track_set { loaded, converted };
extern Track_set Playing_set;

// The tick handler's reading of one event and of one delta time, for every walk that must
// agree with what it plays (the song map, a seek's chase). Pure: they send nothing.
enum class Event_kind {
    channel,      // a channel message (or any other status byte): status and data are sent
    tempo,        // meta event 0x51: its three data bytes are the microseconds a quarter note
    end_of_track, // meta event 0x2F: the track is finished
    skipped,      // every other meta event; 0xF0 and 0xF7 events unless Send_sysex
    sysex,        // with Send_sysex: an 0xF0 event (sent as 0xF0 and its data) or an 0xF7
                  // escape (its data sent as it stands)
    cut,          // the track's data ends inside the event: the track is finished
};
struct Event_step {
    Event_kind kind;
    uint8_t status;            // channel: the status byte sent; a meta event: its type;
                               // sysex: 0xF0 or 0xF7
    int data_bytes;            // channel: 1 or 2; a meta event, sysex: its length
    const unsigned char* data; // channel: the first data byte; a meta event, sysex: its data
    const unsigned char* next; // the delta time after the event; null when the track
                               // ends with it (a tempo whose length runs past the end)
};
// The event at p (p < end) of a track whose running status is status.
Event_step step_event(const unsigned char* p, const unsigned char* end, uint8_t status);
struct Delta_step {
    bool whole;                // false: the data ends inside the delta time; the track ends
    uint32_t ticks;            // 0: the next event is due in the same tick
    const unsigned char* next; // the next event
};
// The delta time at p, bounded by end: at most three bytes with bit 7 set and the byte
// after them added whole.
Delta_step step_delta(const unsigned char* p, const unsigned char* end);
// The first delta time of a track as play reads it: any number of bytes. Under the old
// timer ticks is at least 1 (a first event at delta 0 is due on the first tick, like one
// at delta 1); under the exact timer it is the delta itself (0: due in the first
// interrupt's tick 0).
Delta_step step_first_delta(const unsigned char* p, const unsigned char* end);
// A track player moved over its next event as the handler moves it (the running status
// too); it is finished (null pointer) when the track ended there or its data ran out.
Event_step track_event(track_state& t, const unsigned char* end);
// ...and over the delta time after it: true when the next event is due in the same tick;
// otherwise t.time holds the delay, or the track finished.
bool track_delta(track_state& t, const unsigned char* end);
// A text meta event (types 1 to 7: text, copyright, name, instrument, lyric, marker, cue).
inline bool is_text(const Event_step& e) {
    return e.data != nullptr && e.status >= 0x01 && e.status <= 0x07 && e.next != nullptr;
}
// How counter 0 takes a new tick length under the exact timer: restarted at the tick now
// played (a control word cuts the period running since the tick's interrupt: the tick
// handler's tempo events), or from the next period on, the running one ending as
// written (a seek, the tempo percentage). The old timer restarts counter 0 either way.
enum class Retime { at_tick, from_next_period };
// A tempo event's three bytes: sets TEMPO from them and Division, and programs the timer
// (at the tick inside the handler, else from the next period).
void tempo_event(const unsigned char* data);
void tempo_event(const unsigned char* data, Retime how);
// Sends an 0xF0 event as 0xF0 and its data, an 0xF7 escape as its data alone: the bytes
// the file means to be on the wire (the handler in place, a seek's chase before the
// channels' state).
void sysex_send(const Event_step& e);
// The tick length in microseconds that a tempo of quarter_us a quarter note sets: divided
// by Division widened with its sign (an SMPTE division gives 0); under the exact timer
// also over Tempo_percent (the whole microseconds of the tick it plays, for row 24).
// Division must not be 0.
uint32_t tempo_of_quarter(uint32_t quarter_us);
// The count set_interbul loads into counter 0 for a tick of tempo microseconds (a loaded
// 0 counts 65,536).
uint32_t timer_count(uint32_t tempo);
// A track primed as play primes it, from its first delta time at top to end.
track_state primed_track(unsigned char* top, const unsigned char* end);

// ---- smf98play's player, true to the file (smf98's keeps the old machine's ways) ----

// The file's 0xF0 events (read by their length) and 0xF7 escapes are sent in their place
// among the channel messages. Off (the old player): they are passed over, an 0xF0 event
// by a scan for its 0xF7. Every walk that steps events (step_event) follows it.
extern bool Send_sysex;
// The exact timer: counter 0's periods carry the fraction of the file's tick length, so
// that every tick falls at the file's tempo map to within one count, however long the
// song. Off: the old machine's arithmetic (a whole-microsecond tick, eight equal counts).
extern bool Exact_timer;
// Under the exact timer: the tempo as a percentage of the file's, held over its tempo
// events (100: the file's own). The old timer's tempo keys change TEMPO instead.
extern unsigned Tempo_percent;
constexpr unsigned tempo_percent_min = 1;
constexpr unsigned tempo_percent_max = 1000;
// Sets Tempo_percent (clamped to the range above) and, while playing, retimes the ticks
// from the next interrupt on. No effect on the old timer's TEMPO.
void set_tempo_percent(unsigned percent);
// The file's microseconds per quarter note now (500,000 until its first tempo event).
extern uint32_t Quarter_us;
// Timer interrupts in one tick under the exact timer: 8, or a multiple of 8 for ticks too
// long for eight periods of at most 32,768 counts (104.9 ms), or 4, 2 or 1 for ticks too
// short for eight periods of at least 2 counts (6.4 us); the handler reloads Cnt with
// it. Always 8 under the old timer.
extern int Tick_interrupts;

// The exact timer's schedule of counter 0, one period at a time. The ideal end of the
// last period written is ideal + ideal_rem / den counts after the song's tick 0; its actual
// end is actual counts after it. Each period adds step / den to the ideal; its count is
// the whole part of the ideal end less the actual end, so the counts alternate and their
// sum never strays a count from the ideal.
struct Count_schedule {
    uint64_t step = 0;      // the ideal period, in counts times den
    uint64_t den = 1;       // the fraction's denominator (Division x Tempo_percent x ticks)
    uint64_t ideal = 0;     // whole counts
    uint64_t ideal_rem = 0; // and the fraction, 0 <= ideal_rem < den
    uint64_t actual = 0;    // whole counts
    uint32_t ticks = 1;     // ticks a period, above 1 only for ticks shorter than 2 counts
                            // (one interrupt a tick then, which plays that many)
};
struct Count_period {
    uint32_t count;      // the period's count, 2 to 65,536
    Count_schedule next; // the schedule with that period written
};
// The next period of the schedule. Pure: a fast-forward over silence advances the counts
// exactly as the interrupts would, by calling it once per period.
Count_period next_period(const Count_schedule& s);
// The schedule with its last period's step (from the tick that ended before it) replaced
// by the step of a tick of quarter_us at the division and tempo percentage given, and
// the interrupts of one such tick in *tick_interrupts.
Count_schedule retimed(const Count_schedule& s, uint32_t quarter_us, int division, unsigned percent,
                       int* tick_interrupts);
// The schedule from a tick at which counter 0 restarts (a control word cuts the period that
// began there, of running_count, the last one written): its ideal and actual ends at the
// tick, and the step of a tick of quarter_us. No period of it is written yet.
Count_schedule restarted(const Count_schedule& s, uint32_t running_count, uint32_t quarter_us,
                         int division, unsigned percent, int* tick_interrupts);
// The schedule as it stands: the periods written to counter 0, the last one ahead of the
// one running (a count written without a control word is taken when the running period
// ends), and the count counter 0 holds for its next reload.
extern Count_schedule Schedule;
extern uint32_t Written_count;
// Set by a tempo event's restart of counter 0 at the handler's tick: the interrupt plays
// no more ticks after that one (where it plays several, Schedule.ticks).
extern bool Tick_restarted;
// Set by play under the exact timer: the next tick is the song's tick 0 (nothing counts
// down in it); and IRQ0's request was already waiting when play began.
extern bool Tick_zero;
extern bool Request_before_play;

// Programs counter 0 for the tick of the tempo now: under the exact timer from
// Quarter_us (in the handler restarted at the tick; elsewhere retimed from the next
// period on, or as asked), else set_interbul(TEMPO). Call with the timer interrupt held
// off.
void timer_retime();
void timer_retime(Retime how);

// The timer interrupts to come in which the tick handler would do nothing but count: no
// track is due before the tick after them. 0 when one is due in the next interrupt, or the
// handler does not count (paused, not on vector 8, IRQ0 masked, no track left). Asked
// between interrupts, with none waiting for the CPU.
uint64_t idle_interrupts();
// Moves the machine over n such interrupts at once (n at most idle_interrupts()), on the
// virtual clock: counter 0's periods and the clock (dispatcher_skip_periods), and under
// the exact timer the counts its interrupts write, with Cnt, Played_ticks and every
// track's delay, as after n runs of timer_int. Returns how many it moved over (0 where
// counter 0 does not count or the clock is real).
uint64_t skip_idle_interrupts(uint64_t n);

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
// Stopped in the player, the machine sleeps: stops playback if it runs, masks IRQ0 and
// stops counter 0 (mode 0, no count), so that no interrupt wakes the machine until the
// next start. restore_timer still gives the system its rate back.
void park_timer();
// The playback engine's state as at program start: sixteen empty players, TEMPO 1048576,
// no saved vector, the system's timer not saved. Touches no device.
void playback_reset();
