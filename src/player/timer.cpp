// Tick timer and playback control: priming the tracks, the interrupt hook, the tick
// length and the tempo keys.
#include <cassert>
#include <cstddef>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "player/player.h"
#include "player/song_map.h"
#include "smf/smf.h"

std::vector<track_state> Midi(Track_slots);
int Cnt = 0;
uint32_t TEMPO = 1048576;
platform::InterruptRoutine Int_vect = nullptr;
std::vector<unsigned char*> Midi_end(Track_slots);
bool Sys_timer_saved = false;
bool Sys_irq0_masked = false;
uint32_t Played_ticks = 0;
volatile bool Paused = false;

namespace {

using platform::pic_mask_port; // master 8259: bit 0 masks IRQ0, the timer
using platform::pic_timer_vector;
using platform::pit_control_port;
using platform::pit_counter0_port;
constexpr uint8_t counter0_mode2 = 0x34; // counter 0, low then high byte, mode 2, binary
constexpr uint8_t counter0_mode0 = 0x30; // the same in mode 0: no count, no interrupt

void mask_timer() {
    const uint8_t mask = platform::inp(pic_mask_port);
    if (!Sys_timer_saved) {
        Sys_timer_saved = true;
        Sys_irq0_masked = mask & 0x01;
    }
    platform::outp(pic_mask_port, mask | 0x01);
}

void unmask_timer() {
    platform::outp(pic_mask_port, platform::inp(pic_mask_port) & ~0x01);
}

// Holds the timer interrupt off; returns whether the caller had interrupts on, for
// release_interrupts to give that state back.
bool hold_interrupts() {
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    return was_enabled;
}

void release_interrupts(bool was_enabled) {
    if (was_enabled) platform::enable();
}

// Primes one track for the handler.
void prime_track(size_t i) {
    assert(!platform::interrupts_enabled()); // the handler reads Midi[i]
    Midi[i] = primed_track(Ch_top[i], Ch_end[i]);
    Midi_end[i] = Ch_end[i];
}

} // namespace

track_state primed_track(unsigned char* top, const unsigned char* end) {
    track_state t{};
    if (top == nullptr || end == nullptr || top >= end) return t;
    // A first delta time that runs to the track's end leaves nothing to play.
    const Delta_step first = step_first_delta(top, end);
    if (!first.whole) return t;
    t.pointer = const_cast<unsigned char*>(first.next);
    t.time = first.ticks;
    t.status = 0x90;
    return t;
}

void play() {
    // The handler shares Midi and Cnt: they are primed with interrupts off, so that no tick
    // can see a half-primed track even when IRQ0 was left open.
    platform::disable();
    // One player per entry of Ch_top; the handler never runs while they are resized.
    assert(Ch_end.size() == Ch_top.size());
    Midi.resize(Ch_top.size());
    Midi_end.resize(Ch_top.size());
    for (size_t i = 0; i < Midi.size(); ++i)
        prime_track(i);
    Cnt = interrupts_per_tick;
    Played_ticks = 0;
    Paused = false;
    mask_timer();
    // A second play without end_play would save timer_int itself and never give the
    // system's routine back.
    if (get_vector(pic_timer_vector) != timer_int) Int_vect = get_vector(pic_timer_vector);
    set_vector(pic_timer_vector, timer_int);
    unmask_timer();
    set_interbul(TEMPO);
    platform::enable();
}

void end_play() {
    mask_timer();
    if (Int_vect != nullptr) set_vector(pic_timer_vector, Int_vect);
    if (Midi_IF == 1) set_midi_boad();
}

void start_play() {
    end_play();
    play();
}

uint32_t tempo_of_quarter(uint32_t quarter_us) {
    // Division widened with its sign: an SMPTE division gives a huge divisor and 0.
    return quarter_us / static_cast<uint32_t>(static_cast<int32_t>(Division));
}

uint32_t timer_count(uint32_t tempo) {
    // 2.5 counts per microsecond and eight interrupts per tick: tempo x 2.5 / 8.
    return ((tempo * 5) >> 4) & 0xFFFF;
}

uint64_t tick_length_ps(uint32_t quarter_us) {
    if (Division == 0) return 0;
    const uint32_t count = timer_count(tempo_of_quarter(quarter_us));
    const uint64_t period = count == 0 ? 65'536 : count; // a loaded 0 counts 65,536
    return uint64_t{interrupts_per_tick} * period * platform::pit_clock_ns * 1000;
}

void set_interbul(uint32_t tempo) {
    const uint32_t count = timer_count(tempo);
    platform::outp(pit_control_port, counter0_mode2);
    platform::outp(pit_counter0_port, count & 0xFF);
    platform::outp(pit_counter0_port, count >> 8);
}

platform::InterruptRoutine get_vector(int vector_number) {
    return platform::dos_getvect(vector_number);
}

void set_vector(int vector_number, platform::InterruptRoutine int_routine) {
    platform::dos_setvect(vector_number, int_routine);
}

void tempo_up() {
    const bool was_enabled = hold_interrupts(); // the handler writes TEMPO and counter 0 too
    TEMPO = TEMPO - TEMPO / 100;
    set_interbul(TEMPO);
    release_interrupts(was_enabled);
    tempo_report();
}

void tempo_down() {
    const bool was_enabled = hold_interrupts();
    TEMPO = TEMPO + TEMPO / 100;
    set_interbul(TEMPO);
    release_interrupts(was_enabled);
    tempo_report();
}

void tempo_report() {
    const bool was_enabled = hold_interrupts();
    const uint32_t tempo = TEMPO;
    release_interrupts(was_enabled);
    platform::gotoxy(1, 24);
    platform::printf("tempo=%3ud", tempo);
}

void tempo_after_load() {
    // Without a tempo event a file plays at 500,000 us per quarter note; the start value
    // of TEMPO would play it 50 to 250 times too slowly. SMPTE (negative) and zero
    // divisions give no ticks per quarter note: TEMPO stays as it is.
    if (Division <= 0) return;
    const bool was_enabled = hold_interrupts();
    TEMPO = tempo_of_quarter(default_quarter_us);
    release_interrupts(was_enabled);
}

void restore_timer() {
    if (get_vector(pic_timer_vector) == timer_int) end_play();
    if (!Sys_timer_saved) return;
    const bool was_enabled = hold_interrupts();
    platform::outp(pit_control_port, counter0_mode2);
    platform::outp(pit_counter0_port, platform::pit_system_count0 & 0xFF);
    platform::outp(pit_counter0_port, platform::pit_system_count0 >> 8);
    const uint8_t mask = platform::inp(pic_mask_port);
    platform::outp(pic_mask_port, Sys_irq0_masked ? mask | 0x01 : mask & ~0x01);
    release_interrupts(was_enabled);
    Sys_timer_saved = false;
}

void park_timer() {
    if (get_vector(pic_timer_vector) == timer_int) end_play();
    const bool was_enabled = hold_interrupts();
    mask_timer();
    // Mode 0 waits for a count before it counts: counter 0 raises nothing until the next
    // start (or restore_timer) loads one.
    platform::outp(pit_control_port, counter0_mode0);
    release_interrupts(was_enabled);
}

void playback_reset() {
    Midi.assign(Track_slots, track_state{});
    Midi_end.assign(Track_slots, nullptr);
    Cnt = 0;
    TEMPO = 1048576;
    Int_vect = nullptr;
    Sys_timer_saved = false;
    Sys_irq0_masked = false;
    Played_ticks = 0;
    Paused = false;
}
