// The screen model and the headless presenter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/console/conio.h"
#include "platform/host/process.h"
#include "support/screen.h"

namespace {

constexpr uint8_t cyan = 160;

class ConsoleModel : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::console_stop();
        platform::console_reset();
        platform::console_start_headless();
    }
    void TearDown() override {
        platform::console_stop();
        platform::console_reset();
        platform::process_reset();
    }
};

using testsupport::row_text;

void expect_cursor(int x, int y) {
    EXPECT_EQ(platform::wherex(), x);
    EXPECT_EQ(platform::wherey(), y);
}

TEST_F(ConsoleModel, PrintfContinuesBehindCyanCprintfInTheNormalColour) {
    // Given cyan as the current colour
    platform::textcolor(cyan);
    platform::gotoxy(10, 3);

    // When cprintf and then printf write
    platform::cprintf("AB");
    platform::printf("cd");

    // Then both stand on one row, the printf text right behind, in white
    EXPECT_EQ(platform::screen_row(3).substr(9, 4), "ABcd");
    EXPECT_EQ(platform::screen_cell(10, 3).attr, 0xA1);
    EXPECT_EQ(platform::screen_cell(11, 3).attr, 0xA1);
    EXPECT_EQ(platform::screen_cell(12, 3).attr, platform::attr_normal);
    EXPECT_EQ(platform::screen_cell(13, 3).attr, platform::attr_normal);
    expect_cursor(14, 3);
}

TEST_F(ConsoleModel, PrintfAfterGotoxyUsesTheSharedCursor) {
    // Given text written by printf
    platform::printf("one");

    // When the cursor is moved and cprintf writes, then printf again
    platform::gotoxy(5, 2);
    platform::cprintf("two");
    platform::printf("!");

    // Then every write went where the one cursor stood
    EXPECT_EQ(row_text(1), "one");
    EXPECT_EQ(row_text(2), "    two!");
    expect_cursor(9, 2);
}

TEST_F(ConsoleModel, NewlineStartsTheNextRowAtColumnOne) {
    // When text with line ends is printed from the middle of a row
    platform::gotoxy(30, 4);
    platform::printf("ab\ncd\n\nef");

    // Then each line end went to column 1 of the next row
    EXPECT_EQ(row_text(4).substr(29), "ab");
    EXPECT_EQ(row_text(5), "cd");
    EXPECT_EQ(row_text(6), "");
    EXPECT_EQ(row_text(7), "ef");
    expect_cursor(3, 7);
}

TEST_F(ConsoleModel, TextWrapsAtColumnEighty) {
    // When text runs past the last column
    platform::gotoxy(79, 1);
    platform::printf("xyz");

    // Then it continues at column 1 of the next row
    EXPECT_EQ(platform::screen_cell(79, 1).ch, 'x');
    EXPECT_EQ(platform::screen_cell(80, 1).ch, 'y');
    EXPECT_EQ(platform::screen_cell(1, 2).ch, 'z');
    expect_cursor(2, 2);
}

TEST_F(ConsoleModel, ThePageScrollsUpPastTheLastRow) {
    // Given 25 numbered rows printed with line ends
    for (int i = 1; i <= 25; ++i)
        platform::printf("row%d\n", i);

    // Then the first row scrolled away and the cursor stands on a blank last row
    EXPECT_EQ(row_text(1), "row2");
    EXPECT_EQ(row_text(24), "row25");
    EXPECT_EQ(row_text(25), "");
    expect_cursor(1, 25);
}

TEST_F(ConsoleModel, WrappingOnTheLastRowScrolls) {
    // Given a coloured character on the last row
    platform::textcolor(cyan);
    platform::gotoxy(1, 25);
    platform::cprintf("C");

    // When the bottom right cell is written
    platform::gotoxy(80, 25);
    platform::printf("x");

    // Then the screen moved up a row and the new last row is blank in the normal attribute
    EXPECT_EQ(platform::screen_cell(1, 24).ch, 'C');
    EXPECT_EQ(platform::screen_cell(80, 24).ch, 'x');
    EXPECT_EQ(row_text(25), "");
    EXPECT_EQ(platform::screen_cell(1, 25).attr, platform::attr_normal);
    expect_cursor(1, 25);
}

TEST_F(ConsoleModel, LongTextIsWrittenWhole) {
    // When one printf writes more than a screen's width many times over
    const std::string text(600, 'w');
    const int n = platform::printf("%s", text.c_str());

    // Then every character is there: seven full rows and 40 more
    EXPECT_EQ(n, 600);
    for (int y = 1; y <= 7; ++y)
        EXPECT_EQ(row_text(y), std::string(80, 'w')) << y;
    EXPECT_EQ(row_text(8), std::string(40, 'w'));
    expect_cursor(41, 8);
}

TEST_F(ConsoleModel, FormatDirectivesOfTheSystem) {
    // When every directive the system uses is printed
    platform::printf("%d|%2d|%3u|%6ld|%02x|%s|%16s", -5, 7, 42u, 123456L, 0xAB, "s", "NAME.MID");

    // Then they read as the C library writes them, hex digits in lower case
    EXPECT_EQ(row_text(1), "-5| 7| 42|123456|ab|s|        NAME.MID");
}

struct WideCase {
    const char* what;
    int x;
    const char* text;
    int lead_x, lead_y;
    int cursor_x, cursor_y;
};

TEST_F(ConsoleModel, ShiftJisDoubleByteCharactersTakeTwoCells) {
    const WideCase cases[] = {
        {"in a row", 1, "\x88\x9f", 1, 1, 3, 1},
        {"ending at column 80", 79, "\x84\xac", 79, 1, 1, 2},
        {"that would start at column 80", 80, "\x84\xaa", 1, 2, 3, 2},
        {"with the highest lead byte", 5, "\xfc\x40", 5, 1, 7, 1},
    };
    for (const WideCase& c : cases) {
        // Given a fresh screen
        platform::console_reset();
        platform::gotoxy(c.x, 1);

        // When a double-byte character is written
        platform::cprintf("%s", c.text);

        // Then its two bytes fill two cells, marked as one character
        const platform::Cell lead = platform::screen_cell(c.lead_x, c.lead_y);
        const platform::Cell trail = platform::screen_cell(c.lead_x + 1, c.lead_y);
        EXPECT_EQ(lead.ch, static_cast<uint8_t>(c.text[0])) << c.what;
        EXPECT_EQ(trail.ch, static_cast<uint8_t>(c.text[1])) << c.what;
        EXPECT_TRUE(lead.wide_lead && !lead.wide_trail) << c.what;
        EXPECT_TRUE(trail.wide_trail && !trail.wide_lead) << c.what;
        EXPECT_EQ(platform::wherex(), c.cursor_x) << c.what;
        EXPECT_EQ(platform::wherey(), c.cursor_y) << c.what;
    }
}

TEST_F(ConsoleModel, AWideCharacterMovedToTheNextRowLeavesColumnEightyAlone) {
    // Given column 80 already written
    platform::gotoxy(80, 1);
    platform::printf("e");
    platform::gotoxy(80, 1);

    // When a double-byte character comes at column 80
    platform::printf("\x88\x9f");

    // Then it stands at the start of the next row and column 80 keeps its character
    EXPECT_EQ(platform::screen_cell(80, 1).ch, 'e');
    EXPECT_TRUE(platform::screen_cell(1, 2).wide_lead);
}

TEST_F(ConsoleModel, ALeadByteWithoutItsTrailIsOneCell) {
    // When lead bytes come without a valid trail byte (a space, a line end, the end)
    platform::printf("\x88 \x88\n\x88");

    // Then each is stored alone, one cell wide
    EXPECT_EQ(platform::screen_cell(1, 1).ch, 0x88);
    EXPECT_FALSE(platform::screen_cell(1, 1).wide_lead);
    EXPECT_EQ(platform::screen_cell(2, 1).ch, ' ');
    EXPECT_EQ(platform::screen_cell(3, 1).ch, 0x88);
    EXPECT_EQ(platform::screen_cell(1, 2).ch, 0x88);
    expect_cursor(2, 2);
}

TEST_F(ConsoleModel, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    const struct {
        const char* what;
        int x;
        int other_x;
    } cases[] = {{"its first half", 10, 11}, {"its second half", 11, 10}};
    for (const auto& c : cases) {
        // Given a double-byte character at columns 10 and 11
        platform::console_reset();
        platform::gotoxy(10, 1);
        platform::printf("\x88\x9f");

        // When one half is written over
        platform::gotoxy(c.x, 1);
        platform::printf("A");

        // Then the other half is a plain blank and no half character is left
        const platform::Cell other = platform::screen_cell(c.other_x, 1);
        EXPECT_EQ(platform::screen_cell(c.x, 1).ch, 'A') << c.what;
        EXPECT_EQ(other.ch, ' ') << c.what;
        EXPECT_FALSE(other.wide_lead || other.wide_trail) << c.what;
    }
}

TEST_F(ConsoleModel, ControlCharactersAreStoredAsQuestionMarks) {
    // When text from outside holds an escape sequence, a bell, a tab, a return and DEL
    platform::printf("a\x1b[31mb\x07\t\r\x7f"
                     "c");
    platform::cprintf("\x01|");

    // Then only the line end keeps its meaning; every other control byte is a '?'
    EXPECT_EQ(row_text(1), "a?[31mb????c?|");
}

TEST_F(ConsoleModel, TextcolorSetsOnlyTheColourBits) {
    const struct {
        int reverse;
        int colour;
        uint8_t attr;
    } cases[] = {
        {0, 160, 0xA1}, {4, 160, 0xA5}, {4, 0xFF, 0xE5}, {0, 0x1F, 0x01}, {4, 224, 0xE5},
    };
    for (const auto& c : cases) {
        // Given reverse video on or off
        platform::console_reset();
        platform::textreverse(c.reverse);

        // When a colour is set
        platform::textcolor(c.colour);

        // Then bits 5-7 come from it and the other bits stay
        EXPECT_EQ(platform::current_attr(), c.attr) << c.reverse << " " << c.colour;
    }
}

TEST_F(ConsoleModel, TextreverseSwitchesBitTwo) {
    // Given cyan
    platform::textcolor(cyan);

    // When reverse is switched on, text is written, and it is switched off again
    platform::textreverse(4);
    platform::cprintf("R");
    const uint8_t on = platform::current_attr();
    platform::textreverse(0);

    // Then only bit 2 changed, and the cell keeps the attribute it was written with
    EXPECT_EQ(on, 0xA5);
    EXPECT_EQ(platform::current_attr(), 0xA1);
    EXPECT_EQ(platform::screen_cell(1, 1).attr, 0xA5);
}

TEST_F(ConsoleModel, GotoxyOutsideTheScreenIsClamped) {
    const struct {
        int x, y, want_x, want_y;
    } cases[] = {
        {0, 0, 1, 1}, {81, 26, 80, 25}, {-5, 12, 1, 12}, {40, 99, 40, 25}, {80, 25, 80, 25}};
    for (const auto& c : cases) {
        platform::gotoxy(c.x, c.y);
        EXPECT_EQ(platform::wherex(), c.want_x) << c.x << "," << c.y;
        EXPECT_EQ(platform::wherey(), c.want_y) << c.x << "," << c.y;
    }
}

TEST_F(ConsoleModel, ClrscrBlanksTheScreenAndHomesTheCursor) {
    // Given reversed cyan text in several places
    platform::textcolor(cyan);
    platform::textreverse(4);
    platform::gotoxy(40, 12);
    platform::cprintf("text\x88\x9f");
    platform::gotoxy(1, 25);
    platform::cprintf("more");

    // When the screen is cleared
    platform::clrscr();

    // Then every cell is a normal blank, the cursor is home, the attribute unchanged
    for (int y = 1; y <= 25; ++y) {
        for (int x = 1; x <= 80; ++x) {
            const platform::Cell c = platform::screen_cell(x, y);
            ASSERT_TRUE(c.ch == ' ' && c.attr == platform::attr_normal && !c.wide_lead &&
                        !c.wide_trail)
                << x << "," << y;
        }
    }
    expect_cursor(1, 1);
    EXPECT_EQ(platform::current_attr(), 0xA5);
}

TEST_F(ConsoleModel, CellsOutsideTheScreenReadAsBlank) {
    platform::printf("x");
    EXPECT_EQ(platform::screen_cell(0, 1).ch, ' ');
    EXPECT_EQ(platform::screen_cell(81, 1).ch, ' ');
    EXPECT_EQ(platform::screen_cell(1, 26).ch, ' ');
    EXPECT_EQ(platform::screen_row(0), "");
    EXPECT_EQ(platform::screen_row(26), "");
    EXPECT_EQ(platform::screen_row(1).size(), 80u);
}

TEST_F(ConsoleModel, TheStatusLineStaysOutOfTheScreen) {
    // When a status line with a control character is set
    platform::console_set_status("s play\x1b[2J \xe9 q quit");

    // Then it is kept with '?' for what is not printable, and no row shows it
    EXPECT_EQ(platform::console_status(), "s play?[2J ? q quit");
    for (int y = 1; y <= 25; ++y)
        EXPECT_EQ(row_text(y), "") << y;
}

// The idle routine's record: how often it ran, and what getch returned inside it.
int Idle_runs = 0;
int Idle_inner_key = 0;

TEST_F(ConsoleModel, TheIdleRoutineRunsBeforeEveryKeyInTheForegroundAndNeverNests) {
    // Given an idle routine that sets the status line and itself reads a key
    Idle_runs = 0;
    Idle_inner_key = 0;
    platform::console_set_idle([] {
        ++Idle_runs;
        platform::console_set_status("idle " + std::to_string(Idle_runs));
        Idle_inner_key = platform::getch();
    });
    platform::console_push_keys("abc");

    // When getch waits for a key
    const int key = platform::getch();

    // Then the routine ran once, before the key; its own getch took the first key without
    // running the routine again
    EXPECT_EQ(Idle_runs, 1);
    EXPECT_EQ(Idle_inner_key, 'a');
    EXPECT_EQ(key, 'b');
    EXPECT_EQ(platform::console_status(), "idle 1");

    // and gets runs it before each key too; none runs once it is taken away
    platform::console_set_idle([] { ++Idle_runs; });
    platform::console_push_keys("xy\r");
    char line[8];
    platform::gets(line, sizeof line);
    EXPECT_EQ(Idle_runs, 1 + 4); // the c left over, x, y and RETURN
    platform::console_set_idle(nullptr);
    platform::console_push_keys("z");
    platform::getch();
    EXPECT_EQ(Idle_runs, 5);
}

TEST_F(ConsoleModel, DiscardingKeysDropsTheTypedAheadAndKeepsTheLater) {
    // Given keys typed ahead, then keys typed later
    platform::console_push_keys("ab\r");
    platform::console_push_later();
    platform::console_push_keys("c");
    EXPECT_EQ(platform::console_keys_left(), 4);

    // When the typed-ahead keys are discarded
    platform::console_discard_keys();

    // Then only the later one is left, and kbhit and getch pass over the mark
    EXPECT_EQ(platform::console_keys_left(), 1);
    EXPECT_EQ(platform::kbhit(), 1);
    EXPECT_EQ(platform::getch(), 'c');
    // Without a mark every key goes
    platform::console_push_keys("de");
    platform::console_discard_keys();
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_EQ(platform::kbhit(), 0);
}

TEST_F(ConsoleModel, ResetClearsScreenCursorAttributeKeysAndStatus) {
    // Given everything changed
    platform::textcolor(cyan);
    platform::textreverse(4);
    platform::gotoxy(9, 9);
    platform::cprintf("x");
    platform::console_push_keys("abc");
    platform::console_set_status("status");

    // When the console is reset
    platform::console_reset();

    // Then it is as at start
    EXPECT_EQ(row_text(9), "");
    expect_cursor(1, 1);
    EXPECT_EQ(platform::current_attr(), platform::attr_normal);
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_EQ(platform::console_status(), "");
}

// The headless key script.

TEST_F(ConsoleModel, GetchReturnsTheScriptedKeysInOrderThenEsc) {
    // Given a script of cursor keys, RETURN and letters
    platform::console_push_key(platform::key_up);
    platform::console_push_key(platform::key_down);
    platform::console_push_keys("aZ\r");

    // When they are read
    EXPECT_EQ(platform::console_keys_left(), 5);
    const int want[] = {0x0B, 0x0A, 'a', 'Z', 0x0D};
    for (int w : want)
        EXPECT_EQ(platform::getch(), w);

    // Then the exhausted script answers ESC, again and again
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_EQ(platform::getch(), platform::key_esc);
    EXPECT_EQ(platform::getch(), platform::key_esc);
}

TEST_F(ConsoleModel, KbhitSeesAKeyWithoutTakingIt) {
    // Given one key
    platform::console_push_keys("s");

    // Then kbhit reports it as often as asked, until getch takes it
    EXPECT_EQ(platform::kbhit(), 1);
    EXPECT_EQ(platform::kbhit(), 1);
    EXPECT_EQ(platform::getch(), 's');
    EXPECT_EQ(platform::kbhit(), 0);
}

TEST_F(ConsoleModel, GetchDoesNotEcho) {
    platform::console_push_keys("xy");
    platform::getch();
    platform::getch();
    EXPECT_EQ(row_text(1), "");
    expect_cursor(1, 1);
}

struct GetsCase {
    const char* what;
    const char* keys;
    int size;
    const char* line;
    const char* echo; // row 1 from column 16 on
    int keys_left;
};

TEST_F(ConsoleModel, GetsKeepsAtMostSizeMinusOneCharactersAndEchoes) {
    const GetsCase cases[] = {
        {"a short line", "OUT.MID\rz", 13, "OUT.MID", "OUT.MID", 1},
        {"a line over the bound", "ABCDEFGHIJKL\r", 6, "ABCDE", "ABCDE", 0},
        {"backspace edits", "ABX\bC\r", 13, "ABC", "ABC", 0},
        {"delete edits too", "AB\x7f\x7f\x7fX\r", 13, "X", "X", 0},
        {"backspace on an empty line", "\b\bA\r", 13, "A", "A", 0},
        {"ESC drops the line",
         "AB\x1b"
         "CD\r",
         13, "CD", "CD", 0},
        {"control keys are not kept", "A\x0b\x0c\tB\r", 13, "AB", "AB", 0},
        {"the script ends the line", "NAME", 13, "NAME", "NAME", 0},
        {"size 1 keeps nothing", "ABC\r", 1, "", "", 0},
    };
    for (const GetsCase& c : cases) {
        // Given a prompt and a script
        platform::console_reset();
        platform::printf("new file_name= ");
        platform::console_push_keys(c.keys);

        // When a line is read
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        char* got = platform::gets(buffer, c.size);

        // Then the line is stored without its end, and shown where it was typed
        EXPECT_EQ(got, buffer) << c.what;
        EXPECT_STREQ(buffer, c.line) << c.what;
        EXPECT_EQ(buffer[c.size], '#') << c.what; // nothing written past the bound
        EXPECT_EQ(platform::screen_row(1).substr(0, 15 + std::strlen(c.echo)),
                  std::string("new file_name= ") + c.echo)
            << c.what;
        EXPECT_EQ(row_text(1).size(), 15 + std::strlen(c.echo) - (c.echo[0] == 0 ? 1 : 0))
            << c.what;
        EXPECT_EQ(platform::wherex(), 16 + static_cast<int>(std::strlen(c.echo))) << c.what;
        EXPECT_EQ(platform::wherey(), 1) << c.what;
        EXPECT_EQ(platform::console_keys_left(), c.keys_left) << c.what;
    }
}

TEST_F(ConsoleModel, GetsBackspaceCrossesARowItWrappedOnto) {
    // Given a line typed over the end of a row
    platform::gotoxy(79, 1);
    platform::console_push_keys("abc\b\b\r");

    // When it is edited back into the first row
    char buffer[8];
    platform::gets(buffer, sizeof buffer);

    // Then the erased echo is gone from both rows and the cursor stands behind "a"
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(platform::screen_cell(79, 1).ch, 'a');
    EXPECT_EQ(platform::screen_cell(80, 1).ch, ' ');
    EXPECT_EQ(platform::screen_cell(1, 2).ch, ' ');
    expect_cursor(80, 1);
}

TEST_F(ConsoleModel, GetsRefusesAMissingBuffer) {
    char buffer[4] = "abc";
    EXPECT_EQ(platform::gets(nullptr, 10), nullptr);
    EXPECT_EQ(platform::gets(buffer, 0), nullptr);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(ConsoleModel, TheModelWorksWithoutAnyPresenter) {
    // Given no presenter at all
    platform::console_stop();
    platform::console_push_keys("k");

    // Then text still lands in the model and keys come from the script
    platform::printf("quiet");
    EXPECT_EQ(row_text(1), "quiet");
    EXPECT_EQ(platform::getch(), 'k');
    EXPECT_EQ(platform::getch(), platform::key_esc);
    EXPECT_EQ(platform::console_presenter(), platform::Presenter::none);
}

TEST_F(ConsoleModel, TheTerminalPresenterNeedsATerminal) {
    // Given standard input that is not a terminal (as under ctest)
    if (isatty(0) && isatty(1)) GTEST_SKIP() << "runs on a terminal";

    // When the terminal presenter is asked for
    const int result = platform::console_start_terminal();

    // Then it refuses with a message, and the console stays usable
    EXPECT_EQ(result, -1);
    EXPECT_NE(platform::console_error().find("terminal"), std::string::npos);
    platform::printf("still here");
    EXPECT_EQ(row_text(1), "still here");
}

} // namespace
