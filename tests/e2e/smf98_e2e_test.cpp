// smf98 end to end on a real terminal in tmux: start-up, the selector's frame, moving
// and entering a directory, a failed load, and leaving with the terminal as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tmux.h"

namespace fs = std::filesystem;

namespace {

const std::string Smf98 = SMF98_BINARY_DIR "/smf98";

class Smf98E2e : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    void write_file(const fs::path& name, const std::string& bytes) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }

    tmux_test::Options options() const {
        tmux_test::Options o;
        o.cwd = dir_.string();
        o.env = {{"SMF98_MIDI_OUT", "none"}};
        return o;
    }

    // Ends the program with ESC and checks that the terminal is as it was before.
    static void leave(tmux_test::Session& s) {
        s.send_keys({"Escape"});
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_EQ(s.stty_after(), s.stty_before());
        EXPECT_EQ(s.query("#{alternate_on}"), "0");
    }

    testsupport::TempDir temp_{"smf98-e2e"};
    const fs::path dir_{temp_.path()};
};

const std::string Format1 = std::string("MThd\0\0\0\6\0\1\0\1\0\x60MTrk\0\0\0\4\0\xFF\x2F\0", 26);

TEST_F(Smf98E2e, KeepsItsScreenOf80x25AndSaysSoByNameOnASmallerTerminal) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given a terminal of 80 x 24
    write_file("A.MID", Format1);
    tmux_test::Options o = options();
    o.rows = 24;
    tmux_test::Session s(o);
    ASSERT_TRUE(s.start({Smf98})) << s.error();

    // Then smf98 names itself and what it needs, instead of its screen
    ASSERT_TRUE(s.wait_for("smf98 needs a terminal of at least 80 x 25;")) << s.capture();
    EXPECT_EQ(s.capture().find("smf98play"), std::string::npos) << s.capture();
    EXPECT_EQ(s.capture().find("A.MID"), std::string::npos) << s.capture();

    // When the terminal grows to 80 x 25, Then the selector's grid shows whole
    ASSERT_TRUE(s.resize(80, 25));
    ASSERT_TRUE(s.wait_for("A.MID")) << s.capture();
    EXPECT_EQ(s.capture().find("needs a terminal"), std::string::npos) << s.capture();
    leave(s);
}

TEST_F(Smf98E2e, SelectorEntersADirectoryAndReportsAFileWithoutMThd) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given a folder of two files and a sub-directory holding a MIDI file and one without MThd
    write_file("A.MID", Format1);
    write_file("NOHDR.MID", "no header in here");
    write_file("SUB/AOK.MID", Format1);
    write_file("SUB/BAD.MID", "plain text, not MIDI");

    // When smf98 starts there
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98})) << s.error();

    // Then the board answers and the grid shows with its frame on row 2 from column 10:
    // A.MID, NOHDR.MID, ".", ".." and SUB
    ASSERT_TRUE(s.wait_for("SUB")) << s.capture();
    std::vector<std::string> rows = s.rows();
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0].rfind("MPU OK", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind(std::string(9, ' ') + "\u250F\u2501", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find("\u2513"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find("A.MID"), std::string::npos) << s.capture();
    EXPECT_NE(rows[2].find("NOHDR.MID"), std::string::npos) << s.capture();
    EXPECT_NE(rows[3].find("SUB"), std::string::npos) << s.capture();
    EXPECT_NE(rows[4].find("\u2517"), std::string::npos) << s.capture();

    // When the highlight moves down onto SUB and RETURN enters it
    s.send_keys({"Down", "Enter"});

    // Then SUB's files and "." and ".." are listed on a cleared screen
    ASSERT_TRUE(s.wait_for("BAD.MID")) << s.capture();
    ASSERT_TRUE(s.wait_gone("NOHDR.MID")) << s.capture();
    EXPECT_EQ(s.rows()[0].find("MPU OK"), std::string::npos) << s.capture();

    // When the file without MThd is chosen
    s.send_keys({"Right", "Enter"});

    // Then the message shows and the selector is back
    ASSERT_TRUE(s.wait_for("can't find MThd")) << s.capture();
    rows = s.rows();
    EXPECT_NE(rows[2].find("AOK.MID"), std::string::npos) << s.capture();
    EXPECT_NE(rows[2].find("BAD.MID"), std::string::npos) << s.capture();

    // When ESC is pressed the program ends and the terminal is as before
    leave(s);
}

TEST_F(Smf98E2e, NamesWithControlAndNonAsciiBytesAreShownSafely) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given one file whose host name holds an escape sequence and bytes beyond ASCII
    write_file("\x1b[31mred\xff\xc3\xa9.mid", "not MIDI either");

    // When smf98 starts and the file, the first entry, is chosen
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98})) << s.error();
    ASSERT_TRUE(s.wait_for(".MID")) << s.capture();
    const std::string shown = s.capture(true);
    s.send_keys({"Enter"});

    // Then it is listed under an alias without reaching the terminal as an escape
    // sequence (the status line shows its real name escaped as every message does: \e for
    // the escape, \xff for the invalid byte), and the alias opens the file
    EXPECT_NE(shown.find("~1.MID"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b[31mred"), std::string::npos) << shown;
    EXPECT_NE(s.capture().find("\\e[31mred\\xff\xc3\xa9.mid  "), std::string::npos) << s.capture();
    ASSERT_TRUE(s.wait_for("can't find MThd")) << s.capture();
    leave(s);
}

TEST_F(Smf98E2e, QLeavesAnEmptyListing) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given an empty folder (only "." and "..")
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98, "r"})) << s.error();
    ASSERT_TRUE(s.wait_for("..")) << s.capture();
    EXPECT_EQ(s.capture().find("MPU OK"), std::string::npos) << s.capture();

    // When q is pressed
    s.send_keys({"q"});

    // Then the serial port was chosen silently, and the program ends cleanly
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.stty_after(), s.stty_before());
}

TEST_F(Smf98E2e, StartUpFailuresEndWithAMessageAndAStatus) {
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    struct Case {
        const char* name;
        const char* command; // run in the test folder, standard input not a terminal
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"no terminal", "SMF98_MIDI_OUT=none", 1, "must be a terminal"},
        {"a sink that cannot open", "SMF98_MIDI_OUT=bogus", 2, "SMF98_MIDI_OUT=bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the environment of the case
        const fs::path err = dir_ / "stderr.txt";
        const std::string command = "cd '" + dir_.string() + "' && " + c.command + " '" + Smf98 +
                                    "' </dev/null >/dev/null 2>'" + err.string() + "'";

        // When smf98 starts
        const int raw = std::system(command.c_str());

        // Then it ends at once with the status and a message on standard error
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        const std::string text = testsupport::read_file(err);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// The frame line as the terminal shows it: corner, 31 double-width bars, corner, each
// drawn a column wide and filled up to its second column with a bar.
std::string frame(const char* left, const char* right) {
    std::string line = std::string(9, ' ') + left;
    for (int i = 0; i < 63; ++i)
        line += "\u2501";
    return line + right;
}

TEST_F(Smf98E2e, AFolderOfEightyEntriesIsDrawnAsAlways) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given a folder of 78 files, with "." and ".." 80 entries
    std::set<std::string> names = {".", ".."};
    for (int i = 0; i < 78; ++i) {
        const std::string name = "S" + std::to_string(100 + i) + ".MID";
        write_file(name, Format1);
        names.insert(name);
    }

    // When smf98 shows it
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98})) << s.error();
    ASSERT_TRUE(s.wait_for("\u251B")) << s.capture();
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    const std::vector<std::string> rows = s.rows();
    ASSERT_GE(rows.size(), 26u);

    // Then the frame lines stand on rows 2 and 24 without marks, rows 3 to 22 hold four
    // right-aligned cells of 16 columns each, every entry once, and rows 23 and 25 are
    // empty
    EXPECT_EQ(rows[0], "MPU OK");
    EXPECT_EQ(rows[1], frame("\u250F", "\u2513"));
    EXPECT_EQ(rows[23], frame("\u2517", "\u251B"));
    EXPECT_EQ(rows[22], "");
    EXPECT_EQ(rows[24], "");
    std::set<std::string> shown;
    for (int y = 3; y <= 22; ++y) {
        const std::string row = rows[y - 1] + std::string(80, ' ');
        EXPECT_EQ(row.substr(0, 9), std::string(9, ' ')) << y;
        for (int c = 0; c < 4; ++c) {
            const std::string cell = row.substr(9 + 16 * c, 16);
            const size_t start = cell.find_first_not_of(' ');
            ASSERT_NE(start, std::string::npos) << "row " << y << " cell " << c;
            shown.insert(cell.substr(start));
        }
    }
    EXPECT_EQ(shown, names);
    leave(s);
}

TEST_F(Smf98E2e, TheStatusLineShowsTheFolderAndTheKeys) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given a folder with a sub-folder
    write_file("SUB/A.MID", Format1);
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98})) << s.error();

    // When smf98 shows it, and then the sub-folder
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    const std::string top = s.rows().at(25);
    s.send_keys({"Right", "Right", "Enter"});
    ASSERT_TRUE(s.wait_for("A.MID")) << s.capture();
    ASSERT_TRUE(s.wait_for("/SUB  ")) << s.capture();

    // Then row 26 names the folder (or its end) and the keys, each time
    EXPECT_NE(top.find(dir_.filename().string() + "  "), std::string::npos) << top;
    EXPECT_NE(top.find("RETURN choose  ESC or q end"), std::string::npos) << top;
    leave(s);
}

TEST_F(Smf98E2e, AReturnTypedAheadOfTheConversionDoesNotStopIt) {
    SKIP_WITHOUT_TMUX();
    if (!fs::exists(Smf98)) GTEST_SKIP() << "smf98 is not built at " << Smf98;
    // Given a format 0 file of two notes on two channels
    const std::string track("\x00\x90\x3C\x40\x10\x91\x40\x40\x10\x80\x3C\x40\x10\x81\x40\x40"
                            "\x00\xFF\x2F\x00",
                            20);
    write_file("F0.MID", std::string("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x14", 22) + track);
    tmux_test::Session s(options());
    ASSERT_TRUE(s.start({Smf98})) << s.error();
    ASSERT_TRUE(s.wait_for("F0.MID")) << s.capture();
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("new file_name=")) << s.capture();

    // When the name is pasted with two line ends
    s.send_text("OUT.MID\r\r");

    // Then the whole file is converted: both notes' tracks hold their events
    ASSERT_TRUE(s.wait_for("convert end  press anykey")) << s.capture();
    std::ifstream in(dir_ / "OUT.MID", std::ios::binary);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string channel_0("MTrk\0\0\0\x0C\x00\x90\x3C\x40\x20\x80\x3C\x40\x00\xFF\x2F\x00",
                                20);
    EXPECT_NE(out.find(channel_0), std::string::npos) << out.size();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_gone("convert end")) << s.capture();
    leave(s);
}

TEST_F(Smf98E2e, ATerminalThatCannotAddressItsCursorGetsOneLineAndIsLeftAsItWas) {
    SKIP_WITHOUT_TMUX();
    struct Case {
        const char* program;
        const char* term;
        const char* message;
    };
    const Case cases[] = {
        {"smf98", "dumb", "needs a terminal that can move its cursor; TERM=dumb cannot"},
        {"smf98", "", "needs a terminal that can move its cursor, and TERM is not set"},
        {"smf98play", "dumb", "needs a terminal that can move its cursor; TERM=dumb cannot"},
        {"smf98play", "", "needs a terminal that can move its cursor, and TERM is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " TERM=" + c.term);
        const std::string path = SMF98_BINARY_DIR "/" + std::string(c.program);
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not built";
        // Given the program started on a terminal with that TERM
        tmux_test::Options o = options();
        o.env.push_back({"TERM", c.term});
        tmux_test::Session s(o);
        ASSERT_TRUE(s.start({path})) << s.error();

        // Then it ends with status 1 and one line saying what it needs, and the terminal
        // settings are as they were
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 1);
        EXPECT_EQ(s.stty_after(), s.stty_before());
        EXPECT_EQ(s.query("#{alternate_on}"), "0");
        std::vector<std::string> lines;
        for (const std::string& row : s.rows())
            if (!row.empty()) lines.push_back(row);
        ASSERT_EQ(lines.size(), 1u) << s.capture();
        EXPECT_EQ(lines[0], std::string(c.program) + ": " + c.message);
    }
}

} // namespace
