// The conversions of smf98split beside smf98's split: every track chunk of a file found,
// format 1 input merged by time before its split, the merge into one format 0 track, and
// the tempo map in a track of its own ahead of the sixteen channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

// smf98split's load: files of up to 64 MiB (read_limit), every track chunk, chunks of
// other types stepped over as smf98play steps over them. The load buffer holds the
// read limit and a byte more.
constexpr long Split_read_limit = 64L * 1024 * 1024;
Load_limits split_load_limits(long read_limit = Split_read_limit);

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
// With names, the merge notes where each source track's track name (FF 03) and instrument
// name (FF 04) stand in the output, for a split to place them on names->track_of that
// track (No_route: as every other meta).
struct Name_routes {
    std::vector<int16_t> track_of;           // per source track: 0-15, Conductor_track or No_route
    std::vector<Split_placement> placements; // the names met, in the output's order
};
constexpr int16_t No_route = -2;
void merge_tracks(const Source_track* tracks, size_t count, std::vector<unsigned char>* out,
                  long* channel_events, Name_routes* names = nullptr);
// The channel of the track's first channel message (0-15), No_route when it has none.
int16_t first_channel(const Source_track& track);

// The tempo map of a split into seventeen tracks: tempo, time signature, key signature,
// SMPTE offset and marker metas, taken out of the walk with their absolute times.
struct Conductor {
    std::vector<unsigned char> data; // track data so far, without its end-of-track
    uint32_t step = 0;               // absolute time in ticks of its last event
    long events = 0;                 // events taken
};

// What smf98split asks of one conversion.
struct Convert_options {
    int format = 1;         // 1: split by channel; 0: merge into one track
    bool conductor = false; // a split's tempo map in a track 0 of its own
    // A format 1 split's source tracks may be given up once merged (their memory back to
    // the system while the split runs): for a caller that converts each load once.
    bool release_source = false;
    bool host_limits = false; // the split's sizes from the track (the work buffer grown to
                              // fit), not smf98's
    bool omit_empty = false;  // a split writes only the channels' tracks that hold a
                              // channel message (the conductor track too)
};

// A finished conversion, ready to be written.
struct Converted {
    struct Chunk {
        const unsigned char* data;
        size_t size;
    };
    int format = 1;                    // the header's format word
    std::vector<Chunk> chunks;         // the track chunks' data, in order
    std::vector<unsigned char> merged; // a merge's track, or the merged source of a split
    Conductor conductor;               // the tempo map of a split with --conductor
    long channel_events[16] = {};      // the channel messages of each channel
    std::vector<int> chunk_channels;   // what each chunk holds: its channel 0-15, or -1 for
                                       // the conductor track (a merge's one chunk: -1)
    long system_statuses = 0;          // F1-F6 and F8-FE status bytes in the tracks read
    long ignored_chunks = 0;           // chunks not converted: other types, and a format 0
                                       // file's track chunks after its first
    long ignored_tracks = 0;           // of those, track chunks (format 0 after its first)
    int damaged_track = 0;             // a track cut off by the end of the file, from 1; 0 none
    uint64_t missing = 0;              // the bytes that track lacks
    int cut_track = 0;     // a track with an event that runs past its end, from 1; 0 none
    uint64_t cut_at = 0;   // that event's place in its track's data
    uint64_t cut_left = 0; // the track's bytes from it on, not converted
};

// Converts the loaded file: a format 0 file's first track, or every track of a format 1
// file merged by time, split by channel (with smf98's rules, so that a format 0 file
// gives smf98's tracks) or merged into one track. Format 2 and other formats are refused.
// 0, or -1 with the reason in *error.
int convert_loaded(const Convert_options& options, Converted* out, std::string* error);
// Writes the converted file into a stream open for writing, which it closes: the loaded
// file's prefix, the header chunk (the loaded division) and the track chunks. 0, or -1
// with the reason in *error (any existing file of that name then left as it was).
int write_chunks_to(const Converted& c, platform::Stream* fp, const char* name, std::string* error);
// The same into the named file.
int write_chunks(const Converted& c, const char* name, std::string* error);

// The line -v gives for a conversion: the channel messages of each channel that has any
// ("ch1 120 ch10 98"), the conductor track's events, the chunks passed over, and for a
// split that left out empty tracks, which channel each written track holds.
std::string converted_summary(const Converted& c);
// The line for a track cut off by the end of the file; empty when none was.
std::string damage_message(const Converted& c);
// The line for a track with an event that runs past the track's end (a meta or sysex
// whose length says more than the track holds): the events after it are lost. Empty
// when none had one.
std::string cut_message(const Converted& c);
// The line for system common and real-time status bytes read; empty when there were none.
std::string system_status_message(const Converted& c);

// The work buffer for a split of a source track of track_bytes bytes with no limits but
// memory's: blocks that grow with the track, so that a long track takes few moves, and
// room for the worst case (every event's delta time grown to four bytes). F_buff is
// reallocated when it is too small. 0, or -1 with the reason when memory runs out.
int split_buffer_for(long track_bytes, Split_limits* limits, std::string* error);
// The work buffer's size as split_buffer_for knows it, back to smf98's (Buffer_size).
void split_buffer_reset();
