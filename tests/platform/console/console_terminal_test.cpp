// The terminal presenter end to end: the probe program on a real terminal in tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

#ifdef SMF98_CONSOLE_PROBE
constexpr const char* probe = SMF98_CONSOLE_PROBE;
#else
constexpr const char* probe = "";
#endif

using tmux_test::Options;
using tmux_test::Session;

Options sized(int cols, int rows) {
    Options o;
    o.cols = cols;
    o.rows = rows;
    return o;
}

class ConsoleTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_TMUX();
        if (probe[0] == '\0' || !std::filesystem::exists(probe)) {
            GTEST_SKIP() << "the console probe was not built";
        }
        ASSERT_TRUE(temp_.made());
    }
    void TearDown() override { session_.reset(); }

    // Starts the probe and waits for its first screen.
    Session& start(Options options = {}, bool wait_ready = true) {
        options.env.push_back({"PROBE_HOOK_FILE", dir_ + "/hooks"});
        session_ = std::make_unique<Session>(options);
        EXPECT_TRUE(session_->start({probe})) << session_->error();
        if (wait_ready) {
            EXPECT_TRUE(session_->wait_for("probe ready")) << session_->capture();
        }
        return *session_;
    }

    std::string hooks() const {
        std::ifstream in(dir_ + "/hooks");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The terminal as the program found it: same settings, normal screen, cursor shown,
    // keypad in its normal mode, the program's screen gone.
    void expect_terminal_restored(const std::string& what) {
        Session& s = *session_;
        EXPECT_FALSE(s.stty_before().empty()) << what;
        EXPECT_EQ(s.stty_after(), s.stty_before()) << what;
        EXPECT_TRUE(s.wait_query("#{alternate_on}", "0")) << what;
        EXPECT_TRUE(s.wait_query("#{cursor_flag}", "1")) << what;
        EXPECT_TRUE(s.wait_query("#{keypad_cursor_flag}", "0")) << what;
        EXPECT_TRUE(s.wait_gone("probe ready")) << what << s.capture();
    }

    testsupport::TempDir temp_{"smf98-console-e2e"};
    const std::string dir_{temp_.path()};
    std::unique_ptr<Session> session_;
};

TEST_F(ConsoleTerminal, DrawsTheShiftJisFrameInCyanAndPrintfTextInWhite) {
    // Given the probe's first screen
    Session& s = start();

    // Then the frame characters came through iconv, and the colours from the attributes
    const auto rows = s.rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "┏━━━━━┓");
    EXPECT_EQ(rows[1], "┗━━━━━┛");
    EXPECT_EQ(rows[2], "CYANWHITE");
    const std::string coloured = s.capture(true);
    EXPECT_NE(coloured.find("\033[36m┏━"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[36mCYAN\033[37mWHITE"), std::string::npos) << coloured;
}

TEST_F(ConsoleTerminal, ALocaleThatIsNotUtf8FallsBackToCUtf8) {
    // Given a program started in the plain C locale
    Options options;
    options.env.push_back({"LANG", "C"});
    Session& s = start(options);

    // Then the frame still comes out as the Unicode box characters
    EXPECT_EQ(s.rows()[0], "┏━━━━━┓");
    EXPECT_EQ(s.rows()[1], "┗━━━━━┛");
}

TEST_F(ConsoleTerminal, TheStatusLineIsOnRow26) {
    // Given a terminal of 26 rows
    Session& s = start();

    // Then the status line stands below the 25 rows of the screen
    const auto rows = s.rows();
    ASSERT_GE(rows.size(), 26u) << s.capture();
    EXPECT_EQ(rows[25], "probe status line");
    for (int y = 0; y < 25; ++y)
        EXPECT_EQ(rows[y].find("status"), std::string::npos) << y;
}

TEST_F(ConsoleTerminal, WithoutRow26ThereIsNoStatusLine) {
    // Given a terminal of exactly 80 x 25
    Session& s = start(sized(80, 25));

    // Then the screen is whole and the status line is nowhere
    EXPECT_EQ(s.rows()[0], "┏━━━━━┓");
    EXPECT_EQ(s.capture().find("status"), std::string::npos) << s.capture();
}

TEST_F(ConsoleTerminal, KeysArriveAsPc9801KeyCodes) {
    const struct {
        const char* key;
        const char* shown;
    } cases[] = {
        {"Up", "key=0b"},    {"Down", "key=0a"},   {"Left", "key=08"}, {"Right", "key=0c"},
        {"Enter", "key=0d"}, {"Escape", "key=1b"}, {"a", "key=61"},    {"BSpace", "key=08"},
        {"Z", "key=5a"},     {"C-m", "key=0d"},    {"DC", "key=7f"},   {"5", "key=35"},
    };
    // Given the probe waiting for keys
    Session& s = start();
    for (const auto& c : cases) {
        // When a key is pressed
        s.send_keys({c.key});

        // Then its code is the one the PC-9801 keyboard gives
        EXPECT_TRUE(s.wait_for(c.shown)) << c.key << "\n" << s.capture();
        s.send_keys({"x"});
        ASSERT_TRUE(s.wait_for("key=78")) << s.capture();
    }
}

TEST_F(ConsoleTerminal, GetsEchoesEditsAndKeepsItsBound) {
    // Given the probe reading a line into eight bytes
    Session& s = start();
    s.send_keys({"g"});
    ASSERT_TRUE(s.wait_for("line?")) << s.capture();

    // When more is typed than fits, then one character is rubbed out
    s.send_text("abcdefghij");
    ASSERT_TRUE(s.wait_for("line? abcdefg")) << s.capture();
    s.send_keys({"BSpace", "Enter"});

    // Then seven were kept, one of them erased, and the echo shows the same
    EXPECT_TRUE(s.wait_for("line=[abcdef]")) << s.capture();
    EXPECT_EQ(s.rows()[5], "line? abcdef");
}

TEST_F(ConsoleTerminal, ControlCharactersInNamesShowAsQuestionMarks) {
    // Given a name holding an escape sequence and a bell
    Session& s = start();

    // When it is printed
    s.send_keys({"n"});

    // Then the terminal shows question marks and takes no colour from it
    ASSERT_TRUE(s.wait_for("name=A?[31mB?|")) << s.capture();
    EXPECT_EQ(s.capture(true).find("\033[31m"), std::string::npos) << s.capture(true);
}

TEST_F(ConsoleTerminal, ATooSmallTerminalGetsAMessageUntilItIsEnlarged) {
    // Given a terminal of 70 x 20
    Session& s = start(sized(70, 20), false);

    // Then the program says what it needs instead of drawing
    ASSERT_TRUE(s.wait_for("needs a terminal of at least 80 x 25")) << s.capture();
    EXPECT_TRUE(s.wait_for("this one is 70 x 20")) << s.capture();
    EXPECT_EQ(s.capture().find("probe ready"), std::string::npos);

    // When a key is pressed meanwhile, then the window is enlarged
    s.send_keys({"q"});
    ASSERT_TRUE(s.resize(80, 26));

    // Then the screen comes back whole, and the key typed blind did nothing
    ASSERT_TRUE(s.wait_for("probe ready")) << s.capture();
    EXPECT_EQ(s.rows()[0], "┏━━━━━┓");
    EXPECT_EQ(s.rows()[25], "probe status line");
    s.send_keys({"a"});
    EXPECT_TRUE(s.wait_for("key=61")) << s.capture();
    EXPECT_FALSE(s.exited());

    // And it happens again after a resize while running
    ASSERT_TRUE(s.resize(60, 10));
    EXPECT_TRUE(s.wait_for("this one is 60 x 10")) << s.capture();
    ASSERT_TRUE(s.resize(100, 30));
    ASSERT_TRUE(s.wait_for("probe ready")) << s.capture();
    EXPECT_EQ(s.rows()[25], "probe status line");
    EXPECT_EQ(s.capture().find("needs a terminal"), std::string::npos) << s.capture();

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
    expect_terminal_restored("after resizes");
}

TEST_F(ConsoleTerminal, CtrlCEndsTheProgramWhileTheTerminalIsTooSmall) {
    // Given the message of a too small terminal
    Session& s = start(sized(40, 5), false);
    ASSERT_TRUE(s.wait_for("needs a terminal")) << s.capture();

    // When Ctrl-C is pressed
    s.send_keys({"C-c"});

    // Then the program ends as after SIGINT, with the terminal restored
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 128 + SIGINT);
    expect_terminal_restored("too small");
    EXPECT_EQ(hooks(), "second\nfirst\n");
}

// The probe laid out for any terminal size, in a terminal of cols x rows.
Options any_size(int cols, int rows) {
    Options o = sized(cols, rows);
    o.env.push_back({"PROBE_ANY_SIZE", "1"});
    return o;
}

// Polls the pane until check holds for its rows (true) or a few seconds pass (false).
bool wait_rows(const Session& s, const std::function<bool(const std::vector<std::string>&)>& check,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (check(s.rows())) return true;
    }
    return false;
}

// The marker the probe writes at column 50 of screen row y.
std::string marker(int y) {
    char text[16];
    std::snprintf(text, sizeof text, "r%02d", y);
    return text;
}

TEST_F(ConsoleTerminal, AnySizeKeepsTheStatusLineLastAndCutsTheScreenFromTheTop) {
    struct Case {
        int cols, rows;
        int top;                 // the screen row on the terminal's first row
        std::string status_last; // the terminal's last row
    };
    const Case cases[] = {
        {80, 26, 1, "probe status line"},
        {80, 25, 2, "probe status line"},
        {80, 24, 3, "probe status line"},
        {100, 30, 1, "probe status line"},
        {60, 20, 7, "probe status line"},
        {20, 5, 22, "probe status line"},
        {80, 2, 25, "probe status line"},
        {10, 1, 26, "probe stat"},   // the first of its rows, broken inside a word
        {12, 4, 23, "probe status"}, // one row, cut at the width: the screen's last three above
    };
    // Given the probe laid out for any size
    Session& s = start(any_size(80, 26));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        // When the terminal takes the size
        ASSERT_TRUE(s.resize(c.cols, c.rows));

        // Then the status line stands on its last row, and above it the screen's last rows
        // as many as fit, each screen row at its place below the first shown
        const bool laid_out = wait_rows(s, [&](const std::vector<std::string>& rows) {
            if (static_cast<int>(rows.size()) != c.rows || rows.back() != c.status_last)
                return false;
            for (int y = std::max(c.top, 1); y <= 25 && c.cols >= 53; ++y) {
                const int at = y - c.top;
                if (at >= c.rows - 1) break;
                if (rows[at].find(marker(y)) == std::string::npos) return false;
            }
            return true;
        });
        EXPECT_TRUE(laid_out) << s.capture();
        // and a terminal taller than the screen has empty rows between it and the status
        if (c.rows > 26) {
            const auto rows = s.rows();
            for (int y = 25; y < c.rows - 1; ++y)
                EXPECT_EQ(rows[y], "") << y << "\n" << s.capture();
        }
        EXPECT_EQ(s.capture().find("needs a terminal"), std::string::npos) << s.capture();
    }
    // And a key typed on the smallest of them is taken
    s.send_keys({"a"});
    ASSERT_TRUE(s.resize(80, 26));
    EXPECT_TRUE(s.wait_for("key=61")) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
    expect_terminal_restored("any size");
}

TEST_F(ConsoleTerminal, AnySizeNotesAndARow1MessageStandAboveTheStatusLine) {
    // Given the probe at 80 x 24, its first two rows cut off
    Session& s = start(any_size(80, 24));
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 24 && rows[0].find("r03") != std::string::npos;
    })) << s.capture();

    // When the status gets a note before its line
    s.send_keys({"N"});

    // Then the note stands on the row above the status line, over the screen's last row
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 24 && rows[22] == "a note above it" &&
               rows[23] == "probe status line";
    })) << s.capture();
    EXPECT_NE(s.rows()[0].find("r03"), std::string::npos) << s.capture();

    // When a message is written on row 1, which does not show
    s.send_keys({"M"});

    // Then it stands above the status line, the note above it, the status line stays
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 24 && rows[22].rfind("message on row 1", 0) == 0 &&
               rows[21] == "a note above it" && rows[23] == "probe status line";
    })) << s.capture();
    // and a few seconds later it has gone, the note and the status line in their places
    ASSERT_TRUE(s.wait_gone("message on row 1")) << s.capture();
    EXPECT_EQ(s.rows()[22], "a note above it");
    EXPECT_EQ(s.rows()[23], "probe status line");

    // When row 1 shows (the terminal made taller) and a message comes again
    ASSERT_TRUE(s.resize(80, 26));
    s.send_keys({"M"});
    // Then it stands on row 1 only
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 26 && rows[0].rfind("message on row 1", 0) == 0;
    })) << s.capture();
    const std::string screen = s.capture();
    EXPECT_EQ(screen.find("message on row 1"), screen.rfind("message on row 1")) << screen;
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
}

TEST_F(ConsoleTerminal, AnySizeALineTypedOnACutRowShowsWhileItIsTyped) {
    // Given the probe at 80 x 24, its rows 1 and 2 cut off
    Session& s = start(any_size(80, 24));

    // When a line is typed at a prompt on row 1
    s.send_keys({"G"});
    s.send_text("abc");

    // Then row 1 shows at the top while it is typed, the status line stays last
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 24 && rows[0].rfind("name? abc", 0) == 0 &&
               rows[23] == "probe status line";
    })) << s.capture();
    EXPECT_EQ(s.query("#{cursor_flag}"), "1");
    EXPECT_EQ(s.query("#{cursor_y}"), "0");
    EXPECT_EQ(s.query("#{cursor_x}"), "9");

    // and once it has ended, the screen is cut from the top again
    s.send_keys({"Enter"});
    ASSERT_TRUE(wait_rows(s, [](const std::vector<std::string>& rows) {
        return rows.size() == 24 && rows[0].find("r03") != std::string::npos &&
               rows[4].rfind("line=[abc]", 0) == 0;
    })) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
}

TEST_F(ConsoleTerminal, ManyResizesLeaveAWholeScreen) {
    // Given the probe running
    Session& s = start();

    // When the window changes size many times in a row, down to a single cell
    const int sizes[][2] = {{79, 25}, {120, 40}, {1, 1}, {80, 24}, {200, 60}, {10, 3}, {81, 26}};
    for (const auto& size : sizes)
        ASSERT_TRUE(s.resize(size[0], size[1]));
    ASSERT_TRUE(s.resize(80, 26));

    // Then the last size shows the whole screen, and the program still answers
    ASSERT_TRUE(s.wait_for("probe ready")) << s.capture();
    EXPECT_EQ(s.rows()[0], "┏━━━━━┓");
    EXPECT_EQ(s.rows()[2], "CYANWHITE");
    s.send_keys({"Up"});
    EXPECT_TRUE(s.wait_for("key=0b")) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
}

struct Ending {
    const char* what;
    std::function<void(Session&)> act;
    int status;
    const char* hooks; // what the cleanup hooks wrote, newest first
};

void signal_probe(Session& s, int sig) {
    const int pid = s.pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
}

TEST_F(ConsoleTerminal, EveryEndingRestoresTheTerminal) {
    const Ending endings[] = {
        {"q", [](Session& s) { s.send_keys({"q"}); }, 0, "second\nfirst\n"},
        {"SIGTERM", [](Session& s) { signal_probe(s, SIGTERM); }, 128 + SIGTERM, "second\nfirst\n"},
        {"SIGINT from Ctrl-C", [](Session& s) { s.send_keys({"C-c"}); }, 128 + SIGINT,
         "second\nfirst\n"},
        {"SIGHUP", [](Session& s) { signal_probe(s, SIGHUP); }, 128 + SIGHUP, "second\nfirst\n"},
        {"SIGQUIT from Ctrl-\\", [](Session& s) { s.send_keys({"C-\\"}); }, 128 + SIGQUIT,
         "second\nfirst\n"},
        {"SIGTERM while kbhit is polled",
         [](Session& s) {
             s.send_keys({"b"});
             ASSERT_TRUE(s.wait_for("busy")) << s.capture();
             signal_probe(s, SIGTERM);
         },
         128 + SIGTERM, "second\nfirst\n"},
        {"SIGSEGV", [](Session& s) { s.send_keys({"S"}); }, 128 + SIGSEGV, ""},
        {"SIGABRT", [](Session& s) { s.send_keys({"A"}); }, 128 + SIGABRT, ""},
        {"SIGSEGV on the dispatcher's thread", [](Session& s) { s.send_keys({"D"}); },
         128 + SIGSEGV, ""},
        {"SIGABRT on the dispatcher's thread", [](Session& s) { s.send_keys({"E"}); },
         128 + SIGABRT, ""},
        {"SIGFPE on the dispatcher's thread", [](Session& s) { s.send_keys({"F"}); }, 128 + SIGFPE,
         ""},
    };
    for (const Ending& e : endings) {
        // Given the probe on its screen
        std::filesystem::remove(dir_ + "/hooks");
        Session& s = start();

        // When it ends this way
        e.act(s);

        // Then the hooks ran as they should, and the terminal is as it was before
        ASSERT_TRUE(s.wait_exit()) << e.what << "\n" << s.capture();
        EXPECT_EQ(s.exit_status(), e.status) << e.what;
        EXPECT_EQ(hooks(), e.hooks) << e.what;
        expect_terminal_restored(e.what);
    }
}

} // namespace
