// File loader, chunk locator and event measurement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos/dos.h"

constexpr long Read_block = 0xF000;     // one block read: 61,440 bytes
constexpr long Read_limit = 2 * 0xF000; // the most a load reads: 122,880 bytes
constexpr long Buffer_size = 0x20010;   // each of the two far-heap blocks

extern unsigned char* Buffer_top; // start of the load buffer
extern unsigned char* Buffer;     // the locator's scan position
extern unsigned char* F_buff;     // start of the work buffer

extern platform::Stream* Std_file; // the input stream while a load reads; null after it
extern unsigned char* Header;      // the MThd tag in the load buffer; null after a failed load
extern int16_t Format;             // the header's format word
extern int16_t Division;           // the header's division word
extern long Loaded_size;           // bytes the last load put into the load buffer

// The tracks being played and dumped: first delta time of each, null when absent, and
// one past the last byte of each track's data. Set by a load, replaced by a conversion.
// A loaded track's data runs to the MTrk tag that the locator found after it (where its
// declared length pointed, else right after its end-of-track event), else to the end of
// the loaded data; every walk also stops at the track's end-of-track event.
// A load that overwrites the load buffer and fails nulls the entries that pointed into it.
extern unsigned char* Ch_top[16];
extern unsigned char* Ch_end[16];
// The loaded file's own tracks, as the loader found them; a conversion leaves them.
// Null after a load that overwrote the buffer and failed.
extern unsigned char* Src_top[16];
extern unsigned char* Src_end[16];

// The sizes a load works with; the defaults are smf98's, those of the old machine's memory.
// The load buffer at Buffer_top holds buffer_size bytes, more than read_limit.
struct Load_limits {
    long read_limit = Read_limit;   // the longest file loaded
    long buffer_size = Buffer_size; // bytes at Buffer_top
};

// Why a load failed.
enum class Load_error {
    none,
    cant_open, // the file cannot be opened for reading: dos_error() says why
    too_large, // it is longer than the read limit
    no_header, // no header chunk is found
};
extern Load_error Load_failure; // the result of the last load

// Reads the file (at most limits.read_limit bytes) and locates its chunks. none, or the
// reason with a message printed at the cursor. The tick length a load implies is the
// caller's to set (tempo_after_load()).
Load_error load_smf(const char* file_name, const Load_limits& limits);
// The same load from a stream already open for reading (left open); file_name is for
// the messages.
Load_error load_smf_stream(platform::Stream* stream, const char* file_name,
                           const Load_limits& limits);
// smf98's load: load_smf with the default limits. 0, or -1 with the message: "%s can't
// find", "%s is larger than 122880 bytes" or "can't find MThd".
int get_file(const char* file_name);
// Scan from Buffer, bounded by the loaded data; each returns the chunk length, or 0
// when nothing was found (or its length or the header's words lie past the data).
uint32_t find_header();
uint32_t find_track();

// Event measurement. ptr is an event pointer; end bounds the data being walked: no byte
// at or past end is read (such bytes count as 0).
extern unsigned char Status; // running status of the measurement
int size_of_data(const unsigned char* ptr, const unsigned char* end);
int size_of_ptr(const unsigned char* ptr, const unsigned char* end);
uint32_t st_of_ptr(const unsigned char* ptr, const unsigned char* end);
const unsigned char* inc_ptr(const unsigned char* ptr, const unsigned char* end);
// The three measurements of a walk's step at once: *size as size_of_data, *delta as
// st_of_ptr, and the result as inc_ptr.
const unsigned char* measure_event(const unsigned char* ptr, const unsigned char* end, int* size,
                                   uint32_t* delta);

// A variable-length quantity at p, read no further than end: the bytes with bit 7 set
// and the one after them, at most max_bytes in all (the last of those ends it whatever
// its bit 7). Each byte adds its low seven bits, most significant first.
struct Vlq {
    uint32_t value; // a byte at or past end counts as 0; bits above 32 are lost
    size_t length;  // its bytes, a last one cut off by end included
    bool whole;     // all of them lie before end
};
constexpr int Vlq_unbounded = 0x7FFFFFFF; // max_bytes for a quantity of any length
Vlq read_vlq(const unsigned char* p, const unsigned char* end, int max_bytes);
// The end-of-track event FF 2F 00 stands at ptr, whole before end.
bool is_end_of_track(const unsigned char* ptr, const unsigned char* end);
