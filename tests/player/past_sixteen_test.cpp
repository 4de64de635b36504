// The player's keys on a file past smf98's limits: t dumps any track by its number, p
// refuses a file longer than smf98 loads, and a stopped player parks the timer.
#include "platform/machine/io.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "support/console_fixture.h"

namespace {

using namespace console_test;

// A format 1 file of n tracks; track k holds a note of key k % 128.
Bytes tracks_file(int n) {
    Bytes file = mthd(1, static_cast<uint16_t>(n), 96);
    for (int k = 0; k < n; ++k)
        testsupport::append(
            file, mtrk({0x00, 0x90, static_cast<uint8_t>(k % 128), 0x40, 0x00, 0xFF, 0x2F, 0x00}));
    return file;
}

using PastSixteenTest = ConsoleTest;

TEST_F(PastSixteenTest, TDumpsTheTrackOfTheNumberTypedOrSaysThereIsNone) {
    struct Case {
        const char* typed;
        std::string row1; // what row 1 holds after the key
        std::string row2; // the dump's title, or nothing
        std::string row4; // the track's first event
    };
    const Case cases[] = {
        {"17", "", "*** Ch17 ***", "90 11 40 00"},
        {" 299 ", "", "*** Ch299 ***", "90 2b 40 00"},
        {"0", "", "*** Ch 0 ***", "90 00 40 00"},
        {"300", "no track 300: tracks 0 to 299", "", ""},
        {"x1", "no track x1: tracks 0 to 299", "", ""},
        {"", "no track : tracks 0 to 299", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        // Given a file of 300 tracks, loaded as smf98play loads it
        write_file("WIDE.MID", tracks_file(300));
        ASSERT_EQ(load_play_file("WIDE.MID"), 0);
        platform::console_reset();
        // When t is pressed and a number typed
        platform::console_push_keys(std::string("t") + c.typed + "\r");
        platform::console_push_later();
        platform::console_push_keys("q");
        on_play();
        // Then that track is dumped, or row 1 says there is no such track
        if (c.row1.empty()) {
            EXPECT_EQ(row_text(2), c.row2);
            EXPECT_EQ(row_text(4).rfind(c.row4, 0), 0u) << row_text(4);
        } else {
            EXPECT_EQ(row_text(1), c.row1);
            EXPECT_EQ(row_text(2), "");
        }
    }
}

TEST_F(PastSixteenTest, PConvertsNoFileLongerThanSmf98Loads) {
    for (const size_t size : {size_t(Read_limit), size_t(Read_limit) + 1}) {
        SCOPED_TRACE(size);
        // Given a format 0 file of the size (its first track small, the rest a second
        // chunk that the conversion leaves), loaded as smf98play loads it
        const Bytes first =
            mtrk({0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
        Bytes rest(size - 14 - first.size() - 8 - 4, 0x00);
        testsupport::append(rest, testsupport::end_of_track());
        const Bytes file = cat({mthd(0, 1, 96), first, mtrk(rest)});
        ASSERT_EQ(file.size(), size);
        write_file("SIZE.MID", file);
        ASSERT_EQ(load_play_file("SIZE.MID"), 0);
        platform::console_reset();
        // When p is pressed and a name given
        platform::console_push_keys("pOUT.MID\r");
        platform::console_push_later();
        platform::console_push_keys(" q");
        on_play();
        // Then a file past 122,880 bytes is refused on row 1, naming the limit, and nothing
        // is written; one of exactly that size is converted
        const bool past = size > size_t(Read_limit);
        EXPECT_EQ(std::filesystem::exists(dir_ / "OUT.MID"), !past);
        if (past) {
            EXPECT_EQ(row_text(1), "         file is over 122880 bytes: nothing written");
        }
        std::filesystem::remove(dir_ / "OUT.MID");
    }
}

TEST_F(PastSixteenTest, AStoppedPlayerParksTheTimerAndTheNextStartPlaysAsEver) {
    // Given a file playing through the board
    ASSERT_NO_FATAL_FAILURE(testsupport::choose_board());
    write_file("WIDE.MID", tracks_file(20));
    ASSERT_EQ(load_play_file("WIDE.MID"), 0);
    platform::console_push_keys("s");
    platform::console_push_later();
    platform::console_push_keys("z");
    platform::console_push_later();
    platform::console_push_keys("]");
    platform::console_push_later();
    platform::console_push_keys("q");
    platform::midi_sink_clear_recorded();
    // When it is stopped with z, and a tempo key pressed
    on_play();
    // Then counter 0 counts no more and IRQ0 is masked: nothing wakes the machine
    EXPECT_FALSE(playing());
    EXPECT_EQ(platform::pit_counter0_period(), 0u);
    EXPECT_TRUE(platform::inp(platform::pic_mask_port) & 0x01);
    // and a start afterwards plays every track from the beginning at the tick length set
    const Bytes before = platform::midi_sink_recorded_bytes();
    restart_play();
    EXPECT_EQ(platform::pit_counter0_period(), ((TEMPO * 5) >> 4) & 0xFFFF);
    platform::dispatcher_run_interrupts(interrupts_per_tick);
    const Bytes after = platform::midi_sink_recorded_bytes();
    EXPECT_EQ(after.size() - before.size(), 20u * 3u);
    end_play();
    notes_off();
    // restore_timer still gives the system its rate, at once
    restore_timer();
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
}

} // namespace
