// The status line below the 25 rows: what the player plays and where, and the selector's
// folder and keys.
#include <string>

#include "platform/machine/dispatcher.h"
#include "smf98play/status.h"
#include "support/console_fixture.h"
#include "ui/status_line.h"

namespace {

using namespace console_test;

TEST(ConsoleStatusTest, PlayerLegendNamesEveryKeyBesideAnyFileNameWithinEightyColumns) {
    struct Case {
        const char* name;
        const char* tracks; // how the track keys are written at that width
    };
    const Case cases[] = {
        {"A.MID", "0-9 a-f tracks"},
        {"SONG.MID", "0-f track"},
        {"LONGNA~1.MID", "0-f track"},
        {"LONGNAME.STD", "0-f track"},
    };
    for (const Case& c : cases) {
        // Given a file name of up to 12 characters
        const std::string name = c.name;
        // When the legend is made for the room beside it
        const std::string line =
            name + "  " + player_keys(platform::screen_cols - static_cast<int>(name.size()) - 2);

        // Then it holds every key and fits the screen's width
        EXPECT_LE(line.size(), static_cast<size_t>(platform::screen_cols)) << line;
        for (const char* key :
             {"s play", "z stop", "] fast", ": slow", "p convert", "@ header", c.tracks, "q back"})
            EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
    }
    // A narrow room gets the most important keys, and none at all below them
    EXPECT_EQ(player_keys(20), "s play z stop q back");
    EXPECT_EQ(player_keys(5), "");
}

TEST(ConsoleStatusTest, SelectorLineShowsTheFolderAndTellsHowToChooseAndToEnd) {
    const std::string deep = "/home/user/" + std::string(120, 'x') + "/songs";
    for (const std::string& folder : {std::string("/tmp/midi"), deep}) {
        // Given a folder, short or longer than the line
        // When the selector's line is made
        const std::string line = selector_status_line(folder);

        // Then it names the keys, fits 80 columns, and shows the folder or its end
        EXPECT_NE(line.find("RETURN choose"), std::string::npos);
        EXPECT_NE(line.find("ESC or q end"), std::string::npos);
        EXPECT_LE(platform::text_columns(line), platform::screen_cols) << line;
        if (folder.size() < 30) {
            EXPECT_EQ(line.rfind(folder + "  ", 0), 0u) << line;
        } else {
            EXPECT_EQ(line.rfind("\u2026", 0), 0u) << line;
            EXPECT_NE(line.find("xxx/songs  "), std::string::npos) << line;
        }
    }
}

TEST(ConsoleStatusTest, ANoteOnTheSelectorLineStandsBeforeTheKeysAndTheFolderMakesRoom) {
    const std::string deep = "/home/user/" + std::string(120, 'x') + "/songs";
    // Given a short folder and a note, Then the note stands between folder and keys
    EXPECT_EQ(selector_status_line("/tmp/midi", "", "normal scheduling"),
              "/tmp/midi  normal scheduling  cursor keys move  RETURN choose  ESC or q end");
    // Given a folder longer than the line, Then its start gives way: the line still fits
    // 80 columns, with the folder's end, the note and every key
    const std::string line = selector_status_line(deep, "", "normal scheduling");
    const std::string ellipsis = "\u2026"; // three bytes, one column
    EXPECT_EQ(line.rfind(ellipsis, 0), 0u) << line;
    EXPECT_EQ(line.size() - (ellipsis.size() - 1), static_cast<size_t>(platform::screen_cols))
        << line;
    EXPECT_NE(line.find("xx/songs  normal scheduling  cursor keys move  RETURN choose  ESC or q "
                        "end"),
              std::string::npos)
        << line;
}

TEST(ConsoleStatusTest, TimesAreMinutesAndSeconds) {
    EXPECT_EQ(format_time(0), "0:00");
    EXPECT_EQ(format_time(59'999'999), "0:59");
    EXPECT_EQ(format_time(61'000'000), "1:01");
    EXPECT_EQ(format_time(3'599'000'000), "59:59");
    EXPECT_EQ(format_time(3'723'000'000), "1:02:03");
}

class SongStatusTest : public ConsoleTest {
  protected:
    static void ticks(int n) { platform::dispatcher_run_interrupts(8 * n); }
};

// Division 100: the first tick at the default 0.5 s a quarter (the tempo event is played in
// it), 200 at 1 s a quarter until the tempo halves to 0.5 s a quarter, then 200 ticks:
// 3.005 s by the file. The timer plays a tick of 5,000 us as eight periods of 1,562 counts
// (4,998.4 us) and one of 10,000 us whole: 3,004,678.4 us, shown as 3,004,679.
Bytes tempo_map_song() {
    return cat({mthd(0, 1, 100),
                mtrk({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, // 1,000,000 us
                      0x64, 0x90, 0x3C, 0x40,                   // tick 100
                      0x64, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tick 200: 500,000 us
                      0x81, 0x48, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})}); // tick 400
}

TEST_F(SongStatusTest, PositionLengthAndTempoFollowTheFilesTempoMapWhilePlaying) {
    // Given the song loaded and not yet played
    load(tempo_map_song());
    song_status_forget();
    Song_status s = song_status();
    EXPECT_EQ(s.state, Play_state::stopped);
    EXPECT_TRUE(s.timed);
    EXPECT_EQ(s.length_us, 3'004'679u);
    EXPECT_EQ(s.played_us, 0u);
    EXPECT_EQ(s.tempo_percent, 100u);

    // When it plays for 151 ticks
    restart_play();
    ticks(151);
    s = song_status();

    // Then it is playing at 1.51 s by the tempo map (to a tick), at the file's own tempo
    EXPECT_EQ(s.state, Play_state::playing);
    EXPECT_NEAR(double(s.played_us), 1'510'000.0, 10'000.0);
    EXPECT_EQ(s.tempo_percent, 100u);

    // ] makes the tick one percent shorter: 101 %
    tempo_up();
    EXPECT_EQ(song_status().tempo_percent, 101u);

    // Past the tempo change the file's tick is halved; the key's change was replaced
    ticks(100);
    s = song_status();
    EXPECT_NEAR(double(s.played_us), 2'000'000.0 + 51 * 5'000.0, 20'000.0);
    EXPECT_EQ(s.tempo_percent, 100u);

    // Once every track has finished: at end, at the song's length as it played (the key
    // took a little over 5 ms off the ticks up to the tempo event)
    ticks(200);
    s = song_status();
    EXPECT_EQ(s.state, Play_state::at_end);
    EXPECT_EQ(s.played_us, s.length_us);
    EXPECT_NEAR(double(s.length_us), 3'004'679.0 - 5'200.0, 100.0);
    const uint64_t played = s.played_us;

    // Stopped, the position stays where it was
    end_play();
    s = song_status();
    EXPECT_EQ(s.state, Play_state::stopped);
    EXPECT_EQ(s.played_us, played);
}

TEST_F(SongStatusTest, AConversionDuringPlaybackKeepsThePosition) {
    // Given the song playing from the loaded file for 151 ticks
    load(tempo_map_song());
    song_status_forget();
    restart_play();
    ticks(151);
    ASSERT_NEAR(double(song_status().played_us), 1'510'000.0, 10'000.0);

    // When p converts it (Ch_top then holds the converted tracks) and q leaves the loop,
    // while the loaded tracks play on for 10 ticks
    platform::console_push_keys("pOUT.MID\r");
    platform::console_push_later();
    platform::console_push_keys(" q");
    on_play();
    ASSERT_NE(Ch_top[0], Src_top[0]);
    ticks(10);

    // Then the position goes on from where it was, by the same tempo map
    const Song_status s = song_status();
    EXPECT_EQ(s.state, Play_state::playing);
    EXPECT_NEAR(double(s.played_us), 1'610'000.0, 10'000.0);
    EXPECT_EQ(s.length_us, 3'004'679u);

    // and once stopped and started again, the converted tracks play and are followed
    restart_play();
    ticks(51);
    EXPECT_NEAR(double(song_status().played_us), 510'000.0, 10'000.0);
}

TEST_F(SongStatusTest, ASeventeenTrackFileSaysHowManyTracksItHasAndNothingOfLeavingAnyOut) {
    // Given a format 1 file of 17 tracks, loaded as smf98play loads it
    Bytes file = mthd(1, 17, 96);
    for (int i = 0; i < 17; ++i)
        testsupport::append(file, mtrk({0x00, 0xFF, 0x2F, 0x00}));
    write_file("BIG.MID", file);
    ASSERT_EQ(load_play_file("BIG.MID"), 0);
    song_status_forget();

    // When its status is taken and its line made
    const Song_status s = song_status();
    const std::string line = player_status_line("BIG.MID", s, "none");

    // Then the line gives the loader's count, with no word of tracks left out
    EXPECT_EQ(s.tracks, 17);
    EXPECT_EQ(line,
              "BIG.MID  stopped 0:00/0:00  tempo 100%  17 tracks  none  s play z stop q back");
}

TEST_F(SongStatusTest, TheLineNamesFileStateTimesTempoAndDestination) {
    // Given the song playing at 101 % after 151 ticks
    load(tempo_map_song());
    song_status_forget();
    restart_play();
    ticks(151);
    tempo_up();

    // When the line is made, with and without a notice in place of the keys
    const Song_status s = song_status();
    const std::string line = player_status_line("SONG.MID", s, "log:/tmp/x.log");
    const std::string notice = player_status_line("SONG.MID", s, "none", "no sound: why");

    // Then it reads as a sentence of facts, the keys as far as they fit (the length as
    // the song plays with the key: 2.9995 s)
    EXPECT_EQ(line,
              "SONG.MID  playing 0:01/0:02  tempo 101%  log:/tmp/x.log  s play z stop q back");
    EXPECT_EQ(notice, "SONG.MID  playing 0:01/0:02  tempo 101%  none  no sound: why");
}

TEST_F(SongStatusTest, ALongDestinationIsShortenedFromItsStartToLeaveRoomForQ) {
    // Given a file and a log deep in a folder
    load(tempo_map_song());
    song_status_forget();
    const std::string log = "log:/tmp/" + std::string(60, 'd') + "/midi.log";

    // When the line is made
    const std::string line = player_status_line("SONG.MID", song_status(), log);

    // Then it fits, keeps the kind of destination and the file's name, and ends with q back
    EXPECT_EQ(platform::text_columns(line), platform::screen_cols) << line;
    EXPECT_EQ(line.rfind("SONG.MID  stopped 0:00/0:03  tempo 100%  log:\u2026", 0), 0u) << line;
    EXPECT_NE(line.find("ddd/midi.log  q back"), std::string::npos) << line;
}

TEST(ConsoleStatusTest, ALongNameGivesWayInItsMiddleAndTheFactsAlwaysShow) {
    // Six wide characters, twelve columns
    const std::string music = "\xe3\x81\xbf\xe3\x82\x85\xe3\x83\xbc\xe3\x81\x98\xe3\x81\xa3"
                              "\xe3\x81\x8f";
    const std::string mu = "\xe3\x81\xbf\xe3\x82\x85"; // its first two
    const std::string log = "log:/tmp/" + std::string(60, 'd') + "/midi.log";
    struct Case {
        const char* what;
        std::string name;
        std::string destination;
        std::string shown_name;
        std::string shown_destination;
    };
    // The facts below take 42 columns and q back 8: 28 are left for name and destination.
    const Case cases[] = {
        {"a short name", "Song.mid", "none", "Song.mid", "none"},
        {"a control character", "a\x1b[2Jb\n.mid", "none", "a\\e[2Jb\\n.mid", "none"},
        {"a long name", "The " + std::string(80, 'x') + " End.mid", "none",
         "The xxxxxxxx\u2026xxx End.mid", "none"},
        {"a UTF-8 name beside a long destination", music + ".mid", "synth TimGM6mb",
         mu + "\xe3\x83\xbc\u2026\xe3\x81\x8f.mid", "synth TimGM6mb"},
        {"a long wide name", music + music + music + ".mid", "log:/tmp/x.log",
         mu + "\xe3\x83\xbc\u2026\xe3\x81\x8f.mid", "log:/tmp/x.log"},
        {"a long name and a long destination", std::string(70, 'n') + ".mid", log,
         "nnnnnn\u2026n.mid", "log:\u2026dd/midi.log"},
    };
    Song_status s;
    s.state = Play_state::playing;
    s.timed = true;
    s.played_us = 61'000'000;
    s.length_us = 200'000'000;
    s.tempo_percent = 100;
    s.tracks = 17;
    const std::string facts = "  playing 1:01/3:20  tempo 100%  17 tracks  ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the song's name and destination
        // When the player's line is made
        const std::string line = player_status_line(c.name, s, c.destination);
        // Then it fits 80 columns: the name as far as it fits, every fact, the destination
        // (whole beside a short name), and the key that leaves
        EXPECT_LE(platform::text_columns(line), platform::screen_cols) << line;
        EXPECT_EQ(line.rfind(c.shown_name + facts + c.shown_destination + "  ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 6), "q back") << line;
    }
}

TEST(ConsoleStatusTest, TheSelectorsLineNamesTheHighlightedEntryByItsRealName) {
    struct Case {
        std::string entry;
        std::string folder;
        std::string line;
    };
    // Beside a name the keys take 27 columns: 49 are left for the name and the folder.
    const std::string keys = "  RETURN choose  ESC or q end";
    const Case cases[] = {
        {"My Song.mid", "/tmp/midi", "My Song.mid  /tmp/midi" + keys},
        {"\xc3\xa9t\xc3\xa9 \xe2\x99\xaa.mid", "/m",
         "\xc3\xa9t\xc3\xa9 \xe2\x99\xaa.mid  /m" + keys},
        {std::string(60, 'a') + ".mid", "/tmp/midi",
         std::string(20, 'a') + "\u2026" + std::string(15, 'a') + ".mid  /tmp/midi" + keys},
        {"x.mid", "/home/" + std::string(60, 'f') + "/songs",
         "x.mid  \u2026" + std::string(37, 'f') + "/songs" + keys},
        {std::string(60, 'b') + ".mid", "/home/" + std::string(60, 'f') + "/songs",
         std::string(16, 'b') + "\u2026" + std::string(12, 'b') + ".mid  \u2026" +
             std::string(9, 'f') + "/songs" + keys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string line = selector_status_line(c.folder, c.entry);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(platform::text_columns(line), platform::screen_cols) << line;
    }
}

TEST_F(SongStatusTest, AnSmpteDivisionHasNoTimes) {
    // Given a file with an SMPTE division (25 frames of 40 ticks)
    load(cat({mthd(0, 1, 0xE728), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}));
    song_status_forget();
    // When its line is made
    const Song_status s = song_status();
    // Then it shows no times and no tempo rather than wrong ones
    EXPECT_FALSE(s.timed);
    EXPECT_EQ(
        player_status_line("SMPTE.MID", s, "none").rfind("SMPTE.MID  stopped -:--/-:--  none", 0),
        0u);
}

} // namespace

namespace {

// The columns of a line, and whether text stands in it.
int cols_of(const std::string& line) {
    return platform::text_columns(line);
}
bool has(const std::string& line, const std::string& text) {
    return line.find(text) != std::string::npos;
}

} // namespace

TEST(ConsoleStatusTest, AtEveryWidthThePlayersLineIsOneRowWithinItAndKeepsThePlayedTime) {
    const std::string wide = "\xe3\x81\xbf\xe3\x82\x85\xe3\x83\xbc\xe3\x81\x98\xe3\x81\xa3"
                             "\xe3\x81\x8f"; // six wide characters
    struct Case {
        const char* what;
        std::string name;
        std::string destination;
        std::string marks;
        uint64_t played_us, length_us;
        bool timed;
        unsigned tempo;
        int tracks;
        std::string played; // the played time as the line shows it
        // Parts that may go (but never shorten), once gone never back as the line narrows;
        // the name and the destination shorten first, and are checked by the next test.
        std::vector<std::string> optional;
    };
    const Case cases[] = {
        {"a short name",
         "SONG.MID",
         "none",
         "",
         61'000'000,
         200'000'000,
         true,
         100,
         1,
         "1:01",
         {"playing", "/3:20", "tempo 100%", "q back"}},
        {"a playlist, a loop, a long name, many tracks, a log deep in a folder",
         "The " + std::string(50, 'x') + " End.mid",
         "log:/tmp/" + std::string(40, 'd') + "/m.log",
         "  12/15  loop",
         61'000'000,
         200'000'000,
         true,
         101,
         300,
         "1:01",
         {"playing", "/3:20", "101%", "300 tracks", "12/15", "loop"}},
        {"a wide name, an hour long",
         wide + ".mid",
         "synth TimGM6mb",
         "  1/2",
         3'723'000'000,
         7'200'000'000,
         true,
         100,
         1,
         "1:02:03",
         {"playing", "/2:00:00", "tempo 100%", "1/2"}},
        {"no tick length",
         "SMPTE.MID",
         "serial: log:/tmp/x.log",
         "",
         0,
         0,
         false,
         0,
         1,
         "-:--",
         {"playing", "/-:--"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Song_status s;
        s.state = Play_state::playing;
        s.timed = c.timed;
        s.played_us = c.played_us;
        s.length_us = c.length_us;
        s.tempo_percent = c.tempo;
        s.tracks = c.tracks;
        std::vector<bool> shown(c.optional.size(), false);
        for (int cols = 1; cols <= platform::screen_cols; ++cols) {
            SCOPED_TRACE(cols);
            // Given a terminal cols wide, When the player's line is laid out for it
            const std::string line =
                player_status_line(c.name, s, c.destination, "", c.marks, cols);

            // Then it takes one row and no more than cols columns, and shows the played
            // time whole wherever the time fits at all, else as far as it goes
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_LE(cols_of(line), cols) << line;
            if (cols >= cols_of(c.played)) {
                EXPECT_TRUE(has(line, c.played)) << line;
            } else {
                EXPECT_EQ(line, c.played.substr(0, static_cast<size_t>(cols)));
            }
            // and a part that showed at a narrower width shows at this one too: the parts
            // go in one order as the line narrows
            for (size_t i = 0; i < c.optional.size(); ++i) {
                if (shown[i]) {
                    EXPECT_TRUE(has(line, c.optional[i])) << c.optional[i] << ": " << line;
                }
                shown[i] = shown[i] || has(line, c.optional[i]);
            }
        }
        // and at 80 columns every part shows
        for (size_t i = 0; i < c.optional.size(); ++i)
            EXPECT_TRUE(shown[i]) << c.optional[i];
    }
}

TEST(ConsoleStatusTest, BelowEightyColumnsTheLeastNeededPartsGoFirst) {
    Song_status s;
    s.state = Play_state::paused;
    s.timed = true;
    s.played_us = 61'000'000;
    s.length_us = 200'000'000;
    s.tempo_percent = 100;
    s.tracks = 17;
    struct Case {
        int cols;
        std::string line;
    };
    const Case cases[] = {
        {80, "SONG.MID  2/5  paused 1:01/3:20  tempo 100%  17 tracks  synth TimGM6mb  q back"},
        {70, "SONG.MID  2/5  paused 1:01/3:20  tempo 100%  17 tracks  synth TimGM6mb"},
        {60, "SONG.MID  2/5  paused 1:01/3:20  tempo 100%  synth TimGM6mb"},
        {55, "SONG.MID  2/5  paused 1:01/3:20  tempo 100%  \u2026 TimGM6mb"},
        {50, "SONG.MID  2/5  paused 1:01/3:20  100%  \u2026h TimGM6mb"},
        {46, "SONG.MID  2/5  paused 1:01/3:20  \u2026nth TimGM6mb"},
        {40, "SONG.MID  2/5  paused 1:01/3:20  \u2026mGM6mb"},
        {36, "SONG.MID 2/5 paused 1:01/3:20 \u2026GM6mb"},
        {30, "SONG.MID 2/5 paused 1:01/3:20"},
        {25, "SONG.MID paused 1:01/3:20"},
        {20, "SONG.MID 1:01/3:20"},
        {15, "SO\u2026ID 1:01/3:20"},
        {10, "1:01/3:20"},
        {6, "1:01"},
        {2, "1:"},
    };
    for (const Case& c : cases) {
        // Given the terminal's width, When the line is laid out, Then the keys go first,
        // the count of tracks, the word "tempo", the tempo (the destination shortening to
        // ten columns on the way), then the destination shortens further and goes, the
        // playlist's place, the state, the name, the length: the played time stays
        EXPECT_EQ(player_status_line("SONG.MID", s, "synth TimGM6mb", "", "  2/5", c.cols), c.line)
            << c.cols;
    }
}

TEST(ConsoleStatusTest, AtEveryWidthTheSelectorsLineIsOneRowWithinIt) {
    const std::string folder = "/home/user/" + std::string(30, 'f') + "/songs";
    struct Case {
        const char* what;
        std::string entry;
        std::string note;
        std::string first; // what the line starts with at any width
    };
    const Case cases[] = {
        {"a short entry", "My Song.mid", "", "M"},
        {"a long entry", std::string(60, 'a') + ".mid", "", "a"},
        {"no entry, a note", "", "normal scheduling", "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> shown(3, false);
        const char* keys[] = {"q end", "ESC or q end", "RETURN choose"};
        for (int cols = 1; cols <= platform::screen_cols; ++cols) {
            SCOPED_TRACE(cols);
            // Given a terminal cols wide, When the selector's line is laid out for it
            const std::string line = selector_status_line(folder, c.entry, c.note, cols);
            // Then it takes one row within the width, the highlighted entry (or the
            // folder's end) first, and keys once shown stay as it widens
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_LE(cols_of(line), cols) << line;
            if (cols >= 2) {
                EXPECT_EQ(line.rfind(c.first, 0), 0u) << line;
            }
            for (size_t i = 0; i < shown.size(); ++i) {
                if (shown[i]) {
                    EXPECT_TRUE(has(line, keys[i])) << keys[i] << ": " << line;
                }
                shown[i] = shown[i] || has(line, keys[i]);
            }
        }
        // and at 40 columns the keys that end still show
        const std::string at_40 = selector_status_line(folder, c.entry, c.note, 40);
        EXPECT_TRUE(has(at_40, "  ESC or q end")) << at_40;
    }
}
