// The conversion on the console: refusals and messages on row 1, the name prompt, ENTER
// during the walk, and the progress count.
#include <string>

#include "convert_fixture.h"

namespace {

using ConsoleConvertTest = ConvertTest;

const Bytes two_channels = {0x00, 0x90, 0x3C, 0x40, 0x10, 0x91, 0x40, 0x40, 0x10, 0x80,
                            0x3C, 0x40, 0x10, 0x81, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00};

// What the file converts to without the console.
Bytes reference() {
    std::string error;
    EXPECT_EQ(convert_to_file("ref.mid", &error), 0) << error;
    Bytes ref = read_bytes("ref.mid");
    std::filesystem::remove("ref.mid");
    return ref;
}

// Row 1 from column 10 on, trailing blanks removed.
std::string message() {
    return row_text(1).substr(std::min<size_t>(9, row_text(1).size()));
}

TEST_F(ConsoleConvertTest, RefusalsAreShownBeforeAnyPrompt) {
    struct Case {
        const char* what;
        Bytes file; // empty: nothing is loaded
        std::string shown;
    };
    const Case cases[] = {
        {"format 1", mthd(1, 1, 0x01E0) + mtrk(end_of_track()), "Foramt=1"},
        {"nothing loaded", {}, "no file loaded: nothing to convert"},
        {"header without a track", mthd(0, 1, 0x01E0), "no track to convert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given such a load and a name ready to be typed
        reset_file_globals();
        platform::console_reset();
        if (!c.file.empty()) {
            load(c.file);
        }
        platform::console_push_keys("out.mid\r");

        // When the conversion runs
        format_convert();

        // Then row 1 says why at column 10, no key was read and no file written
        EXPECT_EQ(row_text(1), std::string(9, ' ') + c.shown);
        EXPECT_EQ(platform::console_keys_left(), 8);
        EXPECT_FALSE(std::filesystem::exists("out.mid"));
    }
}

TEST_F(ConsoleConvertTest, WritesTheFileUnderTheTypedName) {
    struct Case {
        const char* what;
        std::string typed;
        std::string later; // typed once the walk runs
        std::string file;
    };
    const Case cases[] = {
        {"a short name", "out.mid\r", "", "out.mid"},
        {"a reply of 20 characters is cut at 15", "abcdefghijklmnopqrst\r", "", "abcdefghijklmno"},
        {"keys during the walk other than ENTER are swallowed", "two.mid\r", "xyz", "two.mid"},
        {"a RETURN typed ahead of the walk does not stop it", "ahead.mid\r\r", "", "ahead.mid"},
        {"a paste of the name and two line ends", "paste.mid\r\rmore\r", "", "paste.mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a loaded format 0 file
        load(smf0(two_channels));
        const Bytes expected = reference();
        platform::console_reset();
        platform::console_push_keys(c.typed);
        platform::console_push_later();
        platform::console_push_keys(c.later);

        // When the conversion runs and the name is typed
        format_convert();

        // Then the file holds what the converter writes, every key was read, and row 1
        // is blank again after the closing message
        EXPECT_EQ(read_bytes(c.file), expected);
        EXPECT_EQ(platform::console_keys_left(), 0);
        EXPECT_EQ(row_text(1), "");
    }
}

TEST_F(ConsoleConvertTest, EmptyReplyWritesNothing) {
    // Given a loaded file
    const Bytes source = smf0(two_channels);
    load(source);
    platform::console_push_keys("\r");

    // When the reply to the prompt is empty
    format_convert();

    // Then row 1 says so and no file is written, the source least of all
    EXPECT_EQ(message(), "no file name: nothing written");
    EXPECT_EQ(files(), std::vector<std::string>{"in.mid"});
    EXPECT_EQ(read_bytes("in.mid"), source);
}

TEST_F(ConsoleConvertTest, EnterDuringTheWalkStopsItBeforeTheNextEvent) {
    // Given a loaded two-channel file, and two keys then ENTER waiting after the name
    load(smf0(two_channels));
    platform::console_push_keys("out.mid\r");
    platform::console_push_later();
    platform::console_push_keys("ab\r");

    // When the conversion runs
    format_convert();

    // Then the two events walked before ENTER are written, every track closed
    const std::vector<Bytes> tracks = track_chunks(read_bytes("out.mid"), 0);
    ASSERT_EQ(tracks.size(), 16u);
    EXPECT_EQ(tracks[0], (Bytes{0x00, 0x90, 0x3C, 0x40} + end_of_track()));
    EXPECT_EQ(tracks[1], (Bytes{0x10, 0x91, 0x40, 0x40} + end_of_track()));
    for (int k = 2; k < 16; ++k) {
        EXPECT_EQ(tracks[k], end_of_track());
    }
}

TEST_F(ConsoleConvertTest, AWholeWalkKeepsTheTrailingRestAndAStoppedOneDoesNot) {
    // Given a two-channel file whose end-of-track comes 0x30 ticks after its last note
    Bytes rest = two_channels;
    rest[rest.size() - 4] = 0x30;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "ENTER after two events" : "the whole walk");
        load(smf0(rest));
        platform::console_reset();
        platform::console_push_keys("out.mid\r");
        platform::console_push_later();
        platform::console_push_keys(stopped ? "ab\r" : " ");
        // When it is converted on the console
        format_convert();
        // Then channel 2's track, where the end falls, ends at the source's end when the
        // walk reached it; a walk stopped before it closes every track at its last event
        const std::vector<Bytes> tracks = track_chunks(read_bytes("out.mid"), 0);
        ASSERT_EQ(tracks.size(), 16u);
        EXPECT_EQ(tracks[1], stopped ? (Bytes{0x10, 0x91, 0x40, 0x40} + end_of_track())
                                     : (Bytes{0x10, 0x91, 0x40, 0x40, 0x20, 0x81, 0x40, 0x40, 0x30,
                                              0xFF, 0x2F, 0x00}));
    }
}

TEST_F(ConsoleConvertTest, ProgressCountAfterAGrowth) {
    // Given a track 0 that passes 768 bytes with the event that starts 13 bytes into the
    // source track
    const Bytes head = {0x00, 0x91, 0x40, 0x40, 0x00, 0x9F, 0x41, 0x40, 0x00, 0x90, 0x3C, 0x40};
    load(smf0(head + fill_to(4, 769) + end_of_track()));
    Split s;
    split_start(&s);

    // When the walk runs on the console
    const Split_step step = convert_walk(&s);

    // Then it ran to the end and showed the count at column 35 of row 1
    EXPECT_EQ(step, Split_step::end);
    EXPECT_EQ(s.data[0].block, 2);
    EXPECT_EQ(row_text(1), std::string(34, ' ') + "    13byte");
}

TEST_F(ConsoleConvertTest, FailuresAreShownOnRow1) {
    struct Case {
        const char* what;
        Bytes file;
        std::string typed;
        std::string shown;
    };
    Bytes big = {0x00, 0x90, 0x3C, 0x40};
    for (int i = 0; i < 5; ++i) {
        big = big + Bytes{0x00} + long_event({0xF0}, 14000);
    }
    const Case cases[] = {
        {"a directory that does not exist", smf0(two_channels), "nodir/x.mid\r",
         "can't write nodir/x.mid: No such file or directory"},
        {"a track over 65535 bytes", smf0(big + end_of_track()), "out.mid\r",
         "track 1 is over 65535 bytes: nothing written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a file that cannot be written as asked
        load(c.file);
        platform::console_reset();
        platform::console_push_keys(c.typed);

        // When the conversion runs
        format_convert();

        // Then row 1 names the failure and no file is written
        EXPECT_EQ(message(), c.shown);
        EXPECT_EQ(files(), std::vector<std::string>{"in.mid"});
    }
}

TEST_F(ConsoleConvertTest, OwnNameReplacesTheSourceWhichIsThenRefused) {
    // Given a loaded file
    load(smf0(two_channels));
    const Bytes expected = reference();

    // When its own name is typed
    platform::console_push_keys("in.mid\r");
    format_convert();

    // Then it holds the converted file
    EXPECT_EQ(read_bytes("in.mid"), expected);
    // And loading and converting it again is refused as format 1
    ASSERT_EQ(get_file("in.mid"), 0);
    platform::console_reset();
    format_convert();
    EXPECT_EQ(message(), "Foramt=1");
}

} // namespace
