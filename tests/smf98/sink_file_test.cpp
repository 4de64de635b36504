// The file that SMF98_MIDI_OUT's wav:FILE or log:FILE writes is never loaded as a song.
#include <cstdlib>
#include <string>

#include "platform/sinks/midi_sink_test_hooks.h"
#include "smf98/driver.h"
#include "smf98play/smf98play.h"
#include "support/console_fixture.h"

namespace {

using namespace console_test;

class SinkFile : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(testsupport::choose_board());
        write_file("SONG.MID", cat({mthd(0, 1, 480), mtrk({0x00, 0x90, 0x3C, 0x40, 0x8F, 0x00, 0x80,
                                                           0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})}));
    }
    void TearDown() override {
        ::unsetenv("SMF98_MIDI_OUT");
        ConsoleTest::TearDown();
    }
};

TEST_F(SinkFile, TheOutputsFileChosenInTheSelectorIsNotLoaded) {
    for (const bool player : {true, false}) {
        for (const char* kind : {"log:", "wav:"}) {
            SCOPED_TRACE(std::string(player ? "smf98play " : "smf98 ") + kind);
            platform::clrscr();
            // Given the output's file named by another path than the selector's
            ::setenv("SMF98_MIDI_OUT", (kind + (dir_ / "SONG.MID").string()).c_str(), 1);
            // When it is chosen (then s in a player that would play it), and all is left
            platform::console_push_keys(player ? "\rs" : "\r");
            if (player) {
                smf98play_cycle();
            } else {
                smf98_cycle();
            }
            // Then row 1 says why, and nothing was loaded or played
            EXPECT_EQ(row_text(1).rfind("SONG.MID is the file of SMF98_MIDI_OUT, not loaded", 0),
                      0u)
                << row_text(1);
            EXPECT_TRUE(platform::midi_sink_recorded_bytes().empty());
        }
    }
    // And with another output the same file plays
    ::setenv("SMF98_MIDI_OUT", ("log:" + (dir_ / "other.log").string()).c_str(), 1);
    platform::console_push_keys("\rs");
    smf98play_cycle();
    EXPECT_FALSE(platform::midi_sink_recorded_bytes().empty());
}

} // namespace
