// The header and track dumps on the headless console.
#include "support/console_fixture.h"

namespace {

using namespace console_test;

constexpr uint8_t cyan = 0xA0;
constexpr uint8_t white = 0xE0;

// Program change, note on, a note off under running status, end of track.
const Bytes plain_track{0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x83,
                        0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

using ConsoleDumpTest = ConsoleTest;

TEST_F(ConsoleDumpTest, HeaderOfAPlainFileStandsOnTheRowBelowItsTitle) {
    // Given a file whose header chunk is followed directly by its track
    load(cat({mthd(0, 1, 480), mtrk(plain_track)}));

    // When the header is dumped
    dump_header();

    // Then its 14 bytes stand on row 2, four columns each, and nothing follows them
    EXPECT_EQ(row_text(1), "**** Header list ****");
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  06  00  00  00  01  01  e0");
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(platform::wherex(), 57);
    EXPECT_EQ(platform::wherey(), 2);
}

TEST_F(ConsoleDumpTest, HeaderDumpShowsBytesBetweenTheHeaderAndTheFirstTrack) {
    // Given a prefix before the header and two stray bytes before the track chunk
    load(cat({Bytes{0x01, 0x02, 0x03}, mthd(0, 1, 96), Bytes{0x11, 0x22}, mtrk(plain_track)}));

    // When the header is dumped
    dump_header();

    // Then the dump starts at the MThd tag and runs up to the byte before MTrk
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  06  00  00  00  01  00  60  11  22");
    EXPECT_EQ(row_text(3), "");
}

TEST_F(ConsoleDumpTest, HeaderDumpWrapsAfterTwentyBytes) {
    // Given a header chunk of length 14 (8 bytes more than usual)
    Bytes header = mthd(1, 1, 480);
    header[7] = 14;
    header.insert(header.end(), {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7});
    load(cat({header, mtrk(plain_track)}));

    // When the header is dumped
    dump_header();

    // Then twenty bytes fill row 2 and the last two go on row 3
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  0e  00  01  00  01  01  e0  a0  a1  "
                           "a2  a3  a4  a5");
    EXPECT_EQ(row_text(3), "a6  a7");
}

TEST_F(ConsoleDumpTest, HeaderDumpWithoutATrackShowsTheHeaderChunkOnly) {
    // Given a header followed by bytes that form no track chunk
    load(cat({mthd(0, 1, 480), Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 1, 2}}));
    ASSERT_EQ(Ch_top[0], nullptr);

    // When the header is dumped
    dump_header();

    // Then the header chunk's own 14 bytes are shown
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  06  00  00  00  01  01  e0");
    EXPECT_EQ(row_text(3), "");
}

TEST_F(ConsoleDumpTest, HeaderDumpWithoutATrackStopsAtTheLoadedData) {
    // Given a header chunk whose length claims more bytes than the file has
    Bytes header = mthd(0, 1, 480);
    header[7] = 200;
    load(header);

    // When the header is dumped
    dump_header();

    // Then the dump ends with the file's last byte
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  c8  00  00  00  01  01  e0");
}

TEST_F(ConsoleDumpTest, DumpsBeforeAnyLoadShowTheirTitleOnly) {
    // Given nothing loaded
    // When the header and a track are dumped
    dump_header();
    EXPECT_EQ(row_text(1), "**** Header list ****");
    EXPECT_EQ(row_text(2), "");
    dump_buffer(0);

    // Then the track dump shows its title and nothing else
    EXPECT_EQ(row_text(1), "");
    EXPECT_EQ(row_text(2), "*** Ch 0 ***");
    EXPECT_EQ(row_text(3), "");
}

TEST_F(ConsoleDumpTest, TrackDumpShowsOneEventARowWithStatusBytesInColour) {
    // Given a loaded file with one track
    load(cat({mthd(0, 1, 480), mtrk(plain_track)}));

    // When track 0 is dumped
    dump_buffer(0);

    // Then the title, the first delta time alone, and one event and the delta after it per row
    EXPECT_EQ(row_text(1), "");
    EXPECT_EQ(row_text(2), "*** Ch 0 ***");
    EXPECT_EQ(row_text(3), "00");
    EXPECT_EQ(row_text(4), "c0 05 00");
    EXPECT_EQ(row_text(5), "90 3c 40 83 60");
    EXPECT_EQ(row_text(6), "   3c 00 00");
    EXPECT_EQ(row_text(7), "ff 2f 00");
    // Status bytes are cyan; the rest, and the running-status row, the normal colour
    for (int y : {4, 5, 7}) {
        EXPECT_EQ(colour_at(1, y), cyan) << "row " << y;
        EXPECT_EQ(colour_at(2, y), cyan) << "row " << y;
        EXPECT_EQ(colour_at(4, y), white) << "row " << y;
    }
    EXPECT_EQ(colour_at(4, 6), white);
    EXPECT_EQ(colour_at(1, 3), white);
}

TEST_F(ConsoleDumpTest, EndOfTrackRowHasNoNewline) {
    // Given a loaded file with one track
    load(cat({mthd(0, 1, 480), mtrk(plain_track)}));

    // When track 0 is dumped
    dump_buffer(0);

    // Then the cursor stands behind the end-of-track row, on that row
    EXPECT_EQ(platform::wherey(), 7);
    EXPECT_EQ(platform::wherex(), 10);
}

TEST_F(ConsoleDumpTest, FirstDeltaRowShowsEveryByteOfALongDelta) {
    // Given a track whose first delta time takes three bytes
    load(cat({mthd(0, 1, 480), mtrk({0x81, 0x80, 0x00, 0xFF, 0x2F, 0x00})}));

    // When it is dumped
    dump_buffer(0);

    // Then all three stand on the first data row
    EXPECT_EQ(row_text(3), "81 80 00");
    EXPECT_EQ(row_text(4), "ff 2f 00");
}

TEST_F(ConsoleDumpTest, TrackNumbersAreRightAlignedInTwoPlaces) {
    // Given a format 1 file with eleven tracks, the last of which is dumped
    Bytes file = mthd(1, 1, 96);
    for (int i = 0; i < 11; ++i)
        file = cat({file, mtrk({0x00, 0xFF, 0x2F, 0x00})});
    load(file);

    // When tracks 10 and 3 are dumped
    dump_buffer(10);
    EXPECT_EQ(row_text(2), "*** Ch10 ***");
    EXPECT_EQ(row_text(3), "00");
    dump_buffer(3);

    // Then each title holds its number in two places
    EXPECT_EQ(row_text(2), "*** Ch 3 ***");
}

TEST_F(ConsoleDumpTest, AnAbsentTrackGivesTheTitleOnly) {
    // Given a file with one track
    load(cat({mthd(0, 1, 480), mtrk(plain_track)}));

    // When track 5 is dumped
    dump_buffer(5);

    // Then only the title stands there
    EXPECT_EQ(row_text(2), "*** Ch 5 ***");
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(platform::wherey(), 3);
}

TEST_F(ConsoleDumpTest, ReturnStopsALongDumpAndOtherKeysAreConsumed) {
    // Given a long track
    Bytes data{0x00};
    for (int i = 0; i < 200; ++i)
        data.insert(data.end(), {0x90, 0x3C, 0x40, 0x10});
    data.insert(data.end(), {0xFF, 0x2F, 0x00});
    load(cat({mthd(0, 1, 480), mtrk(data)}));
    struct Case {
        const char* keys;
        int rows_shown; // event rows before the dump stopped
    };
    const Case cases[] = {{"\r", 0}, {"x\r", 1}, {"ab5\r", 3}};
    for (const Case& c : cases) {
        platform::console_push_keys(c.keys);

        // When it is dumped with the keys waiting
        dump_buffer(0);

        // Then it stops at RETURN, and every key before it was taken by the dump
        EXPECT_EQ(platform::console_keys_left(), 0) << c.keys;
        for (int r = 0; r < c.rows_shown; ++r)
            EXPECT_EQ(row_text(4 + r), "90 3c 40 10") << c.keys << " row " << 4 + r;
        EXPECT_EQ(row_text(4 + c.rows_shown), "") << c.keys;
    }
}

TEST_F(ConsoleDumpTest, AKeyIsReadBeforeEachEventRowAndNoneWhereTheDataHasNoMore) {
    // Given tracks whose data ends after their first delta time, after an event, or at an
    // end-of-track, each with a key waiting
    struct Case {
        Bytes data;
        int keys_left; // a row still to come reads the key
    };
    const Case cases[] = {
        {{0x00}, 1},
        {{0x00, 0x90, 0x3C, 0x40}, 0},
        {{0x00, 0xFF, 0x2F, 0x00}, 0},
    };
    for (const Case& c : cases) {
        auto track = std::make_unique<unsigned char[]>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), track.get());
        Ch_top[0] = track.get();
        Ch_end[0] = track.get() + c.data.size();
        platform::console_push_keys("x");

        // When it is dumped
        dump_buffer(0);

        // Then the key is taken only where an event row follows
        EXPECT_EQ(platform::console_keys_left(), c.keys_left) << c.data.size();
        while (platform::console_keys_left() > 0)
            platform::getch();
    }
    Ch_top[0] = Ch_end[0] = nullptr;
}

TEST_F(ConsoleDumpTest, ALongDumpScrollsAndEndsWithTheEndOfTrack) {
    // Given a track of 40 events, more than the screen holds
    Bytes data{0x00};
    for (int i = 0; i < 40; ++i)
        data.insert(data.end(), {0xB0, 0x07, static_cast<unsigned char>(i), 0x00});
    data.insert(data.end(), {0xFF, 0x2F, 0x00});
    load(cat({mthd(0, 1, 480), mtrk(data)}));

    // When it is dumped with no key pressed
    dump_buffer(0);

    // Then the screen has scrolled: the last row holds the end of track, the rows above it
    // the last events
    EXPECT_EQ(row_text(25), "ff 2f 00");
    EXPECT_EQ(row_text(24), "b0 07 27 00");
    EXPECT_EQ(row_text(23), "b0 07 26 00");
}

TEST_F(ConsoleDumpTest, TrackWithoutEndOfTrackStopsAtItsData) {
    // Given two tracks, the first without an end-of-track event
    load(cat({mthd(1, 1, 480), mtrk({0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00}),
              mtrk({0x00, 0xFF, 0x2F, 0x00})}));

    // When the first is dumped
    dump_buffer(0);

    // Then its rows end with its own last byte; the next chunk's tag is not shown
    EXPECT_EQ(row_text(3), "00");
    EXPECT_EQ(row_text(4), "90 3c 40 10");
    EXPECT_EQ(row_text(5), "   3c 00");
    EXPECT_EQ(row_text(6), "");
}

TEST_F(ConsoleDumpTest, EventsCutShortByTheTrackEndAreShownOnlyAsFarAsTheData) {
    // Given track data held in a buffer of exactly its size, each cut inside an event
    struct Case {
        Bytes data;
        const char* last_row;
        int last_y;
    };
    const Case cases[] = {
        {{0x00, 0x90, 0x3C}, "90 3c", 4}, {{0x00, 0xFF, 0x01, 0x40, 0x41}, "ff 01 40 41", 4},
        {{0x00, 0xFF, 0x2F}, "ff 2f", 4}, {{0x00, 0x90, 0x3C, 0x40, 0x81}, "90 3c 40 81", 4},
        {{0x81, 0x82}, "81 82", 3},       {{}, "", 3},
    };
    for (const Case& c : cases) {
        auto track = std::make_unique<unsigned char[]>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), track.get());
        Ch_top[0] = track.get();
        Ch_end[0] = track.get() + c.data.size();

        // When it is dumped
        dump_buffer(0);

        // Then the last row ends with the data's last byte (an overread fails under ASan)
        EXPECT_EQ(row_text(c.last_y), c.last_row);
        EXPECT_EQ(row_text(c.last_y + 1), "");
    }
    Ch_top[0] = Ch_end[0] = nullptr;
}

TEST_F(ConsoleDumpTest, SysexAndMetaEventsCarryTheirStatusInColourAndKeepRunningStatus) {
    // Given a note, a text meta event, a sysex and then running-status data
    load(cat({mthd(0, 1, 480),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x02, 'h',  'i',  0x00, 0xF0,
                    0x03, 0x7E, 0x7F, 0xF7, 0x00, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00})}));

    // When it is dumped
    dump_buffer(0);

    // Then meta and sysex rows start in colour and the running-status row is indented
    EXPECT_EQ(row_text(5), "ff 01 02 68 69 00");
    EXPECT_EQ(row_text(6), "f0 03 7e 7f f7 00");
    EXPECT_EQ(row_text(7), "   3e 40 00");
    EXPECT_EQ(colour_at(1, 5), cyan);
    EXPECT_EQ(colour_at(1, 6), cyan);
    EXPECT_EQ(colour_at(4, 7), white);
}

TEST_F(ConsoleDumpTest, ATrackDumpMeasuresFromTheRunningStatusTheLastDumpLeft) {
    // Given a track whose first event has no status byte, after a dump of another track
    struct Case {
        Bytes before; // the track dumped first
        const char* row4;
        const char* row5;
    };
    const Bytes data_first = {0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    const Case cases[] = {
        {{0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}, "   3c 40", "   00 ff 2f"},
        {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}, "   3c 40 00", "ff 2f 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row4);
        load(cat({mthd(1, 2, 480), mtrk(c.before), mtrk(data_first)}));
        Status = 0;

        // When the first track is dumped and then the second
        dump_buffer(0);
        dump_buffer(1);

        // Then the second is measured under the running status the first left behind
        EXPECT_EQ(row_text(4), c.row4);
        EXPECT_EQ(row_text(5), c.row5);
    }
}

} // namespace
