// Channel split of a format 0 file and the converted file writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "smf/format.h"

// Converts the loaded file on the console: format test, name prompt, split, writing,
// closing message.
void format_convert();
void write_MThd(platform::Stream* fp);
// A header chunk of the given format and number of tracks, with the loaded division.
void write_header_chunk(platform::Stream* fp, int format, int tracks);
void save_data(platform::Stream* fp, const unsigned char* ptr, uint32_t width);

// The split itself, without the console: smf98 and smf98split run the same steps.

constexpr long Block_size = 1024;       // a track buffer grows by this many bytes
constexpr int Max_blocks = 128;         // blocks of the work buffer for all sixteen tracks
constexpr long Track_reserve = 256;     // free bytes kept behind every track's data
constexpr long Max_track_bytes = 65535; // a track chunk's length, end-of-track included

// The sizes a split works with; the defaults are smf98's. The work buffer at F_buff holds
// at least max_blocks blocks of block_size bytes (at least 16 blocks).
struct Split_limits {
    long block_size = Block_size;
    int max_blocks = Max_blocks;
    long max_track_bytes = Max_track_bytes; // at most 0xFFFFFFFF, the widest chunk length
};

// The longest delta time after an event: four bytes of seven bits (268,435,455 ticks).
constexpr uint32_t Max_delta = 0x0FFFFFFF;
// What carries a longer gap on: an empty text event, Max_delta ticks after the event
// before it; with its delta time, Gap_filler_bytes bytes.
constexpr unsigned char Gap_filler[3] = {0xFF, 0x01, 0x00};
constexpr long Gap_filler_bytes = 4 + static_cast<long>(sizeof Gap_filler);
// The empty text events a gap of delta ticks before an event needs, so that the event
// keeps its time: none up to Max_delta.
uint32_t gap_fillers(uint64_t delta);
// The bytes of that gap: its fillers, then the rest as the event's delta time.
long gap_length(uint64_t delta);
// Writes them at out; returns their number (gap_length).
long put_gap(uint64_t delta, unsigned char* out);

// The work buffer for a split of a source track of track_bytes bytes with no limits but
// memory's: blocks that grow with the track, so that a long track takes few moves, and
// room for the worst case (every event's delta time grown to four bytes). F_buff is
// reallocated when it is too small. 0, or -1 with the reason when memory runs out.
int split_buffer_for(long track_bytes, Split_limits* limits, std::string* error);
// The work buffer's size as split_buffer_for knows it, back to smf98's (Buffer_size).
void split_buffer_reset();

// The tempo map of a split into seventeen tracks: tempo, time signature, key signature,
// SMPTE offset and marker metas, taken out of the walk with their absolute times.
struct Conductor {
    std::vector<unsigned char> data; // track data so far, without its end-of-track
    uint32_t step = 0;               // absolute time in ticks of its last event
    long events = 0;                 // events taken
    long fillers = 0;                // empty text events put in its gaps (put_gap)
};
// Takes the event (size bytes, at absolute time `time`) into the tempo map when it is
// one of its metas. False for every other event.
bool conductor_take(Conductor* c, const unsigned char* e, size_t size, uint32_t time);
// Puts any event into the tempo map's track at absolute time `time`.
void conductor_put(Conductor* c, const unsigned char* e, size_t size, uint32_t time);

// The build record of one output track. Track k's reserved space runs from its dptr to
// the next track's; it is `block` blocks until the blocks run out.
struct bk {
    uint32_t width;      // bytes stored in the track buffer so far
    unsigned char* dptr; // first byte of the track buffer in the work buffer
    uint32_t step;       // absolute time in ticks of the last event stored here
    int16_t block;       // 1024-byte blocks reserved for the track buffer
};

// An event of the source that goes to a track of its own choosing rather than to the
// track of the latest channel message: a source track's name on the track of its first
// channel message. offset: of the event's first byte from the source's first delta time.
struct Split_placement {
    size_t offset;
    int16_t track; // 0-15, or Conductor_track
};
constexpr int16_t Conductor_track = -1; // the tempo map's track (with a conductor only)

// One conversion, from set-up to writing.
struct Split {
    bk data[16];               // the output tracks, one per MIDI channel
    const unsigned char* top;  // the source track's first delta time
    const unsigned char* end;  // one past the source track's last byte
    Track_walk walk;           // the walk over the source track, standing at sptr
    const unsigned char* sptr; // the source event being split
    uint32_t tstep;            // absolute time in ticks of the event at sptr
    int16_t status;            // the last status byte met in the source, 0 before one
    int16_t track;             // the output track of the current event
    int full_track;            // the track that ran out of room, after Split_step::track_full
    long grown_at;             // source bytes before the event that last grew a track
    bool packed;               // the blocks ran out and the tracks were packed
    bool source_ended;         // the walk stopped at the source's end-of-track event
    Split_limits limits;       // the sizes of this split
    Conductor* conductor;      // where the tempo map goes, null to keep it with the channels
    const Split_placement* placements; // events placed by offset, in order; null for none
    size_t placements_left;            // of them, those not yet met
    long fillers; // empty text events put in the tracks' gaps longer than Max_delta (put_gap)
};

// Whether the last load can be converted.
enum class Convert_check {
    ready,
    nothing_loaded, // no load succeeded, or the last one failed
    not_format_0,   // Format is not 0
    no_track,       // the header is not followed by a track chunk
};
Convert_check convert_check();
// Why a file that convert_check() did not call ready is not converted; the console says
// not_format_0 in words of its own.
std::string convert_refusal(Convert_check check);

// What one step of the walk did.
enum class Split_step {
    next,        // the event was stored
    grown,       // the event was stored and a track received new blocks (or all were packed)
    end,         // end of track, or the end of the source data: nothing stored
    track_full,  // the event would take a track past its limit (65,535 bytes): nothing stored
    buffer_full, // the tracks' data would not fit into the work buffer's blocks (128)
};

// Sets up sixteen empty tracks in the work buffer and places sptr on the first event of
// the loaded file's first track. Call after convert_check() said ready.
void split_start(Split* s, const Split_limits& limits = Split_limits{});
// The same set-up for track data of another source, from its first delta time to end.
void split_start_at(Split* s, const Split_limits& limits, const unsigned char* top,
                    const unsigned char* end);
// Splits the event at sptr into its track and moves on to the next event.
Split_step split_event(Split* s);
// The walk without the console, as smf98split makes it: event after event to the end of
// the track. Returns end, track_full or buffer_full.
Split_step split_walk(Split* s);
// The walk on the console: polls the keyboard before every event (ENTER stops the walk
// with Split_step::end, any other key is discarded) and shows the progress count at
// column 35 of row 1 after every growth. Returns end, track_full or buffer_full.
Split_step convert_walk(Split* s);
// Closes every track with end-of-track and points Ch_top and Ch_end at the converted
// tracks. The track of the latest channel message, where the source's own end-of-track
// falls, ends at that event's time, so the song keeps its length; the others end at
// their last event. Returns 0, or -1 when a track had no room left for it (full_track
// names it when it would pass its limit).
int split_finish(Split* s);
// After a failed split: Ch_top and Ch_end back on the loaded file's own tracks.
void split_abandon();
// After a walk that ended with step: finishes the tracks when the walk reached the end,
// abandons them otherwise. Returns end when the converted tracks are in place, else the
// failure for split_message.
Split_step split_close(Split* s, Split_step step);
// The progress count: source bytes from the first delta time to the event that last
// grew a track.
long split_walked(const Split* s);
// The message for a split that ended with track_full or buffer_full.
std::string split_message(Split_step step, const Split* s);

// One track chunk's data, first delta time to end-of-track.
struct Track_chunk {
    const unsigned char* data;
    size_t size;
};
// Writes a converted file into a stream open for writing, which it closes: the prefix
// (the loaded file's bytes before its header), a header chunk of the format with count
// tracks and the loaded division, and the track chunks. 0, or -1 with the reason in
// *error (name is for it); an existing file of that name is then left as it was.
int write_track_chunks_to(platform::Stream* fp, const char* name, const unsigned char* prefix,
                          size_t prefix_size, int format, const Track_chunk* chunks, size_t count,
                          std::string* error);
// The named file opened for a converted file's writing; null with the reason in *error.
platform::Stream* open_converted(const char* name, std::string* error);

// Writes the converted file: the prefix, the header chunk and the sixteen track chunks.
// Returns 0, or -1 with the reason in *error; an existing file is then left as it was.
int write_converted(const Split* s, const char* name, std::string* error);
// The same into a stream already open for writing, which it closes; name is for the
// messages.
int write_converted_to(const Split* s, platform::Stream* fp, const char* name, std::string* error);

// Everything short of the console: check, split to the end, finish, write. Returns 0,
// or -1 with the reason in *error (nothing written then).
int convert_to_file(const char* name, std::string* error,
                    const Split_limits& limits = Split_limits{});
// The same into a stream already open for writing, which it closes (fclose) or, on a
// failure before the writing, drops (fdiscard).
int convert_to_stream(platform::Stream* fp, const char* name, std::string* error,
                      const Split_limits& limits = Split_limits{});
