// Long meta, sysex and escape events in the split, and tracks whose declared length is
// wrong: every event is kept, in its track, at its time.
#include <string>
#include <vector>

#include "convert_fixture.h"

namespace {

using LongEventTest = ConvertTest;

// One event of an output track: the channel of its track and its absolute time.
struct Placed {
    int track;
    uint32_t time;
    Bytes bytes; // as stored, status byte first
    bool operator==(const Placed& o) const {
        return track == o.track && time == o.time && bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& os, const Placed& p) {
    return os << "track " << p.track << " at " << p.time << ", " << p.bytes.size() << " bytes";
}

// The bytes of a length of up to four bytes at p, and its value.
size_t read_length(const Bytes& b, size_t p, uint32_t* value) {
    size_t n = 0;
    *value = 0;
    do {
        *value = *value * 128 + (b[p + n] & 0x7F);
    } while (b[p + n++] >= 0x80 && n < 4);
    return n;
}

// The events of a converted file's sixteen tracks, end-of-track left out. Every event
// of these tests carries its status byte.
std::vector<Placed> events_of(const Bytes& file) {
    std::vector<Placed> out;
    const std::vector<Bytes> tracks = track_chunks(file, 0);
    for (size_t k = 0; k < tracks.size(); ++k) {
        const Bytes& t = tracks[k];
        size_t p = 0;
        uint32_t time = 0;
        while (p < t.size()) {
            uint32_t delta = 0;
            p += read_length(t, p, &delta);
            time += delta;
            size_t n = 0;
            if (t[p] == 0xFF) {
                uint32_t length = 0;
                n = 2 + read_length(t, p + 2, &length) + length;
                if (t[p + 1] == 0x2F) break;
            } else if (t[p] == 0xF0 || t[p] == 0xF7) {
                uint32_t length = 0;
                n = 1 + read_length(t, p + 1, &length) + length;
            } else {
                n = (t[p] & 0xE0) == 0xC0 ? 2 : 3;
            }
            out.push_back(
                {static_cast<int>(k), time, Bytes(t.begin() + long(p), t.begin() + long(p + n))});
            p += n;
        }
    }
    return out;
}

TEST_F(LongEventTest, EventsOfEveryLengthAreStoredWhole) {
    struct Case {
        const char* what;
        Bytes head; // status and type bytes
        size_t body;
    };
    const Case cases[] = {
        {"meta 127", {0xFF, 0x01}, 127},      {"meta 128", {0xFF, 0x01}, 128},
        {"meta 16,383", {0xFF, 0x01}, 16383}, {"meta 16,384", {0xFF, 0x01}, 16384},
        {"sysex 16,383", {0xF0}, 16383},      {"sysex 16,384", {0xF0}, 16384},
        {"sysex 40,000", {0xF0}, 40000},      {"escape 127", {0xF7}, 127},
        {"escape 128", {0xF7}, 128},          {"escape 300", {0xF7}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a program change on channel 4, the long event, and a note 16 ticks later
        const Bytes event = long_event(c.head, c.body, 0x90);
        const Bytes before = {0x00, 0xC3, 0x05};
        const Bytes after = {0x10, 0x93, 0x3C, 0x40};

        // When it is converted
        const std::vector<Bytes> tracks =
            track_chunks(convert(smf0(before + Bytes{0x00} + event + after + end_of_track())), 0);

        // Then track 3 holds all three, the long event byte for byte, and the others
        // nothing but their end
        ASSERT_EQ(tracks.size(), 16u);
        EXPECT_TRUE(tracks[3] == before + Bytes{0x00} + event + after + end_of_track());
        EXPECT_EQ(tracks[3].size(), before.size() + 1 + event.size() + after.size() + 4);
        for (int k = 0; k < 16; ++k) {
            if (k != 3) {
                EXPECT_EQ(tracks[k], end_of_track()) << "track " << k;
            }
        }
    }
}

TEST_F(LongEventTest, ALengthPastTheDataEndsTheWalkThere) {
    struct Case {
        const char* what;
        Bytes event; // with as many data bytes as the file has
    };
    const Case cases[] = {
        {"meta of 200 with 50 bytes", Bytes{0xFF, 0x01, 0x81, 0x48} + Bytes(50, 0x90)},
        {"sysex of 2 MB", Bytes{0xF0, 0x81, 0x80, 0x80, 0x00} + Bytes(100, 0x90)},
        {"meta of 2^28 - 1", Bytes{0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C}},
        {"escape of 2^28 - 1", Bytes{0xF7, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"five-byte length", Bytes{0xF0, 0x81, 0x80, 0x80, 0x81, 0x05, 0x90, 0x3C, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a note, then an event whose length runs past the end of the file
        const Bytes note = {0x00, 0x92, 0x3C, 0x40};

        // When it is converted
        const std::vector<Bytes> tracks =
            track_chunks(convert(smf0(note + Bytes{0x10} + c.event)), 0);

        // Then the note is kept and the cut-off event is not stored in part
        ASSERT_EQ(tracks.size(), 16u);
        EXPECT_EQ(tracks[2], note + end_of_track());
        EXPECT_EQ(tracks[0], end_of_track());
    }
}

TEST_F(LongEventTest, AnEventThatTakesATrackPast65535BytesIsRefused) {
    // Given a sysex of 70,000 bytes, within what a load reads
    load(smf0(Bytes{0x00, 0x90, 0x3C, 0x40, 0x00} + long_event({0xF0}, 70000) + end_of_track()));

    // When it is converted
    std::string error;
    const int result = convert_to_file("out.mid", &error);

    // Then the track limit refuses it, nothing is written and the tracks are the loaded ones
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, "track 1 is over 65535 bytes: nothing written");
    EXPECT_TRUE(files() == std::vector<std::string>{"in.mid"});
    EXPECT_EQ(Ch_top[0], Src_top[0]);
}

TEST_F(LongEventTest, A16384ByteSysexBeforeNotesOnFourChannels) {
    // Given a sysex of 16,384 bytes whose data reads as channel messages, then notes on
    // channels 1 to 4 at known times
    Bytes track = Bytes{0x00} + long_event({0xF0}, 16384, 0x95);
    track.back() = 0xF7;
    std::vector<Placed> expected = {{0, 0, long_event({0xF0}, 16384, 0x95)}};
    expected[0].bytes.back() = 0xF7;
    uint32_t time = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint8_t ch = 0; ch < 4; ++ch) {
            const uint8_t key = static_cast<uint8_t>(0x30 + 4 * round + ch);
            const uint32_t delta = 5u * ch + 7u;
            time += delta;
            track = track + vlq(delta) + Bytes{static_cast<uint8_t>(0x90 | ch), key, 0x40};
            expected.push_back({ch, time, {static_cast<uint8_t>(0x90 | ch), key, 0x40}});
        }
    }
    // The sysex goes with the track of the last channel message before it: none, track 0.
    // The events are listed by track, then time, as the output holds them.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Placed& a, const Placed& b) { return a.track < b.track; });

    // When it is converted
    const Bytes out = convert(smf0(track + end_of_track()));

    // Then every event is in the track of its channel at its absolute time
    const std::vector<Placed> got = events_of(out);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << "event " << i;
    }
}

// The notes of the declared-length cases: two channels, with end of track.
const Bytes Notes = {0x00, 0x90, 0x3C, 0x40, 0x60, 0x91, 0x3E, 0x40, 0x60, 0x80,
                     0x3C, 0x00, 0x60, 0x81, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// Notes without their end of track, and the notes' tracks as they convert.
const Bytes Notes_open(Notes.begin(), Notes.end() - 4);
const Bytes Track0 = {0x00, 0x90, 0x3C, 0x40, 0x81, 0x40, 0x80, 0x3C, 0x00};
const Bytes Track1 = {0x60, 0x91, 0x3E, 0x40, 0x81, 0x40, 0x81, 0x3E, 0x00};

TEST_F(LongEventTest, TheDeclaredTrackLengthLosesNoEvent) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes track0, track1; // before their end of track
    };
    const long right = static_cast<long>(Notes.size());
    const Bytes cut(Notes.begin(), Notes.begin() + 15); // ends inside the last note off
    const Case cases[] = {
        {"right", smf0(Notes), Track0, Track1},
        {"short by one event", mthd(0, 1, 0x01E0) + mtrk(Notes, right - 4), Track0, Track1},
        {"short by half the track", mthd(0, 1, 0x01E0) + mtrk(Notes, right / 2), Track0, Track1},
        {"0", mthd(0, 1, 0x01E0) + mtrk(Notes, 0), Track0, Track1},
        {"longer than the file", mthd(0, 1, 0x01E0) + mtrk(Notes, 5000), Track0, Track1},
        {"a second MTrk right after a track without end of track",
         mthd(0, 2, 0x01E0) + mtrk(Notes_open) +
             mtrk({0x00, 0x92, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         Track0, Track1},
        {"a truncated last event after a short length",
         mthd(0, 1, 0x01E0) + mtrk(cut, 8),
         Track0,
         {0x60, 0x91, 0x3E, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a format 0 file whose track chunk declares the case's length
        // When it is converted
        const std::vector<Bytes> tracks = track_chunks(convert(c.file), 0);

        // Then every complete event is in its track at its time, and nothing else
        ASSERT_EQ(tracks.size(), 16u);
        EXPECT_EQ(tracks[0], c.track0 + end_of_track());
        EXPECT_EQ(tracks[1], c.track1 + end_of_track());
        for (int k = 2; k < 16; ++k) {
            EXPECT_EQ(tracks[k], end_of_track()) << "track " << k;
        }
    }
}

} // namespace
