// Tick timer and playback control: priming the tracks, the interrupt hook, the tick
// length and the tempo keys.
#include <algorithm>
#include <cassert>
#include <cstddef>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "player/player.h"
#include "player/song_map.h"
#include "player/timer_test_hooks.h"
#include "smf/smf.h"

std::vector<track_state> Midi(Track_slots);
int Cnt = 0;
uint32_t TEMPO = 1048576;
platform::InterruptRoutine Int_vect = nullptr;
std::vector<unsigned char*> Midi_end(Track_slots);
bool Sys_timer_saved = false;
bool Sys_irq0_masked = false;
uint32_t Played_ticks = 0;
std::atomic<bool> Paused{false};
Track_set Playing_set = Track_set::loaded;
bool Send_sysex = false;
bool Exact_timer = false;
unsigned Tempo_percent = 100;
uint32_t Quarter_us = 500'000;
int Tick_interrupts = interrupts_per_tick;
Count_schedule Schedule;
uint32_t Written_count = 0;
bool Tick_zero = false;
bool Tick_restarted = false;
bool Request_before_play = false;

namespace {

using platform::pic_mask_port; // master 8259: bit 0 masks IRQ0, the timer
using platform::pic_timer_vector;
using platform::pit_control_port;
using platform::pit_counter0_port;
constexpr uint8_t counter0_mode2 = 0x34;     // counter 0, low then high byte, mode 2, binary
constexpr uint8_t counter0_mode0 = 0x30;     // the same in mode 0: no count, no interrupt
constexpr uint8_t ocw3_read_requests = 0x0A; // 8259: port 0x00 reads the request register
// Under the exact timer the song's tick 0 comes two such periods after play: 1 ms.
constexpr uint32_t lead_in_count = 1'250;
// The shortest period the schedule writes (a count of 1 is not allowed in mode 2), and
// the longest ideal one: a tick of longer periods gets more interrupts, so a period
// written after a tempo change can make up for the one already running.
constexpr uint32_t min_count = 2;
constexpr uint64_t max_ideal_count = 32'768;
constexpr uint32_t max_count = 65'536;
// The most ticks one interrupt plays, where a tick is shorter than 2 counts.
constexpr uint64_t max_ticks_per_period = 65'536;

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

namespace {

// Fractions of a count: whole counts and a remainder over den.
struct Counts {
    uint64_t whole;
    uint64_t rem;
};

Counts add(Counts a, uint64_t step, uint64_t den) {
    a.rem += step % den;
    a.whole += step / den + a.rem / den;
    a.rem %= den;
    return a;
}

// a less step / den, never below 0.
Counts sub(Counts a, uint64_t step, uint64_t den) {
    uint64_t whole = step / den;
    const uint64_t rem = step % den;
    if (a.rem < rem) {
        a.rem += den;
        ++whole;
    }
    a.rem -= rem;
    if (a.whole < whole) return Counts{0, 0};
    a.whole -= whole;
    return a;
}

void (*Counter_started_hook)() = nullptr; // a test's host preempting play

// Counter 0 stopped (mode 0 takes no count and raises nothing): no period ends until
// start_exact_counter.
void stop_counter0() {
    platform::outp(pit_control_port, counter0_mode0);
}

// Counter 0, stopped, started afresh under the exact timer (the control word starts a
// period now) for two lead-in periods; the first interrupt writes the schedule's first
// period, which starts at the second, the song's tick 0.
void start_exact_counter() {
    Schedule = retimed(Count_schedule{}, Quarter_us, Division, Tempo_percent, &Tick_interrupts);
    Schedule.ideal = Schedule.ideal_rem = Schedule.actual = 0; // from tick 0 on
    platform::outp(pit_control_port, counter0_mode2);
    platform::outp(pit_counter0_port, lead_in_count & 0xFF);
    platform::outp(pit_counter0_port, lead_in_count >> 8);
    Written_count = lead_in_count;
}

// Whether IRQ0's request waits at the interrupt controller.
bool irq0_requested() {
    platform::outp(platform::pic_command_port, ocw3_read_requests);
    return platform::inp(platform::pic_command_port) & 0x01;
}

} // namespace

Count_period next_period(const Count_schedule& s) {
    Count_schedule n = s;
    const Counts ideal = add(Counts{s.ideal, s.ideal_rem}, s.step, s.den);
    n.ideal = ideal.whole;
    n.ideal_rem = ideal.rem;
    // Behind the ideal by a period written before a tempo change: made up as far as the
    // counter's range allows, the rest in the periods after.
    uint64_t count = ideal.whole > s.actual ? ideal.whole - s.actual : 0;
    count = std::clamp<uint64_t>(count, min_count, max_count);
    n.actual = s.actual + count;
    return Count_period{static_cast<uint32_t>(count), n};
}

Count_schedule retimed(const Count_schedule& s, uint32_t quarter_us, int division, unsigned percent,
                       int* tick_interrupts) {
    // A tick is quarter_us / division x 100 / percent microseconds, 2.5 counts each:
    // quarter_us x 250 / (division x percent) counts, over the tick's interrupts.
    const uint64_t tick_step = uint64_t{quarter_us} * 250;
    const uint64_t tick_den = uint64_t(division > 0 ? division : 1) * (percent > 0 ? percent : 1);
    uint64_t interrupts = interrupts_per_tick;
    while (tick_step / (tick_den * interrupts) >= max_ideal_count)
        interrupts += interrupts_per_tick;
    // A tick shorter than 16 counts gets fewer interrupts (4, 2, 1), so that no ideal
    // period is under the shortest count: clamped periods would add up to more than the
    // tick, and the song would play slow.
    while (interrupts > 1 && tick_step < uint64_t{min_count} * tick_den * interrupts)
        interrupts /= 2;
    // Shorter than 2 counts: several ticks in one interrupt, as many as make a period of
    // 2 counts or more (a tempo of 0, whose ticks take no time, the most the handler takes).
    uint64_t ticks = 1;
    if (tick_step < uint64_t{min_count} * tick_den) {
        const uint64_t need = uint64_t{min_count} * tick_den;
        ticks = tick_step == 0
                    ? max_ticks_per_period
                    : std::min<uint64_t>((need + tick_step - 1) / tick_step, max_ticks_per_period);
    }
    *tick_interrupts = static_cast<int>(interrupts);
    const uint64_t den = tick_den * interrupts;
    const uint64_t step = tick_step * ticks;
    // Back to the end of the period before the last one written, then on by the new step.
    Counts at = sub(Counts{s.ideal, s.ideal_rem}, s.step, s.den);
    if (den != s.den)
        at.rem = static_cast<uint64_t>(static_cast<unsigned __int128>(at.rem) * den / s.den);
    at = add(at, step, den);
    return Count_schedule{step, den, at.whole, at.rem, s.actual, static_cast<uint32_t>(ticks)};
}

Count_schedule restarted(const Count_schedule& s, uint32_t running_count, uint32_t quarter_us,
                         int division, unsigned percent, int* tick_interrupts) {
    // retimed puts the last period's ideal end one new step past the tick; the restart
    // starts afresh from the tick itself, where the running period began.
    Count_schedule r = retimed(s, quarter_us, division, percent, tick_interrupts);
    const Counts at = sub(Counts{r.ideal, r.ideal_rem}, r.step, r.den);
    r.ideal = at.whole;
    r.ideal_rem = at.rem;
    r.actual = s.actual >= running_count ? s.actual - running_count : 0;
    return r;
}

void timer_retime() {
    timer_retime(platform::cpu_in_interrupt() ? Retime::at_tick : Retime::from_next_period);
}

void timer_retime(Retime how) {
    if (!Exact_timer) {
        set_interbul(TEMPO);
        return;
    }
    if (Division <= 0) return; // no tick length: counter 0 runs on as it is
    if (how == Retime::at_tick) {
        // A tempo event in the handler's tick: counter 0 restarts at the tick (a control
        // word cuts the running period) with the new tick's first period; the handler
        // writes the one after it as every interrupt does.
        Schedule = restarted(Schedule, Written_count, Quarter_us, Division, Tempo_percent,
                             &Tick_interrupts);
        Tick_restarted = true;
        const Count_period first = next_period(Schedule);
        Schedule = first.next;
        Written_count = first.count;
        const uint32_t loaded = first.count & 0xFFFF; // 65,536 is loaded as 0
        platform::outp(pit_control_port, counter0_mode2);
        platform::outp(pit_counter0_port, loaded & 0xFF);
        platform::outp(pit_counter0_port, loaded >> 8);
        return;
    }
    // Elsewhere (a seek, the tempo percentage) the running period ends as written: the
    // next one makes up for it.
    const int before = Tick_interrupts;
    Schedule = retimed(Schedule, Quarter_us, Division, Tempo_percent, &Tick_interrupts);
    // Within a tick whose interrupts changed, the count left is scaled to the new number.
    if (Tick_interrupts != before && Cnt > 0)
        Cnt = std::max(1, static_cast<int>(int64_t{Cnt} * Tick_interrupts / before));
}

void set_tempo_percent(unsigned percent) {
    const bool was_enabled = hold_interrupts();
    Tempo_percent = std::clamp(percent, tempo_percent_min, tempo_percent_max);
    const bool playing = get_vector(pic_timer_vector) == timer_int;
    const uint32_t played = Played_ticks;
    if (Exact_timer && Division > 0) {
        TEMPO = tempo_of_quarter(Quarter_us);
        if (playing) timer_retime();
    }
    release_interrupts(was_enabled);
    // The ticks from here on play at the new percentage (the one running partly).
    if (playing) stretch_from(played);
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
    Playing_set = Ch_converted ? Track_set::converted : Track_set::loaded;
    Cnt = interrupts_per_tick;
    Played_ticks = 0;
    Paused = false;
    stretch_from(0);
    mask_timer();
    // A second play without end_play would save timer_int itself and never give the
    // system's routine back.
    if (get_vector(pic_timer_vector) != timer_int) Int_vect = get_vector(pic_timer_vector);
    set_vector(pic_timer_vector, timer_int);
    if (Exact_timer && Division > 0) {
        // The second interrupt is the song's tick 0, two lead-in periods from now: the
        // first may be one a hold in the dispatcher began before the counter restarted.
        Cnt = 2;
        Tick_zero = true;
        // IRQ0 opens while counter 0 stands, before the song's periods begin: one that ends
        // while this foreground still holds interrupts off (a host preempting it here) is
        // raised with its own deadline and run at the enable, as any held-off period, its
        // count written before the next period ends. Masked, it would wait at the
        // controller, the next period would end without that count, and the song after
        // tick 0 would lose the difference between a lead-in period and its first.
        stop_counter0();
        unmask_timer();
        // A request from before play, which the controller held while IRQ0 was masked, is
        // taken now (the handler lets it pass): left waiting, the song's first period
        // would merge into it. One its raiser still holds is let pass when it comes.
        Request_before_play = irq0_requested();
        if (Request_before_play) {
            platform::enable();
            platform::disable();
        }
        start_exact_counter();
        if (Counter_started_hook != nullptr) Counter_started_hook();
    } else {
        Tick_zero = false;
        Request_before_play = false;
        unmask_timer();
        set_interbul(TEMPO);
    }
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
    // The exact timer's tick, over the tempo percentage, in whole microseconds for row 24.
    if (Exact_timer && Division > 0)
        return static_cast<uint32_t>(uint64_t{quarter_us} * 100 /
                                     (uint64_t(Division) * Tempo_percent));
    // Division widened with its sign: an SMPTE division gives a huge divisor and 0.
    return quarter_us / static_cast<uint32_t>(static_cast<int32_t>(Division));
}

uint32_t timer_count(uint32_t tempo) {
    // 2.5 counts per microsecond and eight interrupts per tick: tempo x 2.5 / 8.
    return ((tempo * 5) >> 4) & 0xFFFF;
}

uint64_t tick_length_ps(uint32_t quarter_us) {
    return tick_length_ps_at(quarter_us, Tempo_percent);
}

uint64_t tick_length_ps_at(uint32_t quarter_us, unsigned percent) {
    if (Division == 0) return 0;
    // The exact timer plays the file's tick over the tempo percentage (to the picosecond).
    if (Exact_timer && Division > 0)
        return uint64_t{quarter_us} * 100'000'000 / (uint64_t(Division) * percent);
    return old_tick_length_ps(tempo_of_quarter(quarter_us));
}

uint64_t old_tick_length_ps(uint32_t tempo) {
    const uint32_t count = timer_count(tempo);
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

namespace {

// A tempo key: under the exact timer a percent of the file's tempo, held over its tempo
// events; under the old one TEMPO a hundredth shorter (up) or longer (down), from here to
// the file's next tempo event.
void tempo_key(bool up) {
    if (Exact_timer) {
        set_tempo_percent(Tempo_percent + (up ? 1 : -1));
        tempo_report();
        return;
    }
    const bool was_enabled = hold_interrupts(); // the handler writes TEMPO and counter 0 too
    TEMPO = up ? TEMPO - TEMPO / 100 : TEMPO + TEMPO / 100;
    set_interbul(TEMPO);
    const bool playing = get_vector(pic_timer_vector) == timer_int;
    const uint32_t played = Played_ticks;
    const uint32_t tempo = TEMPO;
    release_interrupts(was_enabled);
    if (playing) stretch_keyed(played, tempo);
    tempo_report();
}

} // namespace

void tempo_up() {
    tempo_key(true);
}

void tempo_down() {
    tempo_key(false);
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
    Quarter_us = default_quarter_us;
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
    Playing_set = Track_set::loaded;
    Send_sysex = false;
    Exact_timer = false;
    Tempo_percent = 100;
    Quarter_us = default_quarter_us;
    Tick_interrupts = interrupts_per_tick;
    Schedule = Count_schedule{};
    Written_count = 0;
    Tick_zero = false;
    Tick_restarted = false;
    Request_before_play = false;
}

void timer_set_counter_started_hook(void (*hook)()) {
    Counter_started_hook = hook;
}
