// The rules of the Standard MIDI File format that every reader and writer of it shares:
// big-endian numbers, variable-length quantities, the first delta time of a track, the
// end-of-track event and the walk over a track's events. One copy of each.
#pragma once

#include <cstddef>
#include <cstdint>

// Numbers in chunk heads: big-endian, most significant byte first.
inline uint32_t read_be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t read_be16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Writes the low `bytes` bytes of v at to, most significant first.
inline void put_be(unsigned char* to, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        to[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)) & 0xFF);
    }
}

// The end-of-track meta event, and the same with a delta time of 0 before it.
constexpr unsigned char End_of_track[3] = {0xFF, 0x2F, 0x00};
constexpr unsigned char Closing_end_of_track[4] = {0x00, 0xFF, 0x2F, 0x00};

// A variable-length quantity at p, read no further than end: the bytes with bit 7 set
// and the one after them, at most max_bytes in all (the last of those ends it whatever
// its bit 7). Each byte adds its low seven bits, most significant first.
struct Vlq {
    uint32_t value; // a byte at or past end counts as 0; bits above 32 are lost
    size_t length;  // its bytes, a last one cut off by end included
    bool whole;     // all of them lie before end
};
constexpr int Vlq_unbounded = 0x7FFFFFFF; // max_bytes for a quantity of any length
constexpr int Vlq_max_bytes = 4;          // a delta time after an event, and every length
Vlq read_vlq(const unsigned char* p, const unsigned char* end, int max_bytes);

// A track's first delta time: every byte with bit 7 set and the one after them, however
// many there are (smf98 steps over it so, and its player reads it so). A delta time
// after an event has at most four bytes.
Vlq read_first_delta(const unsigned char* top, const unsigned char* end);

// The bytes of the shortest variable-length quantity for v, at most max_bytes: four for a
// delta time after an event, where bits 28 to 31 of a larger value are dropped; five
// (Vlq_first_bytes) hold any value, as a track's first delta time may.
constexpr int Vlq_first_bytes = 5;
int vlq_length(uint32_t v, int max_bytes = Vlq_max_bytes);
// Writes that quantity at out; returns its number of bytes.
int put_vlq(uint32_t v, unsigned char* out, int max_bytes = Vlq_max_bytes);

// The end-of-track event FF 2F 00 stands at ptr, whole before end.
bool is_end_of_track(const unsigned char* ptr, const unsigned char* end);

// One event of a track walk.
struct Walk_event {
    const unsigned char* at; // its first byte (a status byte, or a data byte under running status)
    uint32_t size;           // its bytes, without the delta time after it
    uint64_t time;           // its absolute time in ticks, the first delta time counted
    unsigned char status;    // the running status it is measured under (0 before any)
};

// The channel (0-15) of a walked event that is a channel message, its own status byte or
// the running status it follows; -1 for any other event.
inline int event_channel(const Walk_event& ev) {
    const unsigned status = ev.at[0] >= 0x80 ? ev.at[0] : ev.status;
    return status >= 0x80 && status < 0xF0 ? static_cast<int>(status & 0x0F) : -1;
}

// The walk over one track's events that every reader makes: past the first delta time,
// then event by event with the measuring rules, each event's bytes and its delta time
// bounded by end. It stops at the end-of-track event FF 2F 00, at the end of the data, or
// at an event cut off by it. Each walk has its own running status, 0 at its start unless
// given; the measurement's global Status is left as it was.
class Track_walk {
  public:
    // A walk that has stopped before any event.
    Track_walk() : Track_walk(nullptr, nullptr) {}
    Track_walk(const unsigned char* top, const unsigned char* end, unsigned char status = 0);
    // The next event into *ev; false once the walk has stopped.
    bool next(Walk_event* ev);
    // Where the walk stands: the next event, the end-of-track event, or where it stopped.
    const unsigned char* position() const { return at_; }
    // The time of the event at position(): the end-of-track's time once it is reached.
    uint64_t time() const { return time_; }
    // The walk stopped at an end-of-track event (position() is on it).
    bool at_end_of_track() const { return ended_; }
    // The first delta time was whole before end.
    bool started() const { return started_; }
    // The walk stopped at an event that runs past end (position() is on it).
    bool cut_off() const { return cut_off_; }
    // The running status after the events walked (the one an event cut off by end set
    // included).
    unsigned char status() const { return status_; }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
    uint64_t time_ = 0;
    unsigned char status_ = 0;
    bool ended_ = false;
    bool started_ = false;
    bool stopped_ = false;
    bool cut_off_ = false;
};
