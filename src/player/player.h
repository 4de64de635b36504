// Tick timer, interrupt hook, tempo, tick handler, and the player console.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

struct track_state {
    unsigned char* pointer; // next byte to interpret; null: finished or absent
    uint32_t time;          // ticks until the event at pointer is due
    uint8_t status;         // the track's running status
};

extern track_state Midi[16];
extern int Cnt;                          // timer interrupts left until the next tick
extern uint32_t TEMPO;                   // tick length in microseconds
extern platform::InterruptRoutine Int_vect; // vector 8 as it was before play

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

void on_play();
void dump_header();
void dump_buffer(int ch);
