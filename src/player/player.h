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
// What s does in on_play: a start from the beginning; notes that a running playback left
// on are silenced first, since the restart never sends their note-offs.
void restart_play();
// Sustain off and All Notes Off on every channel, once after playback from on_play has
// stopped: the engine sends no note-offs when it stops. Call with playback stopped.
void notes_off();
void dump_header();
void dump_buffer(int ch);
