// The status line's facts: where the tick handler stands in the song and how long the
// song is, by the player's song map, and the tempo against the file's own.
#include "smf98play/status.h"

#include <algorithm>

#include "platform/machine/cpu.h"
#include "player/player.h"
#include "player/song_map.h"
#include "smf/smf.h"

namespace {

// Where the handler stood at the last look while the song played: a stopped song stays
// there. A conversion keeps every event's time, so the same position holds for it.
uint64_t Last_ticks = 0;

} // namespace

Song_status song_status() {
    // The handler owns Midi, Played_ticks and TEMPO while it is installed: read with it
    // held off.
    const bool was_enabled = platform::interrupts_enabled();
    platform::disable();
    const bool playing = get_vector(8) == timer_int;
    const uint32_t played = Played_ticks;
    const bool paused = Paused;
    bool finished = true;
    for (const track_state& t : Midi)
        finished = finished && t.pointer == nullptr;
    const uint32_t tempo = TEMPO;
    if (was_enabled) platform::enable();

    // A conversion during playback does not stop the loaded tracks: while they play on,
    // the song is theirs, not the conversion's in Ch_top.
    const bool on_loaded = playing && Playing_set == Track_set::loaded && Ch_converted;
    const Song_map& map = on_loaded ? song_map_of(Src_top, Src_end) : song_map();
    Song_status s;
    s.timed = map.timed();
    s.length_ticks = map.end_tick;
    // Each stretch of the song at the tempo percentage it played at (the rest at the
    // percentage now).
    const std::vector<Tempo_stretch>& stretches = played_stretches();
    s.length_us = map.played_us(map.end_tick, stretches);
    s.tracks = static_cast<int>(loaded_song().tracks.size());
    if (playing) {
        s.state =
            finished ? Play_state::at_end : (paused ? Play_state::paused : Play_state::playing);
        Last_ticks = finished ? map.end_tick : std::min<uint64_t>(played, map.end_tick);
    }
    s.played_ticks = Last_ticks;
    s.played_us = map.played_us(Last_ticks, stretches);
    if (s.timed && Exact_timer) {
        s.tempo_percent = Tempo_percent; // held over the file's tempo events
    } else if (s.timed && tempo != 0) {
        const uint32_t file_tick = map.quarter_after(Last_ticks) / uint32_t(map.division);
        s.tempo_percent = static_cast<unsigned>((200ull * file_tick + tempo) / (2ull * tempo));
    }
    return s;
}

void song_status_forget() {
    Last_ticks = 0;
    song_map_forget();
}

void status_reset() {
    song_status_forget();
    status_line_reset();
}
