// One conversion of smf98split from the loaded file to the chunks it writes, on the
// converter's rules: every track chunk of a file found, format 1 input merged by time
// before its split, the merge into one format 0 track, and the tempo map in a track of
// its own ahead of the sixteen channels; the writing of those chunks and the lines -v
// gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/merge.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

// smf98split's load: files of up to 64 MiB (read_limit), every track chunk, chunks of
// other types stepped over as smf98play steps over them. The load buffer holds the
// read limit and a byte more.
constexpr long Split_read_limit = 64L * 1024 * 1024;
Load_limits split_load_limits(long read_limit = Split_read_limit);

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
    using Chunk = Track_chunk;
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
    long gap_fillers = 0;  // empty text events a merge put in a gap longer than a delta
                           // time holds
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
// The line for a merge that carried a gap on empty text events; empty when it did not.
std::string gap_message(const Converted& c);
// The line for system common and real-time status bytes read; empty when there were none.
std::string system_status_message(const Converted& c);
