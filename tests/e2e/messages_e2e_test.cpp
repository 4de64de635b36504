// The command-line programs tell a file that does not load in the same words: smf98play
// (its --render and its play without a screen) and smf98split each say "PROGRAM: NAME:
// PHRASE", the phrase from one table.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/messages.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::operator+;

const std::string Play = SMF98_BINARY_DIR "/smf98play";
const std::string Split = SMF98_BINARY_DIR "/smf98split";

// Runs a shell command in dir with no terminal; its exit status, its standard error.
int run(const std::string& dir, const std::string& command, std::string* err) {
    const std::string err_file = dir + "/.err";
    const int raw = std::system(("cd '" + dir + "' && SMF98_MIDI_OUT=none " + command +
                                 " </dev/null >/dev/null 2>" + err_file)
                                    .c_str());
    std::ifstream in(err_file);
    std::stringstream text;
    text << in.rdbuf();
    *err = text.str();
    std::filesystem::remove(err_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(Messages, TheTableWordsEachLoadFailure) {
    const struct {
        Load_error error;
        std::string reason;
        std::string phrase;
    } cases[] = {
        {Load_error::cant_open, "No such file or directory",
         "can't read: No such file or directory"},
        {Load_error::too_large, "larger than 67108864 bytes", "larger than 67108864 bytes"},
        {Load_error::no_header, "no MThd header found", "no MThd header found"},
        {Load_error::no_memory, "not enough memory to load it", "not enough memory to load it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::load_failure(c.error, c.reason), c.phrase);
    }
    EXPECT_EQ(cli::write_failure("x.mid", "Is a directory"), "can't write x.mid: Is a directory");
}

TEST(Messages, EveryProgramWordsALoadFailureAlike) {
    testsupport::TempDir dir("smf98-messages");
    ASSERT_TRUE(dir.made());
    testsupport::write_bytes(dir.file("TEXT.MID"), testsupport::Bytes{'n', 'o', 't', ' ', 'M'});
    std::filesystem::create_directory(dir.file("DIR.MID"));
    for (const std::string name : {"TEXT.MID", "GONE.MID", "DIR.MID"}) {
        SCOPED_TRACE(name);
        std::string render, split, played;
        // When smf98play renders the file, smf98split converts it, and smf98play plays it
        // without a screen
        EXPECT_EQ(run(dir.path(), Play + " --render log:out.log " + name, &render), 1);
        EXPECT_EQ(run(dir.path(), Split + " " + name + " out.mid", &split), 1);
        EXPECT_EQ(run(dir.path(), Play + " --no-screen " + name, &played), 1);
        // Then all say the same after their name, in one line
        const std::string play_head = "smf98play: " + name + ": ";
        const std::string split_head = "smf98split: " + name + ": ";
        ASSERT_EQ(render.rfind(play_head, 0), 0u) << render;
        ASSERT_EQ(split.rfind(split_head, 0), 0u) << split;
        EXPECT_EQ(render.substr(play_head.size()), split.substr(split_head.size()));
        EXPECT_EQ(played, render);
        EXPECT_EQ(render.back(), '\n');
        EXPECT_EQ(std::count(render.begin(), render.end(), '\n'), 1) << render;
    }
}

TEST(Messages, EveryProgramWordsAnOutputItCannotWriteAlike) {
    testsupport::TempDir dir("smf98-messages");
    ASSERT_TRUE(dir.made());
    testsupport::write_bytes(
        dir.file("SONG.MID"),
        testsupport::smf0(testsupport::Bytes{0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00} +
                          testsupport::end_of_track()));
    // When each program is to write into a folder that is not there: smf98split its
    // conversion, smf98play its log (rendered, and played without a screen), smf98 the
    // log SMF98_MIDI_OUT names
    const std::string phrase = cli::write_failure("nodir/out.mid", "No such file or directory");
    const struct {
        std::string command;
        std::string line;
    } cases[] = {
        {Split + " SONG.MID nodir/out.mid", "smf98split: SONG.MID: " + phrase},
        {Play + " --render log:nodir/out.mid SONG.MID",
         "smf98play: --render log:nodir/out.mid: " + phrase},
        {Play + " --no-screen -o log:nodir/out.mid SONG.MID",
         "smf98play: -o log:nodir/out.mid: " + phrase},
        {"SMF98_MIDI_OUT=log:nodir/out.mid " SMF98_BINARY_DIR "/smf98",
         "smf98: SMF98_MIDI_OUT=log:nodir/out.mid: " + phrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string err;
        EXPECT_NE(run(dir.path(), c.command, &err), 0);
        // Then each says so in one line, in the one phrase of an output not written
        EXPECT_EQ(err, c.line + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("nodir")));
    }
}

} // namespace
