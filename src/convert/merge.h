// The merge of several tracks into one by absolute time: how smf98split converts a format
// 1 file (merged, then split as smf98 splits a format 0 track) and how it makes a format
// 0 file of any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/convert.h"
#include "smf/smf.h"

// One track chunk of the loaded file, as the loader located it.
using Source_track = Song_track;

// Merges the tracks into one: every event at its absolute time (first delta times
// counted), events of one tick in track order, sysex, escapes and every meta kept, each
// track's end-of-track dropped and one written at the latest track's end (its
// end-of-track, or its last event when it has none). Running status is kept where the
// output allows it; a message whose status differs from the output's last one, or that
// follows a meta or sysex event, gets its status byte written. Appends the track data,
// first delta time to end-of-track, to *out, and counts the channel messages of each
// channel into channel_events (16 entries, added to).
//
// A gap between two events of the merged track longer than a delta time after an event
// holds (Max_delta ticks: the next event is the first of its track, or the latest
// track's end) goes on as put_gap carries it: every event keeps its time. Returns the
// number of empty text events put in.
//
// With names, the merge notes where each source track's track name (FF 03) and instrument
// name (FF 04) stand in the output, for a split to place them on names->track_of that
// track (No_route: as every other meta).
struct Name_routes {
    std::vector<int16_t> track_of;           // per source track: 0-15, Conductor_track or No_route
    std::vector<Split_placement> placements; // the names met, in the output's order
};
constexpr int16_t No_route = -2;
long merge_tracks(const Source_track* tracks, size_t count, std::vector<unsigned char>* out,
                  long* channel_events, Name_routes* names = nullptr);
// The channel of the track's first channel message (0-15), No_route when it has none.
int16_t first_channel(const Source_track& track);
