// A song walked ahead of the player with the tick handler's own steps, sending nothing:
// for the song map and a seek's chase. Inside the player only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "player/player.h"
#include "smf/smf.h"

// One track's walk: its player as the handler keeps it, and the tick in which its next
// event is interpreted.
struct Song_cursor {
    track_state t;
    const unsigned char* end;
    uint64_t at;
};

// The tracks primed as play primes them.
inline std::vector<Song_cursor> prime_tracks(const Track_list& top, const Track_list& end) {
    std::vector<Song_cursor> tracks;
    tracks.reserve(top.size());
    for (size_t i = 0; i < top.size(); ++i) {
        const track_state t = primed_track(top[i], i < end.size() ? end[i] : nullptr);
        tracks.push_back(Song_cursor{t, i < end.size() ? end[i] : nullptr, t.time});
    }
    return tracks;
}

// The events of a due track, as the handler interprets them in one tick: until one is
// followed by a delay (in c.t.time), or the track finishes.
template <typename Event> void due_events(Song_cursor& c, Event event) {
    do {
        event(track_event(c.t, c.end));
    } while (track_delta(c.t, c.end));
}

// One track walked alone to its end by the same steps: event(step, tick) for every step.
// Returns the tick in which it finished (0: it had nothing to play).
template <typename Event> uint64_t walk_track(Song_cursor& c, Event event) {
    if (c.t.pointer == nullptr) return 0;
    uint64_t tick = c.at;
    for (;;) {
        due_events(c, [&](const Event_step& e) { event(e, tick); });
        if (c.t.pointer == nullptr) return tick;
        tick += c.t.time;
    }
}

// Ticks by the handler's order: tick by tick, in each tick the tracks in turn, each track's
// due events in file order. Calls event(i, step, tick) for every step, while the tick is
// at most until. Returns the tick in which the last track finished (0: none did).
template <typename Event>
uint64_t walk_song(std::vector<Song_cursor>& tracks, uint64_t until, Event event) {
    using Due = std::pair<uint64_t, size_t>; // tick, track
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].t.pointer != nullptr) due.emplace(tracks[i].at, i);
    }
    uint64_t last = 0;
    while (!due.empty() && due.top().first <= until) {
        const uint64_t tick = due.top().first;
        const size_t i = due.top().second;
        due.pop();
        Song_cursor& c = tracks[i];
        due_events(c, [&](const Event_step& e) { event(i, e, tick); });
        if (c.t.pointer == nullptr) {
            last = std::max(last, tick);
            continue;
        }
        c.at = tick + c.t.time;
        due.emplace(c.at, i);
    }
    return last;
}
