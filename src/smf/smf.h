// File loader, chunk locator and event measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "smf/format.h"

constexpr long Read_block = 0xF000;      // one block read: 61,440 bytes
constexpr long Read_limit = 2L * 0xF000; // the most a load reads: 122,880 bytes
constexpr long Buffer_size = 0x20010;    // each of the two far-heap blocks

// smf98's globals of the loaded file are views of the current song (loaded_song()), which
// owns the load buffer: show_song sets them, after every load and every change of the
// buffer. Only Buffer, the locator's scan position, and F_buff are their own.
extern unsigned char* Buffer_top; // start of the load buffer (the song's)
extern unsigned char* Buffer;     // the locator's scan position
extern unsigned char* F_buff;     // start of the work buffer

extern platform::Stream* Std_file; // the input stream while a load reads; null after it
extern unsigned char* Header;      // the MThd tag in the load buffer; null after a failed load
extern int16_t Format;             // the header's format word
extern int16_t Division;           // the header's division word
extern long Loaded_size;           // bytes the last load put into the load buffer
extern long Buffer_bytes;          // bytes at Buffer_top: Buffer_size unless a load grew it

// smf98's sixteen tracks: Ch_top and the other track lists never have fewer entries.
constexpr int Track_slots = 16;
using Track_list = std::vector<unsigned char*>;

// The tracks being played and dumped: first delta time of each, null when absent, and
// one past the last byte of each track's data. At least sixteen entries, null past the
// last track; as many as the file has when a load located more. Set by a load, replaced
// by a conversion.
// A loaded track's data runs to the MTrk tag that the locator found after it (where its
// declared length pointed, else right after its end-of-track event), else to the end of
// the loaded data; every walk also stops at the track's end-of-track event.
// A load that overwrites the load buffer and fails nulls the entries that pointed into it.
extern Track_list Ch_top;
extern Track_list Ch_end;
// The loaded file's own tracks, as the loader found them; a conversion leaves them.
// Null after a load that overwrote the buffer and failed.
extern Track_list Src_top;
extern Track_list Src_end;
// Track chunks the last load located, in a row by the locator's rules: the one count
// every program reports. 0 after a failed load.
extern int Track_count;

// Ch_top and Ch_end hold a conversion's tracks (in the work buffer), not the loaded file's.
extern bool Ch_converted;

// Points Ch_top and Ch_end at count tracks of a conversion, null entries after them up
// to sixteen. The player reads them only when it starts, with interrupts off, as this
// does.
void use_tracks(unsigned char* const* top, unsigned char* const* end, int count);
// Ch_top and Ch_end back on the loaded file's own tracks.
void use_loaded_tracks();
// Tracks in Ch_top: the entries before the first null one.
int tracks_in_use();

// The sizes a load works with; the defaults are smf98's, those of the old machine's memory.
struct Load_limits {
    long read_limit = Read_limit; // the longest file loaded
    int max_tracks = Track_slots; // track chunks located; the scan stops after the last
    // false: the file is read into the Buffer_bytes at Buffer_top, which must be more than
    // read_limit. true: a file that does not fit moves the load buffer to a larger block
    // of the far heap (Buffer_top and Buffer_bytes change), as large as it needs.
    bool grow = false;
    // false: the scan for track chunks stops at a chunk of another type, as smf98's does.
    // true: a chunk of another type where the scan looks (after the header, or where a
    // track's declared length points) is stepped over by its length, and the tracks after
    // it are found; the track before it ends there.
    bool other_chunks = false;
};
constexpr int Any_tracks = 0x7FFFFFFF; // max_tracks for every track chunk there is

// Why a load failed.
enum class Load_error {
    none,
    cant_open, // the file cannot be opened for reading: load_reason() says why
    too_large, // it is longer than the read limit
    no_header, // no header chunk is found
    no_memory, // the load buffer cannot grow to hold the file
};

// A block of the far heap with one owner, who frees it (farfree) when letting it go.
class Far_block {
  public:
    Far_block() = default;
    Far_block(unsigned char* block, long bytes) : data_(block), size_(block ? bytes : 0) {}
    Far_block(Far_block&& other) noexcept;
    Far_block& operator=(Far_block&& other) noexcept;
    Far_block(const Far_block&) = delete;
    Far_block& operator=(const Far_block&) = delete;
    ~Far_block();
    unsigned char* data() const { return data_; }
    long size() const { return size_; }

  private:
    unsigned char* data_ = nullptr;
    long size_ = 0;
};

// One track chunk of the loaded file.
struct Song_track {
    const unsigned char* top; // its first delta time
    const unsigned char* end; // one past its data (the end of the file at the latest)
    uint32_t declared;        // its chunk's length field
    uint64_t missing;         // bytes that length runs past the end of the file
};

// The song: the load buffer it owns with the bytes the last load put at its start, the
// header chunk and the track chunks found in them, in the file's order, by the locator's
// rules; or why that load failed. There is one, the current song, which every load
// replaces (loaded_song()).
struct Song {
    Far_block buffer;                      // the load buffer
    size_t size = 0;                       // the bytes the last load put into it
    const unsigned char* header = nullptr; // the MThd tag; null when none was found
    // The header's words; a load that finds no header leaves those of the last one found.
    int16_t format = 0;
    int16_t division = 0;
    std::vector<Song_track> tracks;
    long other_chunks = 0; // chunks of other types stepped over
    Load_error failure = Load_error::none;
    std::string reason; // the failure in words; empty after a success

    const unsigned char* data() const { return buffer.data(); }
    bool loaded() const { return failure == Load_error::none; }
};
// The current song. A load that overwrites the buffer and fails leaves no tracks; one
// whose file cannot be opened leaves the bytes and tracks as they were.
const Song& loaded_song();
// Sets smf98's globals of the loaded file (Buffer_top, Buffer_bytes, Loaded_size, Header,
// Format, Division, Src_top, Src_end, Track_count, and Ch_top and Ch_end unless they hold
// a conversion) from the current song. The loader calls it; nothing else sets them.
void show_song();
// Gives the song a load buffer: a block of bytes from the far heap (farmalloc), freed
// when the song lets it go (smf_free_buffer, or a load that moves to a larger block).
void smf_take_buffer(unsigned char* block, long bytes);
// Frees the song's load buffer; the song holds nothing after it, Buffer_top is null.
void smf_free_buffer();

// Reads the file (at most limits.read_limit bytes) into the song's load buffer and
// locates its chunks. Prints nothing: the song says whether it loaded, or why not
// (failure, and reason in words). The tick length a load implies is the caller's to set
// (tempo_after_load()).
const Song& load_smf(const char* file_name, const Load_limits& limits);
// The same load from a stream already open for reading (left open).
const Song& load_smf_stream(platform::Stream* stream, const Load_limits& limits);
// The song's failure in words, without the file's name: why it could not be opened as
// the system says it ("Permission denied", "Is a directory"), "larger than N bytes", "no
// MThd header found" or "not enough memory to load it". Empty after a load that succeeded.
std::string load_reason();
// smf98's load: load_smf with the default limits. 0, or -1 with smf98's message printed
// at the cursor: "%s can't find", "%s is larger than 122880 bytes\n" or "can't find
// MThd\n".
int get_file(const char* file_name);
// The message get_file prints for a load that failed with error under limits.
std::string load_message(Load_error error, const char* file_name, const Load_limits& limits);
// The loaded file's globals as at program start: no header, nothing loaded, no running
// status (measured by smf98's rule), sixteen null entries in every track list, no reason,
// no tag found. The buffers (the song's load buffer, Buffer, F_buff) stay.
void smf_reset();
// Scan from Buffer, bounded by the loaded data; each returns the chunk length, or 0
// when nothing was found (or its length or the header's words lie past the data).
uint32_t find_header();
uint32_t find_track();

// Event measurement. ptr is an event pointer; end bounds the data being walked: no byte
// at or past end is read (such bytes count as 0).
extern unsigned char Status; // running status of the measurement
// How a status byte of the system common or real-time messages (F1-F6, F8-FE), which a
// file should not hold, is measured. smf98's rule gives F1-F3, F6 and F8-FE two data
// bytes and makes them the running status, and F4/F5 three bytes in all. The wire rule
// gives each its length on a MIDI cable (F1 and F3 one data byte, F2 two, the others
// none), as other readers of files take them: F1-F3 and F6 become the running status,
// F4, F5 and the real-time bytes leave it as it was.
enum class System_rule { pc98, wire };
extern System_rule System_status_rule; // pc98 at start; smf98split takes the wire rule
// A status byte of that kind: F1-F6 or F8-FE.
inline bool is_system_status(unsigned b) {
    return b >= 0xF1 && b <= 0xFE && b != 0xF7;
}
int size_of_data(const unsigned char* ptr, const unsigned char* end);
int size_of_ptr(const unsigned char* ptr, const unsigned char* end);
uint32_t st_of_ptr(const unsigned char* ptr, const unsigned char* end);
const unsigned char* inc_ptr(const unsigned char* ptr, const unsigned char* end);
// The three measurements of a walk's step at once: *size as size_of_data, *delta as
// st_of_ptr, and the result as inc_ptr.
const unsigned char* measure_event(const unsigned char* ptr, const unsigned char* end, int* size,
                                   uint32_t* delta);
