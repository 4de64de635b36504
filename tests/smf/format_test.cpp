// The format's shared rules: big-endian numbers, the variable-length quantity written and
// read back, the first delta time of any length, and the track walk every reader makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "smf/smf.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Format, BigEndianNumbersRoundTrip) {
    // The bytes differ within most of these values, so a wrong byte order shows: 0x1234 stored in
    // four bytes must give 00 00 12 34.
    for (const uint32_t v : {0u, 1u, 0x80u, 0x1234u, 0x00FF00FFu, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        unsigned char b[4];
        put_be(b, v, 4);
        EXPECT_EQ(b[0], v >> 24);
        EXPECT_EQ(b[3], v & 0xFF);
        EXPECT_EQ(read_be32(b), v);
        // With a size of 2 the low half of v goes to b[0] and b[1], so 0xDEADBEEF reads back as
        // 0xBEEF. The upper half is dropped, not refused.
        put_be(b, v, 2);
        EXPECT_EQ(read_be16(b), v & 0xFFFF);
    }
}

TEST(Format, TheQuantityWrittenIsTheShortestAndReadsBack) {
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    // The values sit on both sides of each 7-bit boundary. 16383 is fourteen one bits and fills
    // two bytes, while 16384 needs a third: 1, 0, 0 in groups of seven, with the high bit set on
    // all but the last byte.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        // Four bytes at most: bits 28 to 31 are dropped.
        {0x10000005, {0x80, 0x80, 0x80, 0x05}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char out[Vlq_max_bytes] = {};
        const int n = put_vlq(c.value, out);
        // A wrong count ends the test here, because n bounds the ranges built from out below.
        ASSERT_EQ(n, vlq_length(c.value));
        EXPECT_EQ(Bytes(out, out + n), c.bytes);
        const Vlq back = read_vlq(out, out + n, Vlq_max_bytes);
        EXPECT_TRUE(back.whole);
        EXPECT_EQ(back.length, static_cast<size_t>(n));
        // The mask matches the four-byte limit: 0x10000005 comes back as 5, though it still takes
        // four bytes.
        EXPECT_EQ(back.value, c.value & 0x0FFFFFFF);
    }
    // A first delta time may take five bytes, and so holds every value whole.
    for (const uint32_t v : {0x7Fu, 0x0FFFFFFFu, 0x10000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(v);
        unsigned char out[Vlq_first_bytes] = {};
        const int n = put_vlq(v, out, Vlq_first_bytes);
        // This formula fits only the values listed above. One from 0x80 to 0x1FFFFF would take two
        // or three bytes and need its own branch.
        EXPECT_EQ(n, v < 0x80 ? 1 : v < 0x10000000 ? 4 : 5);
        const Vlq back = read_first_delta(out, out + n);
        EXPECT_EQ(back.value, v);
        EXPECT_EQ(back.length, static_cast<size_t>(n));
    }
}

TEST(Format, TheFirstDeltaTimeHasAnyNumberOfBytes) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t value;
        size_t length;
        bool whole;
    };
    // In the cut-off case the missing byte counts as a zero and is included in the length: 1, then
    // 1 * 128 + 0, then 128 * 128 + 0 = 16384. The length of 3 is thus one more than the bytes
    // present, and only whole tells the caller so.
    const Case cases[] = {
        {"one byte", {0x60, 0x90}, 0x60, 1, true},
        {"five bytes of zeros", {0x80, 0x80, 0x80, 0x80, 0x00, 0x90}, 0, 5, true},
        {"five bytes, the top bits past 32 lost",
         {0x8F, 0xFF, 0xFF, 0xFF, 0x7F},
         0xFFFFFFFF,
         5,
         true},
        {"cut off by the end of the data", {0x81, 0x80}, 128 * 128, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Vlq q = read_first_delta(c.bytes.data(), c.bytes.data() + c.bytes.size());
        EXPECT_EQ(q.value, c.value);
        EXPECT_EQ(q.length, c.length);
        EXPECT_EQ(q.whole, c.whole);
    }
}

struct Walked {
    std::vector<size_t> offsets; // each event's place in the track
    std::vector<uint64_t> times;
    // The running status in force at each event; a meta event reports the channel status before
    // it, not 0xFF.
    std::vector<unsigned char> statuses;
    bool end_of_track;
    // Includes the delta time before the end of track, so it can be later than the last entry of
    // times.
    uint64_t end_time;
};

Walked walk(const Bytes& track) {
    Walked w{};
    Track_walk tw(track.data(), track.data() + track.size());
    Walk_event ev{};
    while (tw.next(&ev)) {
        // Under running status an event has no status byte, and its place is that of its first
        // data byte.
        w.offsets.push_back(static_cast<size_t>(ev.at - track.data()));
        w.times.push_back(ev.time);
        w.statuses.push_back(ev.status);
    }
    // next() returns false for an end of track, the end of the data and a cut-off event alike, so
    // the walk is asked which it was.
    w.end_of_track = tw.at_end_of_track();
    w.end_time = tw.time();
    return w;
}

TEST(Format, TheTrackWalkStopsAtEndOfTrackTheDataOrACutOffEvent) {
    struct Case {
        const char* what;
        Bytes track;
        Walked expected;
    };
    // In the first case the delta times are 16, 8, 8 and 4. The events fall at 16, 24 and 32, and
    // the end of track at 36 is not returned as an event. The 0x90 behind it is never reached.
    const Case cases[] = {
        {"running status and a meta between, times from a five-byte first delta",
         {0x80, 0x80, 0x80, 0x80, 0x10, 0x90, 0x3C, 0x40, 0x08, 0xFF,
          0x01, 0x00, 0x08, 0x3C, 0x00, 0x04, 0xFF, 0x2F, 0x00, 0x90},
         {{5, 9, 13}, {16, 24, 32}, {0x90, 0x90, 0x90}, true, 36}},
        {"no end-of-track: the data ends the walk",
         {0x00, 0xC1, 0x05, 0x10, 0x06},
         {{1, 4}, {0, 16}, {0xC1, 0xC1}, false, 16}},
        {"an event cut off by the end of the data is no event",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x05, 'a'},
         {{1}, {0}, {0x90}, false, 0}},
        {"a first delta time cut off: nothing", {0x81}, {{}, {}, {}, false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status = 0xC5; // a walk's running status is its own
        const Walked w = walk(c.track);
        EXPECT_EQ(Status, 0xC5);
        EXPECT_EQ(w.offsets, c.expected.offsets);
        EXPECT_EQ(w.times, c.expected.times);
        EXPECT_EQ(w.statuses, c.expected.statuses);
        EXPECT_EQ(w.end_of_track, c.expected.end_of_track);
        EXPECT_EQ(w.end_time, c.expected.end_time);
    }
    // Status is a global that outlives this test, so it is cleared for whatever runs next.
    Status = 0;
}

TEST(Format, AWalkGivenARunningStatusMeasuresUnderItAndEndsWithItsOwn) {
    // The dump walks from the running status the last measurement left, and leaves the
    // one its walk ends with, the status of an event cut off by the data included.
    struct Case {
        const char* what;
        unsigned char given;
        Bytes track;
        std::vector<size_t> offsets;
        bool end_of_track;
        unsigned char after;
    };
    // Under 0xC0 the events are the single bytes at 1, 3 and 6: 0x40 is read as a delta time, and
    // FF 2F as a two-byte one. The end of track is therefore never seen.
    const Bytes data_first = {0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    const Case cases[] = {
        {"none given: two data bytes", 0x00, data_first, {1}, true, 0x00},
        {"a note on given: two data bytes", 0x90, data_first, {1}, true, 0x90},
        {"a program change given: one data byte, the meta read as data",
         0xC0,
         data_first,
         {1, 3, 6},
         false,
         0xC0},
        {"an event cut off sets it", 0x00, {0x00, 0xC2, 0x05, 0x00, 0x90, 0x3C}, {1}, false, 0x90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 0x85 is neither given to nor expected from any case, so a mix-up of the two statuses
        // would show.
        Status = 0x85; // the global measurement's status is neither read nor changed
        Track_walk tw(c.track.data(), c.track.data() + c.track.size(), c.given);
        std::vector<size_t> offsets;
        Walk_event ev{};
        while (tw.next(&ev))
            offsets.push_back(static_cast<size_t>(ev.at - c.track.data()));
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(tw.at_end_of_track(), c.end_of_track);
        // In the last case offsets holds only the program change at 1, yet the status is already
        // 0x90 from the incomplete note on.
        EXPECT_EQ(tw.status(), c.after);
        EXPECT_EQ(Status, 0x85);
    }
    Status = 0;
}

} // namespace
