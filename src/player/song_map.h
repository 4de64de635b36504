// The song map: the time of every tick as the player plays it, and back, by the tempo
// events as the tick handler meets them and the tick length the timer makes of each; and
// the tick in which the song ends. Made once a song (again when the tracks or the division
// change), read by the status line, a seek and the song's end.
#pragma once

#include <cstdint>
#include <vector>

#include "smf/smf.h"

// Microseconds a quarter note until a file's first tempo event.
constexpr uint32_t default_quarter_us = 500'000;

// The microseconds a quarter note of a tempo event's three data bytes.
uint32_t tempo_quarter_us(const unsigned char* data);

// One tick at quarter_us a quarter note and the loaded Division, in picoseconds, as the
// timer plays it: under the exact timer the file's own tick over Tempo_percent; under the
// old one eight periods of the count that set_interbul loads for the tick length a tempo
// event sets (timer_count of tempo_of_quarter), however far that is from the file's own
// tick. 0 when Division is 0 (tempo events are passed over).
uint64_t tick_length_ps(uint32_t quarter_us);
// The same at a tempo percentage other than Tempo_percent (the old timer has none).
uint64_t tick_length_ps_at(uint32_t quarter_us, unsigned percent);
// The old timer's tick for a TEMPO of tempo microseconds: eight periods of its count.
uint64_t old_tick_length_ps(uint32_t tempo);

// One stretch of the song as it has been played: from the tick after `from` on, at the
// tempo percentage `percent`, until the next stretch. Under the old timer a tempo key
// sets TEMPO itself (key_tempo), which holds until the file's next tempo event.
struct Tempo_stretch {
    uint64_t from;
    unsigned percent;
    uint32_t key_tempo = 0; // 0: the file's tempo
};

// One tempo in force: from the tick after `from` on, every tick takes tick_ps.
struct Tempo_span {
    uint64_t from;
    unsigned __int128 start_ps; // from the start to the end of tick `from`
    uint64_t tick_ps;
    uint32_t quarter_us; // what the file asks for there
};

struct Song_map {
    Track_list top, end; // the tracks mapped
    int16_t division = 0;
    bool exact_timer = false; // the timing the spans were reckoned for
    unsigned tempo_percent = 100;
    std::vector<Tempo_span> spans; // the first from tick 0, at the default tempo
    uint64_t end_tick = 0;         // the tick in which the last track finishes

    // Whether the division gives ticks a time (not SMPTE, not 0).
    bool timed() const { return division > 0; }
    // Microseconds from the start to the end of tick `ticks`, rounded up.
    uint64_t ticks_to_us(uint64_t ticks) const;
    // The ticks played by us: those that end at or before it.
    uint64_t us_to_ticks(uint64_t us) const;
    // Microseconds from the start to the end of tick `ticks` as the song has been played:
    // each stretch's ticks at its tempo percentage (rounded up). No stretch: ticks_to_us.
    uint64_t played_us(uint64_t ticks, const std::vector<Tempo_stretch>& stretches) const;
    // The ticks played by us as the song has been played (the ticks past the last stretch
    // at its percentage): those that end at or before it, by played_us.
    uint64_t played_ticks(uint64_t us, const std::vector<Tempo_stretch>& stretches) const;
    // The file's microseconds a quarter note once `ticks` ticks have been played.
    uint32_t quarter_after(uint64_t ticks) const;
};

// The map of the given tracks at the loaded Division, made when first asked for.
const Song_map& song_map_of(const Track_list& top, const Track_list& end);
// The map of the tracks in Ch_top.
const Song_map& song_map();
// Forgets every map: call after every load.
void song_map_forget();

// The map of Ch_top, in the handler's 32-bit ticks: the microseconds to the end of tick,
// the tick reached at us, the tick in which the last track ends.
uint64_t song_ticks_to_us(uint32_t tick);
uint32_t song_us_to_ticks(uint64_t us);
uint32_t song_end_tick();

// The stretches of the song playing, in the foreground's hands: play starts one at tick 0
// at the tempo percentage of the start; a change of the percentage while the song plays,
// and a seek, start one at the tick played then (the ticks after it are played at the
// percentage now, whatever the stretches after it said). Empty while nothing plays.
const std::vector<Tempo_stretch>& played_stretches();
// From the tick after `tick` on the song plays at Tempo_percent (and the file's tempo).
void stretch_from(uint64_t tick);
// The old timer's tempo key: from the tick after `tick` on, TEMPO is tempo until the
// file's next tempo event.
void stretch_keyed(uint64_t tick, uint32_t tempo);
// No stretch: nothing plays (a new song, the end of playback).
void stretches_forget();
