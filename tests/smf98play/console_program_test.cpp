// The smf98play cycle in the process, on the headless console: select, load, play, leave.
#include "platform/machine/dispatcher.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "smf98/driver.h"
#include "smf98play/smf98play.h"
#include "support/console_fixture.h"

namespace {

using namespace console_test;

class ConsoleProgramTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(testsupport::choose_board());
        system_mask_ = platform::pic_mask();
        // One held note, so that leaving the player leaves something to silence.
        write_file("SONG.MID", cat({mthd(0, 1, 480), mtrk({0x00, 0x90, 0x3C, 0x40, 0x8F, 0x00, 0x80,
                                                           0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})}));
    }

    // The count counter 0 runs at from its next reload on.
    static uint32_t next_count() {
        const uint32_t waiting = platform::pit_counter0_reload();
        return waiting != 0 ? waiting : platform::pit_counter0_period();
    }

    uint8_t system_mask_ = 0;
};

TEST_F(ConsoleProgramTest, QStopsTheMusicGivesTheTimerBackAndShowsTheSelectorAgain) {
    // Given the cycle with a file chosen and playing
    platform::console_push_keys("\rs");
    // When q leaves the player, and the selector is left too (the exhausted script's ESC)
    platform::console_push_keys("q");
    smf98play_cycle();

    // Then nothing plays or sounds, the timer is the system's again, and the selector was
    // drawn again on a cleared screen, with its own keys on the status line
    EXPECT_FALSE(playing());
    EXPECT_EQ(platform::pic_mask() & 0x01, system_mask_ & 0x01);
    EXPECT_EQ(next_count(), platform::pit_system_count0);
    const std::vector<uint8_t> sent = platform::midi_sink_recorded_bytes();
    ASSERT_GE(sent.size(), 96u);
    EXPECT_EQ(Bytes(sent.end() - 6, sent.end()), (Bytes{0xBF, 64, 0, 0xBF, 123, 0}));
    EXPECT_NE(row_text(3).find("SONG.MID"), std::string::npos) << row_text(3);
    EXPECT_EQ(row_text(24).find("tempo"), std::string::npos);
    EXPECT_NE(platform::console_status().find("ESC or q end"), std::string::npos);
}

TEST_F(ConsoleProgramTest, TheTempoKeysStartFromTheLoadedFilesDefaultTick) {
    // Given the cycle with a file of division 480 chosen
    platform::console_push_keys("\r");
    // When ] is pressed in the player, and the player and selector are left
    platform::console_push_keys("]");
    smf98play_cycle();

    // Then the tick is one percent shorter than 500,000 / 480 = 1041 us
    EXPECT_EQ(TEMPO, 1031u);
}

TEST_F(ConsoleProgramTest, AFailedLoadLeavesItsMessageOnRow1AboveTheSelector) {
    // Given a file without MThd, listed before SONG.MID
    write_file("NOTMIDI.MID", Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'});
    // When it is chosen, and the selector shown again is left
    platform::console_push_keys("\r");
    smf98play_cycle();

    // Then the loader's message stands on row 1, and the grid below it is whole
    EXPECT_EQ(row_text(1).rfind("can't find MThd", 0), 0u) << row_text(1);
    EXPECT_NE(row_text(3).find("NOTMIDI.MID"), std::string::npos) << row_text(3);
}

TEST_F(ConsoleProgramTest, AFileToStartWithPlaysAtOnceAndTheSelectorComesBackInItsFolder) {
    // Given the song in a sub-folder, named to the cycle as its start
    std::filesystem::create_directory(dir_ / "sub");
    write_file("sub/SUB.MID", cat({mthd(0, 1, 480), mtrk({0x00, 0x90, 0x3C, 0x40, 0x8F, 0x00, 0x80,
                                                          0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})}));
    // When the player starts on it, and q leaves it after a tick has passed, then the
    // exhausted script's ESC the selector
    platform::console_push_keys("q");
    platform::console_set_idle([] {
        if (get_vector(8) == timer_int) platform::dispatcher_run_interrupts(8);
    });
    smf98play_cycle("sub/SUB.MID");
    platform::console_set_idle(nullptr);

    // Then it played at once: its note went out in the first tick, before any key, and
    // was silenced when left; the selector listed the file's folder, now the current one
    const std::vector<uint8_t> sent = platform::midi_sink_recorded_bytes();
    ASSERT_GE(sent.size(), 3u + 96u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 3), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_FALSE(playing());
    EXPECT_NE(row_text(3).find("SUB.MID"), std::string::npos) << row_text(3);
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir_ / "sub"));
}

TEST_F(ConsoleProgramTest, AFolderToStartWithOpensTheSelectorThere) {
    // Given a sub-folder with a song, named to the cycle as its start
    std::filesystem::create_directory(dir_ / "songs");
    write_file("songs/IN.MID", cat({mthd(0, 1, 480), mtrk({0x00, 0xFF, 0x2F, 0x00})}));
    // When the selector is left at once
    smf98play_cycle("songs");
    // Then it showed that folder's files, and nothing played
    EXPECT_NE(row_text(3).find("IN.MID"), std::string::npos) << row_text(3);
    EXPECT_EQ(row_text(3).find("SONG.MID"), std::string::npos) << row_text(3);
    EXPECT_TRUE(platform::midi_sink_recorded_bytes().empty());
}

} // namespace
