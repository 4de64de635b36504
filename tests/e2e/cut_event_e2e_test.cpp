// A track whose meta or sysex event runs past the track's end: smf98play says so in one
// line, as smf98split does, and still plays what comes before it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;

const std::string Play = SMF98_BINARY_DIR "/smf98play";
const std::string Split = SMF98_BINARY_DIR "/smf98split";

// A note on and its note off, then an event whose length says more than the track holds.
Bytes cut_song(const Bytes& cut_event) {
    Bytes t{0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00};
    testsupport::append(t, cut_event);
    return testsupport::smf0(t, 96);
}

// Runs a shell command in dir; its exit status (-1 when it did not exit).
int shell(const std::string& dir, const std::string& command) {
    const int raw = std::system(("cd '" + dir + "' && " + command).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(CutEvent, SmfplayTellsInOneLineAndPlaysWhatComesBefore) {
    for (const std::string& p : {Play, Split}) {
        if (!std::filesystem::exists(p)) GTEST_SKIP() << p << " is not built";
    }
    testsupport::TempDir dir("smf98-cut");
    ASSERT_TRUE(dir.made());
    struct Case {
        const char* what;
        Bytes event; // after the note's 8 bytes
        const char* said;
    };
    const Case cases[] = {
        {"a text meta of 32 bytes with 2 left",
         {0x00, 0xFF, 0x01, 0x20, 'a', 'b'},
         "track 1: the event at byte 9 runs past the end of the track, its last 5 bytes"},
        {"a sysex of 100 bytes with 1 left",
         {0x00, 0xF0, 0x64, 0x7E},
         "track 1: the event at byte 9 runs past the end of the track, its last 3 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_bytes(dir.file("cut.mid"), cut_song(c.event));
        const std::string said = std::string(c.said);
        // When smf98split converts it, and smf98play renders it and plays it without the
        // screen
        ASSERT_EQ(shell(dir.path(), "'" + Split + "' cut.mid out.mid 2> split.err"), 0);
        ASSERT_EQ(shell(dir.path(), "'" + Play + "' --render log:render.log cut.mid 2> render.err"),
                  0);
        ASSERT_EQ(shell(dir.path(), "SMF98_MIDI_OUT=log:play.log '" + Play +
                                        "' --no-screen --quiet cut.mid 2> play.err"),
                  0);
        // Then each says it in one line with the same words, the player's "not played"
        EXPECT_EQ(testsupport::read_file(dir.file("split.err")),
                  "smf98split: cut.mid: " + said + " not converted\n");
        for (const char* err : {"render.err", "play.err"}) {
            EXPECT_EQ(testsupport::read_file(dir.file(err)),
                      "smf98play: cut.mid: " + said + " not played\n")
                << err;
        }
        // And the note before it is played, in real time as in the render
        for (const char* log : {"render.log", "play.log"}) {
            std::vector<unsigned> bytes;
            for (const testsupport::LogByte& b : testsupport::read_midi_log(dir.file(log)))
                bytes.push_back(b.byte);
            const std::vector<unsigned> note{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00};
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), note.begin(), note.end()),
                      bytes.end())
                << log;
        }
    }
    // And with the screen, the line is on standard error before the screen starts
    SKIP_WITHOUT_TMUX();
    tmux_test::Options options;
    options.cwd = dir.path();
    options.env.push_back({"SMF98_MIDI_OUT", "log:screen.log"});
    tmux_test::Session s(options);
    ASSERT_TRUE(s.start({"/bin/sh", "-c", "exec '" + Play + "' cut.mid 2> screen.err"}))
        << s.error();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testsupport::read_file(dir.file("screen.err")).empty() &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::read_file(dir.file("screen.err")),
              "smf98play: cut.mid: " + std::string(cases[1].said) + " not played\n");
    s.kill();

    // And a song chosen in the selector gets it on the screen, in words that fit a row
    tmux_test::Session chosen(options);
    ASSERT_TRUE(chosen.start({Play, "."})) << chosen.error();
    ASSERT_TRUE(chosen.wait_for("cut.mid")) << chosen.capture();
    chosen.send_keys({"Enter"}); // the highlight starts on the folder's first song
    EXPECT_TRUE(
        chosen.wait_for("track 1: the event at byte 9 runs past the track (3 bytes not played)"))
        << chosen.capture();
}

} // namespace
