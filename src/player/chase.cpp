// A seek's chase: the song walked ahead of the player with the tick handler's own steps,
// sending nothing, to the channels' state at a tick.
#include <vector>

#include "player/player.h"
#include "player/song_map.h"
#include "player/song_walk.h"
#include "player/transport.h"
#include "smf/smf.h"

uint32_t chase_to(uint32_t tick, Chase* out) {
    for (Channel_state& c : out->channel)
        channel_clear(&c);
    out->tempo = nullptr;
    out->sysex.clear();
    std::vector<Song_cursor> tracks = prime_tracks(Ch_top, Ch_end);
    walk_song(tracks, tick, [out](size_t, const Event_step& e, uint64_t) {
        if (e.kind == Event_kind::channel) {
            channel_apply(&out->channel[e.status & 0x0F], e.status, e.data[0],
                          e.data_bytes == 2 ? e.data[1] : 0);
        } else if (e.kind == Event_kind::tempo) {
            out->tempo = e.data;
        } else if (e.kind == Event_kind::sysex) {
            out->sysex.push_back(e);
        }
    });
    // The players as they stand after the walk, for the handler to go on from the tick.
    out->players.resize(tracks.size());
    out->ends.resize(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        track_state t = tracks[i].t;
        if (t.pointer != nullptr) t.time = static_cast<uint32_t>(tracks[i].at - tick);
        out->players[i] = t;
        out->ends[i] = i < Ch_end.size() ? Ch_end[i] : nullptr;
    }
    return song_end_tick();
}
