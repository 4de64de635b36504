// smf98play's keys in the key loop, on the headless console and the virtual clock: what
// ends the loop and why, pause, loop, the channel view, and the reset before a start.
#include <cstring>

#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/channels.h"
#include "player/transport.h"
#include "support/console_fixture.h"
#include "ui/channel_view.h"

namespace {

using namespace console_test;
using platform::dispatcher_run_interrupts;
using testsupport::smf0;

using TransportKeysTest = ConsoleTest;

// Programs 5 on channel 1, 40 on channel 2 and 0 on channel 10, a lyric, then a note on
// each that sounds for 480 ticks.
const Bytes three_channels{0x00, 0xC0, 0x05, 0x00, 0xC1, 0x28, 0x00, 0xC9, 0x00, 0x00, 0xFF, 0x05,
                           0x02, 'l',  'a',  0x00, 0x90, 0x3C, 0x7F, 0x00, 0x91, 0x3E, 0x20, 0x00,
                           0x99, 0x24, 0x40, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

TEST_F(TransportKeysTest, KeysThatEndTheLoopSayWhy) {
    struct Case {
        std::vector<int> keys;
        Player_exit exit;
        int left; // keys of the script left behind the one that ended the loop
        bool loop = false;
        bool advance = false;
        bool at_end = false; // the song has played to its end
    };
    const Case cases[] = {
        {{'>', 'q'}, Player_exit::next, 1},
        {{platform::key_page_down}, Player_exit::next, 0},
        {{'<'}, Player_exit::previous, 0},
        {{platform::key_page_up, 'q'}, Player_exit::previous, 1},
        {{'q', '>'}, Player_exit::leave, 1},
        // A song's end: ignored for one song alone, a start again when looped, the end of
        // the loop in a playlist
        {{key_song_end, 'q'}, Player_exit::leave, 0, false, false, true},
        {{key_song_end, 'q'}, Player_exit::leave, 0, true, false, true},
        {{key_song_end, 'q'}, Player_exit::song_end, 1, false, true, true},
        // and ignored when the song has not ended (posted before a start)
        {{key_song_end, 'q'}, Player_exit::leave, 0, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keys from " + std::to_string(c.keys[0]));
        load(smf0(three_channels, 96));
        if (c.at_end) {
            restart_play();
            dispatcher_run_interrupts(8 * 500);
            ASSERT_TRUE(transport_at_end());
        }
        Loop_song = c.loop;
        Advance_at_end = c.advance;
        for (int k : c.keys)
            platform::console_push_key(k);
        platform::console_push_key('0'); // left waiting by a loop that ends before it
        on_play();
        EXPECT_EQ(On_play_exit, c.exit);
        EXPECT_EQ(platform::console_keys_left(), c.left + 1);
        // A looped song's end started it again
        EXPECT_EQ(playing() && !transport_at_end(), c.loop && c.at_end);
        end_play();
        notes_off();
        player_console_reset();
        platform::console_reset();
    }
}

TEST_F(TransportKeysTest, SpacePausesAndResumesAndLTogglesTheLoop) {
    load(smf0(three_channels, 96));
    platform::console_push_keys("s ");
    on_play();
    EXPECT_TRUE(Paused);
    platform::console_push_keys(" ll");
    on_play();
    EXPECT_FALSE(Paused);
    EXPECT_FALSE(Loop_song);
    platform::console_push_keys("l");
    on_play();
    EXPECT_TRUE(Loop_song);
    EXPECT_TRUE(playing());
}

TEST_F(TransportKeysTest, TheViewShowsTheInstrumentsTheNotesAndTheLyricAndADumpLeavesIt) {
    // Given the song playing for a few ticks
    load(smf0(three_channels, 96));
    platform::console_push_keys("s");
    on_play();
    dispatcher_run_interrupts(8 * 3);

    // When v shows the view
    platform::console_push_keys("v");
    on_play();

    // Then each channel's row has its instrument, a bar as long as its loudest note, its
    // volume and pan, and the lyric stands under the channels
    ASSERT_TRUE(View_on);
    EXPECT_EQ(row_text(2).substr(0, 28), "> 1 Electric Piano 2        ");
    EXPECT_EQ(row_text(3).substr(0, 28), "  2 Violin                  ");
    EXPECT_EQ(row_text(11).substr(0, 28), " 10 Drums                   ");
    const auto bar = [](int y) {
        const std::string r = row_text(y);
        return std::count(r.begin(), r.end(), '#');
    };
    EXPECT_EQ(bar(2), 32); // velocity 127
    EXPECT_EQ(bar(3), 8);  // velocity 32
    EXPECT_EQ(bar(4), 0);
    EXPECT_NE(row_text(2).find(" 100  64"), std::string::npos) << row_text(2);
    EXPECT_EQ(row_text(18), " text: la");

    // When Down chooses channel 2 and m mutes it, o solos it
    platform::console_push_keys("\x0am");
    on_play();
    EXPECT_EQ(Muted, 0x0002);
    EXPECT_NE(row_text(3).find("mute"), std::string::npos);
    EXPECT_EQ(bar(3), 0); // its note was let go
    platform::console_push_keys("mo");
    on_play();
    EXPECT_EQ(Muted, 0);
    EXPECT_EQ(Solo, 1);
    EXPECT_NE(row_text(3).find("solo"), std::string::npos);
    EXPECT_EQ(bar(2), 0); // the other channels' notes were let go

    // When a dump key is pressed
    platform::console_push_keys("@");
    on_play();

    // Then the view has left the rows to the dump
    EXPECT_FALSE(View_on);
    EXPECT_EQ(row_text(1), "**** Header list ****");
}

TEST_F(TransportKeysTest, TheViewMarksAChannelMutedSoloedOrBoth) {
    struct Case {
        const char* keys; // on channel 1, the view on
        const char* mark; // the end of channel 1's row
    };
    const Case cases[] = {
        {"", "  64"},
        {"m", "  64 mute"},
        {"o", "  64 solo"},
        {"mo", "  64 mute solo"},
        {"om", "  64 mute solo"},
        {"mom", "  64 solo"},
        {"moo", "  64 mute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys v") + c.keys);
        // Given the song playing and the view on
        load(smf0(three_channels, 96));
        platform::console_push_keys(std::string("sv") + c.keys);
        // When the keys have been taken
        on_play();
        // Then channel 1's row ends with what holds for it
        const std::string row = row_text(2);
        ASSERT_GE(row.size(), std::strlen(c.mark));
        EXPECT_EQ(row.substr(row.size() - std::strlen(c.mark)), c.mark) << row;
        end_play();
        notes_off();
        player_console_reset();
        platform::console_reset();
    }
}

TEST_F(TransportKeysTest, TheResetGoesFirstThenAHundredMillisecondsPass) {
    static const unsigned char gm_on[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    ASSERT_NO_FATAL_FAILURE(testsupport::choose_board());
    load(smf0(three_channels, 96));
    Reset_sysex = gm_on;
    Reset_length = sizeof gm_on;
    const uint64_t before = platform::clock_now_us();
    platform::midi_sink_clear_recorded();
    restart_play();
    const uint64_t after = platform::clock_now_us();
    dispatcher_run_interrupts(8);
    const Bytes sent = platform::midi_sink_recorded_bytes();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 8),
              (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xC0, 0x05}));
    EXPECT_GE(after - before, 100'000u);
}

} // namespace
