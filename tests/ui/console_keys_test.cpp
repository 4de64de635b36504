// The player's key loop: its key table, and what p does around playback and the dumps.
#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/transport.h"
#include "support/console_fixture.h"

namespace {

using namespace console_test;

// Program change, note on, note off under running status, all on channel 1.
const Bytes split_source{0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40,
                         0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// What a conversion of split_source (division 480, no prefix) writes.
Bytes split_result() {
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 0x10, 0x01, 0xE0};
    file = cat({file, mtrk({0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF,
                            0x2F, 0x00})});
    for (int k = 1; k < 16; ++k)
        file = cat({file, mtrk({0x00, 0xFF, 0x2F, 0x00})});
    return file;
}

using ConsoleKeysTest = ConsoleTest;

enum class Effect {
    leaves,       // on_play returns at once, the key after it still waiting
    track_title,  // row 2 names track arg
    header_title, // row 1 holds the header dump's title
    playing,      // the tick handler is on vector 8
    stopped,      // vector 8 holds the system's routine again
    tempo,        // TEMPO is arg and row 24 shows it
    foramt,       // the converter refused the format 1 file
    nothing,      // screen, tempo and timer as before
};

struct KeyCase {
    std::string keys;
    Effect effect;
    long arg = 0;
    int keys_left = 1; // of the q and 0 behind the keys
};

TEST_F(ConsoleKeysTest, KeyTable) {
    std::vector<KeyCase> cases = {
        {"\x1b", Effect::leaves, 0, 2}, {"q", Effect::leaves, 0, 2},
        {"@", Effect::header_title},    {"s", Effect::playing},
        {"ss", Effect::playing},        {"sz", Effect::stopped},
        {"z", Effect::stopped},         {"zz", Effect::stopped},
        {"zs", Effect::playing},        {"]", Effect::tempo, 1038091},
        {":", Effect::tempo, 1059061},  {"]]", Effect::tempo, 1027711},
        {"p", Effect::foramt},
    };
    // Track 0 exists: its dump takes the keys that wait while it runs, the q and the 0; the
    // other tracks are absent and show their title alone.
    for (int ch = 0; ch < 16; ++ch)
        cases.push_back(
            {std::string(1, "0123456789abcdef"[ch]), Effect::track_title, ch, ch == 0 ? 0 : 1});
    for (const char* ignored : {"Q", "S", "Z", "P", "A", "B", "C", "D", "E", "F", "g", "x", "#",
                                "[", ";", "\r", " ", "\x0b", "\x7f"})
        cases.push_back({ignored, Effect::nothing});

    for (const KeyCase& c : cases) {
        SCOPED_TRACE("keys \"" + c.keys + "\"");
        // Given a loaded format 1 file of one track, at the start tempo and stopped
        load(cat({mthd(1, 1, 480), mtrk({0x00, 0xFF, 0x2F, 0x00})}));
        end_play();
        TEMPO = 1048576;
        const auto system_routine = get_vector(8);
        ASSERT_FALSE(playing());

        // When on_play reads the keys, then q (and a key that only an early leave leaves)
        platform::console_push_keys(c.keys + "q" + "0");
        on_play();

        // Then the keys had their effect
        EXPECT_EQ(platform::console_keys_left(), c.keys_left);
        switch (c.effect) {
        case Effect::leaves:
        case Effect::nothing:
            for (int y = 1; y <= 25; ++y)
                EXPECT_EQ(row_text(y), "") << "row " << y;
            EXPECT_EQ(TEMPO, 1048576u);
            EXPECT_EQ(get_vector(8), system_routine);
            break;
        case Effect::track_title:
            EXPECT_EQ(row_text(2), "*** Ch" + std::string(c.arg < 10 ? " " : "") +
                                       std::to_string(c.arg) + " ***");
            if (c.arg == 0) {
                EXPECT_EQ(row_text(3), "00");
            }
            break;
        case Effect::header_title:
            EXPECT_EQ(row_text(1), "**** Header list ****");
            EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  06  00  01  00  01  01  e0");
            break;
        case Effect::playing:
            EXPECT_TRUE(playing());
            EXPECT_EQ(Int_vect, system_routine);
            break;
        case Effect::stopped:
            EXPECT_EQ(get_vector(8), system_routine);
            break;
        case Effect::tempo:
            EXPECT_EQ(TEMPO, static_cast<uint32_t>(c.arg));
            EXPECT_NE(row_text(24).find("tempo=" + std::to_string(c.arg) + "d"), std::string::npos)
                << row_text(24);
            break;
        case Effect::foramt:
            EXPECT_EQ(row_text(1), "         Foramt=1");
            break;
        }
        end_play();
        platform::console_reset();
    }
}

TEST_F(ConsoleKeysTest, KeysBeforeAnyLoadDoNoHarm) {
    // Given no file loaded
    // When every command key is pressed
    platform::console_push_keys("@05fpsz]:s");
    on_play();

    // Then the dumps show their titles only, p asked for no name and wrote nothing, and
    // the timer runs the empty playback that s started
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_TRUE(playing());
    for (const track_state& t : Midi)
        EXPECT_EQ(t.pointer, nullptr);
    EXPECT_EQ(row_text(2), "*** Ch15 ***");
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(row_text(1).find("file_name"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Runs the key loop on a p, the typed name and RETURN. The converter polls the keyboard
// while it splits, so nothing may wait behind the name; the exhausted script then answers
// the closing message and leaves the loop.
void convert_with_p(const std::string& name) {
    platform::console_push_keys("p" + name + "\r");
    on_play();
}

TEST_F(ConsoleKeysTest, PConvertsAndWritesTheLoadedFile) {
    // Given a loaded format 0 file
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));

    // When p is pressed and a name typed
    convert_with_p("OUT.MID");

    // Then the converted file is written
    EXPECT_EQ(read_file("OUT.MID"), split_result());
}

TEST_F(ConsoleKeysTest, TracksDumpedAfterPAreTheConvertedOnes) {
    // Given a loaded format 0 file, converted with p
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));
    convert_with_p("OUT.MID");

    // When tracks 1 and 0 are dumped after the conversion
    platform::console_push_keys("1");
    on_play();
    EXPECT_EQ(row_text(2), "*** Ch 1 ***");
    EXPECT_EQ(row_text(3), "00");
    EXPECT_EQ(row_text(4), "ff 2f 00");
    platform::console_push_keys("0");
    on_play();

    // Then track 0 holds channel 1's events, closed by an end of track
    EXPECT_EQ(row_text(3), "00");
    EXPECT_EQ(row_text(4), "c0 05 00");
    EXPECT_EQ(row_text(5), "90 3c 40 60");
    EXPECT_EQ(row_text(6), "   3c 00 00");
    EXPECT_EQ(row_text(7), "ff 2f 00");
}

TEST_F(ConsoleKeysTest, HeaderDumpAfterPStillEndsAtTheLoadedFilesFirstTrack) {
    // Given a loaded file with a prefix and a stray byte before its track, converted with p
    load(cat({Bytes{0x01, 0x02}, mthd(0, 1, 480), Bytes{0x33}, mtrk(split_source)}));
    convert_with_p("OUT.MID");

    // When the header is dumped
    platform::console_push_keys("@q");
    on_play();

    // Then it shows the loaded header chunk and the stray byte, as before the conversion
    EXPECT_EQ(row_text(1), "**** Header list ****");
    EXPECT_EQ(row_text(2), "4d  54  68  64  00  00  00  06  00  00  00  01  01  e0  33");
    EXPECT_EQ(row_text(3), "");
}

TEST_F(ConsoleKeysTest, ASecondPConvertsTheLoadedFileAgain) {
    // Given a loaded format 0 file
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));

    // When it is converted twice without a new load
    convert_with_p("A.MID");
    convert_with_p("B.MID");

    // Then both files are the conversion of the loaded file
    EXPECT_EQ(read_file("A.MID"), split_result());
    EXPECT_EQ(read_file("B.MID"), split_result());
}

TEST_F(ConsoleKeysTest, PStopsPlaybackOfConvertedTracksFirst) {
    // Given a loaded format 0 file, converted, and its converted tracks playing
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));
    convert_with_p("A.MID");
    platform::console_push_keys("s");
    on_play();
    ASSERT_TRUE(playing());

    // When it is converted again
    convert_with_p("B.MID");

    // Then playback was stopped before the work buffer was rewritten
    EXPECT_FALSE(playing());
    EXPECT_EQ(read_file("B.MID"), split_result());
}

TEST_F(ConsoleKeysTest, PLeavesPlaybackOfTheLoadedTracksRunning) {
    // Given a loaded format 0 file playing from the load buffer
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));
    platform::console_push_keys("s");
    on_play();

    // When it is converted
    convert_with_p("A.MID");

    // Then the music goes on: the conversion does not touch the tracks being played
    EXPECT_TRUE(playing());
    EXPECT_EQ(read_file("A.MID"), split_result());
}

TEST_F(ConsoleKeysTest, PStopsPlaybackThatASeekMovedOntoTheConvertedTracks) {
    // Given a loaded format 0 file playing, converted while it plays, and then a seek,
    // whose chase primes the players from the converted tracks
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));
    platform::console_push_keys("s");
    on_play();
    convert_with_p("A.MID");
    ASSERT_TRUE(playing());
    seek_to_tick(1);
    ASSERT_TRUE(playing());

    // When it is converted again
    convert_with_p("B.MID");

    // Then the players, now on the work buffer, were stopped before it was rewritten
    EXPECT_FALSE(playing());
    EXPECT_EQ(read_file("B.MID"), split_result());
}

TEST_F(ConsoleKeysTest, LeavingTheLoopLeavesPlaybackRunning) {
    // Given a playing file
    load(cat({mthd(0, 1, 480), mtrk(split_source)}));

    // When the loop is left
    platform::console_push_keys("s\x1b");
    on_play();

    // Then the handler stays installed until its caller stops it
    EXPECT_TRUE(playing());
    end_play();
    EXPECT_FALSE(playing());
}

} // namespace

namespace {

using namespace console_test;

// Sustain off and All Notes Off on the sixteen channels.
Bytes silence() {
    Bytes b;
    for (int ch = 0; ch < 16; ++ch)
        b.insert(b.end(), {static_cast<unsigned char>(0xB0 | ch), 64, 0,
                           static_cast<unsigned char>(0xB0 | ch), 123, 0});
    return b;
}

Bytes recorded() {
    const std::vector<uint8_t> r = platform::midi_sink_recorded_bytes();
    return Bytes(r.begin(), r.end());
}

class ConsoleSilenceTest : public ConsoleTest {
  protected:
    // A loaded file of one held note, played through the board.
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(testsupport::choose_board());
        load(cat({mthd(0, 1, 480), mtrk({0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x8F, 0x00, 0x80,
                                         0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})}));
    }

    void keys(const std::string& k) {
        platform::console_push_keys(k);
        on_play();
    }

    // Runs the timer until the first tick has sent the note.
    void first_tick() { ASSERT_EQ(platform::dispatcher_run_interrupts(8), 8); }
};

const Bytes first_note{0xC0, 0x05, 0x90, 0x3C, 0x40};

TEST_F(ConsoleSilenceTest, ZSilencesTheNotesPlaybackLeftOnOnce) {
    // Given a note sounding
    keys("s");
    first_tick();
    ASSERT_EQ(recorded(), first_note);
    platform::midi_sink_clear_recorded();

    // When z is pressed, and again
    keys("z");
    EXPECT_EQ(recorded(), silence());
    platform::midi_sink_clear_recorded();
    keys("z");

    // Then the first z silenced every channel, the second had nothing left to silence
    EXPECT_EQ(recorded(), Bytes{});
    EXPECT_FALSE(playing());
}

TEST_F(ConsoleSilenceTest, SDuringPlaybackSilencesBeforeItStartsAgain) {
    // Given a note sounding
    keys("s");
    first_tick();
    platform::midi_sink_clear_recorded();

    // When s is pressed again and the first tick comes
    keys("s");
    const Bytes at_restart = recorded();
    first_tick();

    // Then the old note was silenced and the piece starts from its beginning
    EXPECT_EQ(at_restart, silence());
    EXPECT_EQ(recorded(), cat({silence(), first_note}));
    EXPECT_TRUE(playing());
}

TEST_F(ConsoleSilenceTest, StoppingWithoutPlaybackSendsNothing) {
    // Given nothing played yet
    // When z is pressed, and the program's stop runs as after q
    keys("z");
    notes_off();

    // Then no byte went out
    EXPECT_EQ(recorded(), Bytes{});
}

TEST_F(ConsoleSilenceTest, NotesOffAfterLeavingTheLoopSilencesOnce) {
    // Given a note sounding when the loop is left
    keys("s");
    first_tick();
    keys("q");
    platform::midi_sink_clear_recorded();

    // When its caller stops playback and silences, twice
    end_play();
    notes_off();
    notes_off();

    // Then the channels were silenced once
    EXPECT_EQ(recorded(), silence());
}

} // namespace
