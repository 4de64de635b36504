// The channel split: which track each event goes to, the new delta times, the growth
// of the track buffers, and the limits of the data and of the work buffer.
#include <map>
#include <string>

#include "convert_fixture.h"

namespace {

using SplitTest = ConvertTest;

// The sixteen track chunks' contents of a converted file without a prefix.
std::vector<Bytes> tracks_of(const Bytes& file) {
    return track_chunks(file, 0);
}

struct Routing {
    const char* what;
    Bytes source;                // track data of a format 0 file
    std::map<int, Bytes> tracks; // expected contents before end-of-track; others empty
};

TEST_F(SplitTest, EventsGoToTheTrackOfTheirChannel) {
    const Routing cases[] = {
        {"program change, note on, note off under running status on channel 1",
         {0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00}}}},
        {"two channels: each track counts from its own previous event",
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x10, 0x80,
          0x3C, 0x40, 0x10, 0x81, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0x90, 0x3C, 0x40, 0x20, 0x80, 0x3C, 0x40}},
          {1, {0x10, 0x91, 0x40, 0x40, 0x20, 0x81, 0x40, 0x40}}}},
        {"a first delta time of 0x60 keeps the first event at tick 96, and the later ones",
         {0x60, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x60, 0x90, 0x3C, 0x40}}, {1, {0x70, 0x91, 0x40, 0x40}}}},
        {"a leading rest before a meta: the first event of every track at its source time",
         {0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x81, 0x00, 0x93,
          0x3C, 0x40, 0x10, 0x90, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x81, 0x10, 0x90, 0x40, 0x40}},
          {3, {0x81, 0x60, 0x93, 0x3C, 0x40}}}},
        {"a first delta time of 2,097,152 ticks is written in four bytes",
         {0x81, 0x80, 0x80, 0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{1, {0x81, 0x80, 0x80, 0x00, 0x91, 0x3C, 0x40}}}},
        {"a first delta time in more bytes than it needs is written in the shortest form",
         {0x80, 0x80, 0x60, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x60, 0x90, 0x3C, 0x40}}}},
        {"tempo before any channel message goes to track 0",
         {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x92, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}}, {2, {0x00, 0x92, 0x3C, 0x40}}}},
        {"tempo after a message with status 0x92 goes to track 2",
         {0x00, 0x92, 0x3C, 0x40, 0x30, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00},
         {{2, {0x00, 0x92, 0x3C, 0x40, 0x30, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}}}},
        {"sysex and running status after it stay with the last channel",
         {0x00, 0x95, 0x3C, 0x40, 0x05, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x05, 0x3C, 0x00, 0x00, 0xFF,
          0x2F, 0x00},
         {{5, {0x00, 0x95, 0x3C, 0x40, 0x05, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x05, 0x3C, 0x00}}}},
        {"FF 2F 01 does not end the walk and is copied",
         {0x00, 0xFF, 0x2F, 0x01, 0x00, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0xFF, 0x2F, 0x01, 0x00, 0x00, 0x90, 0x3C, 0x40}}}},
        {"data bytes before any status byte go to track 0, two at a time",
         {0x00, 0x3C, 0x40, 0x10, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0x3C, 0x40}}, {1, {0x10, 0x91, 0x3C, 0x40}}}},
        {"events after the end of track are not walked",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00, 0x00, 0x91, 0x3C, 0x40},
         {{0, {0x00, 0x90, 0x3C, 0x40}}}},
    };
    for (const Routing& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a format 0 file with this track
        // When it is converted
        const std::vector<Bytes> tracks = tracks_of(convert(smf0(c.source)));

        // Then every track holds its channel's events and ends with end-of-track
        ASSERT_EQ(tracks.size(), 16u);
        for (int k = 0; k < 16; ++k) {
            const auto it = c.tracks.find(k);
            const Bytes expected = (it == c.tracks.end() ? Bytes{} : it->second) + end_of_track();
            EXPECT_EQ(tracks[k], expected) << "track " << k;
        }
    }
}

TEST_F(SplitTest, TheTrackWhereTheSourceEndsKeepsTheSongsLength) {
    const Routing cases[] = {
        {"a trailing rest after the last channel's message ends that track late",
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
          {1, {0x10, 0x91, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00}}}},
        {"a meta after the last message goes with it, and the rest after the meta too",
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x08, 0xFF, 0x01, 0x01, 0x41, 0x18, 0xFF,
          0x2F, 0x00},
         {{0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
          {1, {0x10, 0x91, 0x40, 0x40, 0x08, 0xFF, 0x01, 0x01, 0x41, 0x18, 0xFF, 0x2F, 0x00}}}},
        {"the latest channel message decides, not the highest channel",
         {0x00, 0x95, 0x3C, 0x40, 0x10, 0x90, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00},
         {{0, {0x10, 0x90, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00}},
          {5, {0x00, 0x95, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}}}},
        {"a source without an end-of-track ends every track at its last event",
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x20},
         {{0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
          {1, {0x10, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}}}},
        {"a rest of 2,097,152 ticks takes a four-byte delta time",
         {0x00, 0x92, 0x3C, 0x40, 0x81, 0x80, 0x80, 0x00, 0xFF, 0x2F, 0x00},
         {{2, {0x00, 0x92, 0x3C, 0x40, 0x81, 0x80, 0x80, 0x00, 0xFF, 0x2F, 0x00}}}},
        {"no channel message: the end falls to track 0 with the metas",
         {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0xFF, 0x2F, 0x00},
         {{0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0xFF, 0x2F, 0x00}}}},
        {"a leading rest of 96 ticks is counted at the end too",
         {0x60, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00},
         {{0, {0x60, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
          {1, {0x70, 0x91, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00}}}},
        {"a four-byte first delta time: the end's track stands on the source's clock",
         {0x81, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x10, 0x92, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00},
         {{0, {0x81, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
          {2, {0x81, 0x80, 0x80, 0x10, 0x92, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00}}}},
        {"only a leading rest before the end-of-track: track 0 keeps it",
         {0x60, 0xFF, 0x2F, 0x00},
         {{0, {0x60, 0xFF, 0x2F, 0x00}}}},
    };
    for (const Routing& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a format 0 file with this track
        // When it is converted
        const std::vector<Bytes> tracks = tracks_of(convert(smf0(c.source)));

        // Then the tracks named end as given, every other one with 00 FF 2F 00
        ASSERT_EQ(tracks.size(), 16u);
        for (int k = 0; k < 16; ++k) {
            const auto it = c.tracks.find(k);
            EXPECT_EQ(tracks[k], it == c.tracks.end() ? end_of_track() : it->second)
                << "track " << k;
        }
    }
}

TEST_F(SplitTest, TheLaterEndOfTrackCountsAgainstTheTrackLimit) {
    // Given a channel 1 track of 65,531 bytes before its end-of-track
    const Bytes events = Bytes{0x00, 0x90, 0x3C, 0x40} + fill_to(4, 16000) + fill_to(16000, 32000) +
                         fill_to(32000, 48000) + fill_to(48000, 64000) + fill_to(64000, 65531);
    for (const bool rest : {false, true}) {
        SCOPED_TRACE(rest ? "a rest of 128 ticks before the end" : "no rest before the end");
        load(smf0(events + (rest ? Bytes{0x81, 0x00} : Bytes{0x00}) + Bytes{0xFF, 0x2F, 0x00}));
        std::string error;
        std::filesystem::remove("out.mid");
        // When it is converted
        const int result = convert_to_file("out.mid", &error);
        if (rest) {
            // Then an end-of-track of five bytes would take it past 65,535: refused
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, "track 1 is over 65535 bytes: nothing written");
            EXPECT_FALSE(std::filesystem::exists("out.mid"));
        } else {
            // Then one of four bytes fits exactly
            ASSERT_EQ(result, 0) << error;
            const std::vector<Bytes> tracks = tracks_of(read_bytes("out.mid"));
            ASSERT_EQ(tracks.size(), 16u);
            EXPECT_EQ(tracks[0].size(), 65535u);
        }
    }
}

TEST_F(SplitTest, TheFirstDeltaTimeCountsAgainstTheTrackLimit) {
    struct Case {
        const char* what;
        Bytes first_delta; // in the source
        bool fits;
    };
    const Case cases[] = {
        {"a first delta time of 0 in one byte", {0x00}, true},
        {"a leading rest of 96 ticks in one byte", {0x60}, true},
        {"a leading rest of 128 ticks takes a second byte", {0x81, 0x00}, false},
        {"a rest of 96 stored in three bytes is written in one", {0x80, 0x80, 0x60}, true},
        {"a leading rest of 2,097,152 ticks takes four bytes", {0x81, 0x80, 0x80, 0x00}, false},
    };
    // The events of a channel 1 track of 65,535 bytes when its first delta time is one byte
    const Bytes events = Bytes{0x90, 0x3C, 0x40} + fill_to(4, 16000) + fill_to(16000, 32000) +
                         fill_to(32000, 48000) + fill_to(48000, 64000) + fill_to(64000, 65531) +
                         Bytes{0x00, 0xFF, 0x2F, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a format 0 file whose track starts with this delta time
        load(smf0(c.first_delta + events));
        std::string error;
        std::filesystem::remove("out.mid");
        // When it is converted
        const int result = convert_to_file("out.mid", &error);
        if (c.fits) {
            // Then the track fits exactly, its first delta time in the shortest form
            ASSERT_EQ(result, 0) << error;
            const std::vector<Bytes> tracks = tracks_of(read_bytes("out.mid"));
            ASSERT_EQ(tracks.size(), 16u);
            EXPECT_EQ(tracks[0].size(), 65535u);
            EXPECT_EQ(Bytes(tracks[0].begin(), tracks[0].begin() + 4),
                      (Bytes{c.first_delta.back(), 0x90, 0x3C, 0x40}));
        } else {
            // Then the longer delta time takes it past 65,535 bytes: refused
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, "track 1 is over 65535 bytes: nothing written");
            EXPECT_FALSE(std::filesystem::exists("out.mid"));
        }
    }
}

TEST_F(SplitTest, DeltaTimesAreWrittenInTheirShortestForm) {
    struct Case {
        uint32_t delta;
        Bytes bytes;
    };
    const Case cases[] = {
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        // Past four bytes: Max_delta ticks to an empty text event, and the rest to the
        // event
        {0x10000000, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        // Given two channel 1 events c.delta ticks apart, with a channel 2 event one tick
        // after the first, so that the new delta time is a sum and not a copy
        const Bytes source = Bytes{0x00, 0x90, 0x3C, 0x40, 0x01, 0x91, 0x3C, 0x40} +
                             vlq(c.delta - 1) + Bytes{0x80, 0x3C, 0x40} + end_of_track();

        // When it is converted
        const std::vector<Bytes> tracks = tracks_of(convert(smf0(source)));

        // Then track 0 carries the delta time in its shortest form
        ASSERT_EQ(tracks.size(), 16u);
        const Bytes expected =
            Bytes{0x00, 0x90, 0x3C, 0x40} + c.bytes + Bytes{0x80, 0x3C, 0x40} + end_of_track();
        EXPECT_EQ(tracks[0], expected);
    }
}

TEST_F(SplitTest, RunningStatusLeftByAnEarlierWalkDoesNotChangeTheResult) {
    // Given a track whose first event has no status byte
    const Bytes file = smf0({0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    const Bytes clean = convert(file);

    // When it is converted again after a walk left a program change status behind
    Status = 0xC5;
    const Bytes after = convert(file);

    // Then the result is the same
    EXPECT_EQ(after, clean);
}

TEST_F(SplitTest, TrackGrowsWhenLessThan256BytesAreFree) {
    struct Case {
        size_t width;
        int blocks;
        Split_step step;
    };
    const Case cases[] = {{768, 1, Split_step::next}, {769, 2, Split_step::grown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Given later tracks with contents, and track 0 about to reach c.width bytes
        const Bytes track1 = {0x00, 0x91, 0x40, 0x40};
        const Bytes track15 = {0x00, 0x9F, 0x41, 0x40};
        const Bytes first = {0x00, 0x90, 0x3C, 0x40};
        load(smf0(Bytes{0x00, 0x91, 0x40, 0x40, 0x00, 0x9F, 0x41, 0x40, 0x00, 0x90, 0x3C, 0x40} +
                  fill_to(first.size(), c.width) + end_of_track()));
        Split s;
        split_start(&s);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(split_event(&s), Split_step::next);
        }

        // When the event that brings it there is split
        const Split_step step = split_event(&s);

        // Then the track has grown only past 768 bytes
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(s.data[0].width, c.width);
        EXPECT_EQ(s.data[0].block, c.blocks);
        // And every later track starts that much further on, its contents unchanged
        for (int k = 1; k < 16; ++k) {
            EXPECT_EQ(s.data[k].dptr, F_buff + (k + c.blocks - 1) * Block_size) << k;
        }
        EXPECT_EQ(Bytes(s.data[1].dptr, s.data[1].dptr + s.data[1].width), track1);
        EXPECT_EQ(Bytes(s.data[15].dptr, s.data[15].dptr + s.data[15].width), track15);
        EXPECT_EQ(split_event(&s), Split_step::end);
    }
}

TEST_F(SplitTest, LongEventGrowsItsTrackBeforeItIsStored) {
    // Given a channel 2 message, then a channel 1 message followed by a 3000-byte sysex
    const Bytes sysex = long_event({0xF0}, 3000, 0x22);
    load(
        smf0(Bytes{0x00, 0x91, 0x40, 0x40, 0x00, 0x90, 0x3C, 0x40, 0x00} + sysex + end_of_track()));
    Split s;
    split_start(&s);
    ASSERT_EQ(split_event(&s), Split_step::next);
    ASSERT_EQ(split_event(&s), Split_step::next);

    // When the sysex is split
    const Split_step step = split_event(&s);

    // Then track 0 grew to hold it with room to spare, and track 1 moved up unchanged
    EXPECT_EQ(step, Split_step::grown);
    EXPECT_EQ(s.data[0].block, 4);
    EXPECT_EQ(s.data[0].width, 4 + 1 + sysex.size());
    EXPECT_EQ(Bytes(s.data[0].dptr + 5, s.data[0].dptr + s.data[0].width), sysex);
    EXPECT_EQ(s.data[1].dptr, F_buff + 4 * Block_size);
    EXPECT_EQ(Bytes(s.data[1].dptr, s.data[1].dptr + s.data[1].width),
              (Bytes{0x00, 0x91, 0x40, 0x40}));
}

// A channel message on channel ch+1 followed by `count` sysex events of `body` bytes,
// each of which takes body + 4 bytes in the track.
Bytes channel_with_sysex(int ch, int count, size_t body) {
    Bytes out = {0x00, static_cast<unsigned char>(0x90 | ch), 0x3C, 0x40};
    for (int i = 0; i < count; ++i) {
        out = out + Bytes{0x00} + long_event({0xF0}, body);
    }
    return out;
}

// Program changes on channels 1, 2 and 3 in turn, 127 ticks apart: 3 bytes each in the
// source, 4 in their tracks, where they are 381 ticks apart.
Bytes taking_turns(int rounds) {
    Bytes out;
    for (int i = 0; i < rounds; ++i) {
        for (unsigned char ch = 0; ch < 3; ++ch) {
            out = out + Bytes{0x7F, static_cast<unsigned char>(0xC0 | ch), 0x05};
        }
    }
    return out;
}

TEST_F(SplitTest, PackedTracksUseWhatTheBlocksLeaveUnused) {
    // Given an event on every channel, then two channels of 59,220 bytes each: 59 blocks
    // each, more than the 128 blocks with the fourteen others, though the data fits
    Bytes source;
    for (unsigned char ch = 0; ch < 16; ++ch) {
        source = source + Bytes{0x00, static_cast<unsigned char>(0x90 | ch), 0x3C, 0x40};
    }
    source = source + channel_with_sysex(3, 4, 14800) + channel_with_sysex(4, 4, 14800);
    // And a last event for every channel once the tracks are packed
    for (unsigned char ch = 0; ch < 16; ++ch) {
        source = source + Bytes{0x00, static_cast<unsigned char>(0x80 | ch), 0x3C, 0x40};
    }

    load(smf0(source + end_of_track()));

    // When it is split
    Split s;
    split_start(&s);
    ASSERT_EQ(split_walk(&s), Split_step::end);
    ASSERT_EQ(split_finish(&s), 0);

    // Then the tracks were packed, and every track holds its events, in order and
    // unchanged, inside the 128 blocks
    EXPECT_TRUE(s.packed);
    EXPECT_LE(Ch_end[15], F_buff + Max_blocks * Block_size);
    for (unsigned char ch = 0; ch < 16; ++ch) {
        Bytes expected = {0x00, static_cast<unsigned char>(0x90 | ch), 0x3C, 0x40};
        if (ch == 3 || ch == 4) {
            expected = expected + channel_with_sysex(ch, 4, 14800);
        }
        expected = expected + Bytes{0x00, static_cast<unsigned char>(0x80 | ch), 0x3C, 0x40};
        EXPECT_EQ(Bytes(Ch_top[ch], Ch_end[ch]), expected + end_of_track()) << "track " << int(ch);
    }
}

TEST_F(SplitTest, LimitsOfTheTracksWriteNoFile) {
    struct Case {
        const char* what;
        Bytes source;
        std::string message;
    };
    const Case cases[] = {
        {"one track of 70,024 bytes", channel_with_sysex(0, 5, 14000) + end_of_track(),
         "track 1 is over 65535 bytes: nothing written"},
        {"three channels taking turns, 162,000 bytes once their delta times are longer",
         taking_turns(13500) + end_of_track(), "tracks need over 131072 bytes: nothing written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given such a file
        load(smf0(c.source));

        // When it is converted
        std::string error;
        const int result = convert_to_file("out.mid", &error);

        // Then nothing is written, the reason is given, and the player's tracks are the
        // loaded file's again
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(std::filesystem::exists("out.mid"));
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(Ch_top[k], Src_top[k]);
            EXPECT_EQ(Ch_end[k], Src_end[k]);
        }
    }
}

TEST_F(SplitTest, TheWalkStopsAtTheEndOfTheData) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes track0;
    };
    const Bytes notes = {0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40};
    const Case cases[] = {
        {"no end of track", smf0(notes), {0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40}},
        {"last event cut off",
         smf0({0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C}),
         {0x00, 0x90, 0x3C, 0x40}},
        {"meta event longer than the data",
         smf0({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x7F, 0x41, 0x41}),
         {0x00, 0x90, 0x3C, 0x40}},
        {"chunk length past the end of the file",
         mthd(0, 1, 0x01E0) + mtrk(notes, 5000),
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40}},
        {"chunk length shorter than its events: they are all kept",
         mthd(0, 1, 0x01E0) + mtrk(notes + end_of_track(), 6),
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40}},
        {"only a delta time", smf0({0x83}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a track whose data ends early
        // When it is converted
        const std::vector<Bytes> tracks = tracks_of(convert(c.file));

        // Then the complete events are kept and all sixteen tracks are closed
        ASSERT_EQ(tracks.size(), 16u);
        EXPECT_EQ(tracks[0], c.track0 + end_of_track());
        for (int k = 1; k < 16; ++k) {
            EXPECT_EQ(tracks[k], end_of_track());
        }
    }
}

TEST_F(SplitTest, SecondConversionReadsTheLoadedTrackAgain) {
    // Given a file converted once, so that Ch_top points at the converted tracks
    const Bytes first = convert(smf0({0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x10, 0x80,
                                      0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}));
    ASSERT_GE(Ch_top[0], F_buff);
    ASSERT_LT(Ch_top[0], F_buff + Buffer_size);

    // When it is converted again without a new load
    std::string error;
    ASSERT_EQ(convert_to_file("again.mid", &error), 0) << error;

    // Then the result is the same file
    EXPECT_EQ(read_bytes("again.mid"), first);
}

TEST_F(SplitTest, AfterTheSplitTheTracksAreTheConvertedOnes) {
    // Given a converted two-channel file
    convert(smf0({0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}));

    // Then each Ch_top entry spans its track in the work buffer, end-of-track included
    EXPECT_EQ(Bytes(Ch_top[0], Ch_end[0]), (Bytes{0x00, 0x90, 0x3C, 0x40} + end_of_track()));
    EXPECT_EQ(Bytes(Ch_top[1], Ch_end[1]), (Bytes{0x10, 0x91, 0x40, 0x40} + end_of_track()));
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(Ch_top[k], F_buff + k * Block_size);
    }
}

TEST_F(SplitTest, RefusesWhatItCannotConvert) {
    struct Case {
        const char* what;
        Bytes file; // empty: nothing is loaded
        std::string message;
    };
    const Case cases[] = {
        {"nothing loaded", {}, "no file loaded: nothing to convert"},
        {"format 1", mthd(1, 1, 0x01E0) + mtrk(end_of_track()),
         "format 1, not format 0: nothing written"},
        {"header without a track", mthd(0, 1, 0x01E0), "no track to convert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_file_globals();
        if (!c.file.empty()) {
            load(c.file);
        }
        std::string error;
        EXPECT_EQ(convert_to_file("out.mid", &error), -1);
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(std::filesystem::exists("out.mid"));
    }
}

} // namespace

namespace {

TEST_F(SplitTest, LimitsGivenToTheSplitChangeOnlyWhatItRefuses) {
    // Given a file of one channel of 70,024 bytes, and one that smf98 converts (a
    // sysex of 20,000 bytes after notes on three channels, some 30,000 bytes in all)
    const Bytes long_track = smf0(channel_with_sysex(0, 5, 14000) + end_of_track());
    const Bytes common =
        smf0(taking_turns(2000) + channel_with_sysex(2, 1, 20000) + end_of_track());
    const Bytes smf98_common = convert(common);
    struct Case {
        const char* what;
        const Bytes* source;
        Split_limits limits;
        std::string message; // empty: converted
    };
    const Case cases[] = {
        {"larger blocks, fewer of them", &common, {4096, 32, 65535}, ""},
        {"a track limit of 5000 bytes",
         &common,
         {1024, 128, 5000},
         "track 1 is over 5000 bytes: nothing written"},
        {"40 blocks", &common, {1024, 40, 65535}, "tracks need over 40960 bytes: nothing written"},
        {"tracks as long as a chunk length holds", &long_track, {2048, 64, 0xFFFFFFFF}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("out.mid");
        // When the file is converted with those limits
        load(*c.source);
        std::string error;
        const int result = convert_to_file("out.mid", &error, c.limits);

        // Then a refusal names the limit, and what is converted has smf98's bytes
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(result, c.message.empty() ? 0 : -1);
        if (!c.message.empty()) continue;
        const Bytes out = read_bytes("out.mid");
        if (c.source == &common) {
            EXPECT_EQ(out, smf98_common);
        } else {
            // The long track's chunk length needs the upper half of its four bytes.
            const std::vector<Bytes> tracks = tracks_of(out);
            ASSERT_EQ(tracks.size(), 16u);
            EXPECT_EQ(tracks[0].size(), 4u + 5 * (1 + 3 + 14000) + 4);
            EXPECT_EQ(Bytes(out.begin() + 14 + 4, out.begin() + 14 + 8),
                      testsupport::be32(static_cast<uint32_t>(tracks[0].size())));
        }
    }
}

} // namespace
