// The file selector on the headless presenter: the grid, the keys, the listing passes
// and directory navigation over real directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "support/reset.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using platform::key_down;
using platform::key_esc;
using platform::key_left;
using platform::key_return;
using platform::key_right;
using platform::key_up;

std::string frame_line(uint8_t left, uint8_t right) {
    std::string s = {'\x84', static_cast<char>(left)};
    for (int i = 0; i < 31; ++i)
        s += "\x84\xAA";
    s += {'\x84', static_cast<char>(right)};
    return s;
}
const std::string Top_line = frame_line(0xAC, 0xAD);
const std::string Bottom_line = frame_line(0xAF, 0xAE);

bool reversed(int x, int y) {
    return (platform::screen_cell(x, y).attr & platform::attr_reverse) != 0;
}

// The 16 columns of entry i's cell.
std::string cell_text(int i) {
    return platform::screen_row(3 + i / 4).substr(9 + 16 * (i % 4), 16);
}

// Current directory as the DOS services see it: the names that "*.*" lists.
std::set<std::string> listing() {
    std::set<std::string> out;
    platform::ffblk fb;
    for (int r = platform::findfirst("*.*", &fb, platform::FA_DIREC); r == 0;
         r = platform::findnext(&fb)) {
        out.insert(fb.ff_name);
    }
    return out;
}

class FileSel : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::reset_system();
        platform::console_start_headless();
        ASSERT_TRUE(temp_.entered());
    }

    void TearDown() override { platform::console_stop(); }

    void touch(const fs::path& name) { std::ofstream(dir_ / name) << "x"; }
    void mkdir(const fs::path& name) { fs::create_directories(dir_ / name); }

    // Fills the table with n named entries, as a listing would.
    static void fill_table(int n) {
        File_name.assign(n, File_entry{});
        for (int i = 0; i < n; ++i) {
            const std::string name = "F" + std::to_string(1000 + i).substr(1) + ".MID";
            std::strcpy(File_name[i].data(), name.c_str());
            File_name[i][17] = 0;
        }
    }

    static std::vector<std::pair<std::string, int>> table(int max) {
        std::vector<std::pair<std::string, int>> out;
        for (int i = 0; i < max; ++i)
            out.emplace_back(File_name[i].data(), File_name[i][17]);
        return out;
    }

    testsupport::EnteredTempDir temp_{"smf98-sel"};
    const fs::path dir_{temp_.path()};
};

TEST_F(FileSel, DrawsFrameAndCellsForEveryTableSize) {
    struct Case {
        int max;
        int bottom_row;
    };
    for (const Case c : {Case{4, 5}, Case{5, 5}, Case{8, 6}, Case{80, 24}}) {
        SCOPED_TRACE(c.max);
        // Given a table of max entries
        platform::console_reset();
        platform::console_start_headless();
        fill_table(c.max);

        // When the grid is drawn and left with RETURN
        platform::console_push_key(key_return);
        EXPECT_EQ(select(c.max), 0);

        // Then the frame lines stand on row 2 and below the cells, from column 10, in cyan
        EXPECT_EQ(platform::screen_row(2).substr(9, 66), Top_line);
        EXPECT_EQ(platform::screen_row(c.bottom_row).substr(9, 66), Bottom_line);
        EXPECT_EQ(platform::screen_cell(10, 2).attr & 0xE0, 160);
        EXPECT_EQ(platform::screen_cell(75, c.bottom_row).attr & 0xE0, 160);
        EXPECT_FALSE(reversed(10, 2));
        EXPECT_FALSE(reversed(10, c.bottom_row));
        // Each name right-aligned in its 16 columns, in white, only cell 0 reversed
        for (int i = 0; i < c.max; ++i) {
            const int x = 10 + 16 * (i % 4);
            const int y = 3 + i / 4;
            const std::string name = File_name[i].data();
            EXPECT_EQ(cell_text(i), std::string(16 - name.size(), ' ') + name) << "entry " << i;
            EXPECT_EQ(platform::screen_cell(x, y).attr & 0xE0, 224);
            EXPECT_EQ(reversed(x, y), i == 0) << "entry " << i;
            EXPECT_EQ(reversed(x + 15, y), i == 0) << "entry " << i;
        }
        // The rows between the cells and the bottom line stay empty
        for (int y = 3 + (c.max + 3) / 4; y < c.bottom_row; ++y) {
            EXPECT_EQ(platform::screen_row(y), std::string(80, ' ')) << "row " << y;
        }
    }
}

TEST_F(FileSel, KeysMoveTheHighlight) {
    struct Case {
        const char* name;
        int max;
        std::vector<int> keys;
        int result;
    };
    const Case cases[] = {
        {"right from the last cell of a row goes to the next row",
         8,
         {key_right, key_right, key_right, key_right},
         4},
        {"left from a row's first cell goes to the row above", 8, {key_down, key_left}, 3},
        {"left at the first entry stays", 8, {key_left}, 0},
        {"right at the last entry stays",
         8,
         {key_right, key_right, key_right, key_right, key_right, key_right, key_right, key_right},
         7},
        {"down moves one row", 8, {key_right, key_right, key_down}, 6},
        {"down to a missing entry does nothing", 8, {key_right, key_down, key_down}, 5},
        {"up from the first row does nothing", 8, {key_right, key_up}, 1},
        {"up moves one row", 8, {key_down, key_right, key_up}, 1},
        {"down on the last row does nothing", 5, {key_down, key_down}, 4},
        {"upper-case Q and other keys are ignored", 8, {'Q', 'x', ' ', key_right}, 1},
        {"ESC leaves whatever is highlighted", 8, {key_right, key_esc}, -1},
        {"q leaves", 8, {key_down, 'q'}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given a table of entries on the grid
        platform::console_reset();
        platform::console_start_headless();
        fill_table(c.max);

        // When the keys are pressed, then RETURN
        for (int k : c.keys)
            platform::console_push_key(k);
        platform::console_push_key(key_return);
        const int result = select(c.max);

        // Then the highlighted entry is returned, or -1; only that cell is reversed
        EXPECT_EQ(result, c.result);
        if (result >= 0) {
            EXPECT_EQ(platform::console_keys_left(), 0);
            for (int i = 0; i < c.max; ++i) {
                EXPECT_EQ(reversed(10 + 16 * (i % 4), 3 + i / 4), i == result) << "entry " << i;
            }
        }
    }
}

TEST_F(FileSel, EmptyTableChoosesNothing) {
    // Given an empty table with an entry left from an earlier listing
    File_name.assign(1, File_entry{});
    std::strcpy(File_name[0].data(), "OLD.MID");

    // When RETURN is pressed, then q
    platform::console_push_keys("\r\rq");
    const int result = select(0);

    // Then RETURN did nothing, q left; the frame is drawn and the old entry is not
    EXPECT_EQ(result, -1);
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_EQ(platform::screen_row(2).substr(9, 66), Top_line);
    EXPECT_EQ(platform::screen_row(4).substr(9, 66), Bottom_line);
    EXPECT_EQ(platform::screen_row(3), std::string(80, ' '));
}

TEST_F(FileSel, ListsFilesOfBothPatternsThenDirectories) {
    // Given files of both patterns, other files and sub-directories
    touch("A.STD");
    touch("B.MID");
    touch("C.MID");
    touch("D.TXT");
    mkdir("SUB");
    mkdir("TWO");

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then the *.std file comes first, then the *.mid files, then the directories
    const auto t = table(max);
    ASSERT_EQ(max, 7);
    EXPECT_EQ(t[0], std::make_pair(std::string("A.STD"), 0));
    EXPECT_EQ((std::set<std::pair<std::string, int>>{t[1], t[2]}),
              (std::set<std::pair<std::string, int>>{{"B.MID", 0}, {"C.MID", 0}}));
    EXPECT_EQ(t[3], std::make_pair(std::string("."), 1));
    EXPECT_EQ(t[4], std::make_pair(std::string(".."), 1));
    EXPECT_EQ((std::set<std::pair<std::string, int>>{t[5], t[6]}),
              (std::set<std::pair<std::string, int>>{{"SUB", 1}, {"TWO", 1}}));
}

TEST_F(FileSel, MatchesWithoutRegardToCase) {
    // Given a file whose extension is in lower case
    touch("SONG.mid");

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then it is listed among the files
    ASSERT_GE(max, 1);
    EXPECT_EQ(File_name[0][17], 0);
    EXPECT_STRCASEEQ(File_name[0].data(), "SONG.MID");
}

TEST_F(FileSel, FileMatchingBothPatternsIsListedTwice) {
    // Given one file that both patterns match
    touch("A.MID");

    // When the table is filled
    const int max = file_list("*.mid", "A*.*");

    // Then it stands twice among the files
    ASSERT_GE(max, 2);
    EXPECT_STREQ(File_name[0].data(), "A.MID");
    EXPECT_STREQ(File_name[1].data(), "A.MID");
    EXPECT_EQ(File_name[1][17], 0);
}

TEST_F(FileSel, HiddenDirectoriesAreNotListed) {
    // Given a directory whose attribute carries more than the directory bit
    mkdir(".hidden");
    mkdir("SUB");

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then only the plain directories are listed
    std::set<std::string> names;
    for (const auto& e : table(max))
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "SUB"}));
}

TEST_F(FileSel, EveryEntryIsListedPastEighty) {
    // Given 85 files of the first pattern, one of the second and a sub-directory
    for (int i = 0; i < 85; ++i)
        touch("S" + std::to_string(i) + ".STD");
    touch("B.MID");
    mkdir("SUB");

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then all of them are listed, in the order of the passes: 85 .STD files, B.MID, then
    // ".", ".." and SUB
    ASSERT_EQ(max, 89);
    ASSERT_EQ(File_name.size(), 89u);
    const auto entries = table(max);
    for (int i = 0; i < 85; ++i) {
        EXPECT_EQ(entries[i].first.substr(entries[i].first.size() - 4), ".STD") << i;
        EXPECT_EQ(entries[i].second, 0);
    }
    EXPECT_EQ(entries[85], (std::pair<std::string, int>{"B.MID", 0}));
    EXPECT_EQ(entries[86], (std::pair<std::string, int>{".", 1}));
    EXPECT_EQ(entries[87], (std::pair<std::string, int>{"..", 1}));
    EXPECT_EQ(entries[88], (std::pair<std::string, int>{"SUB", 1}));
}

TEST_F(FileSel, DirectoriesStayListedAfterEightyFiles) {
    // Given 76 files and 10 sub-directories
    for (int i = 0; i < 76; ++i)
        touch("F" + std::to_string(i) + ".MID");
    for (int i = 0; i < 10; ++i)
        mkdir("D" + std::to_string(i));

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then the files, ".", ".." and all ten directories are there
    ASSERT_EQ(max, 88);
    EXPECT_STREQ(File_name[76].data(), ".");
    EXPECT_STREQ(File_name[77].data(), "..");
    for (int i = 76; i < 88; ++i)
        EXPECT_EQ(File_name[i][17], 1) << i;
}

// n1 times k1, then n2 times k2, then the keys after.
std::vector<int> cat(int n1, int k1, int n2, int k2, std::initializer_list<int> after = {}) {
    std::vector<int> keys(n1, k1);
    keys.insert(keys.end(), n2, k2);
    keys.insert(keys.end(), after);
    return keys;
}
std::vector<int> cat(int n1, int k1, int n2, int k2, int k3) {
    return cat(n1, k1, n2, k2, {k3});
}

TEST_F(FileSel, ALongListScrollsByRowsAndPages) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        int result;  // the entry chosen
        int top_row; // the entry row shown on screen row 3
    };
    using platform::key_end;
    using platform::key_home;
    using platform::key_page_down;
    using platform::key_page_up;
    // 121 entries: rows 0 to 30, the last holding entry 120 alone.
    const Case cases[] = {
        {"down to the last row in view does not scroll", std::vector<int>(19, key_down), 76, 0},
        {"down past the bottom scrolls one row", std::vector<int>(20, key_down), 80, 1},
        {"right past the bottom scrolls one row", std::vector<int>(80, key_right), 80, 1},
        {"up to the top row in view does not scroll", cat(20, key_down, 19, key_up), 4, 1},
        {"up past the top scrolls back one row", cat(20, key_down, 20, key_up), 0, 0},
        {"End goes to the last entry, its row at the bottom", {key_end}, 120, 11},
        {"PageUp from the end moves 20 rows", {key_end, key_page_up}, 40, 0},
        {"PageDown moves 20 rows and the view with it", {key_right, key_page_down}, 81, 11},
        {"PageDown near the end stops at the last entry", {key_page_down, key_page_down}, 120, 11},
        {"Home from the end goes to the first entry", {key_end, key_home}, 0, 0},
        {"left at the top of a scrolled view scrolls up", cat(1, key_end, 19, key_up, key_left), 43,
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given 121 entries
        platform::console_reset();
        platform::console_start_headless();
        fill_table(121);

        // When the keys are pressed, then RETURN
        for (int k : c.keys)
            platform::console_push_key(k);
        platform::console_push_key(key_return);
        const int result = select(121);

        // Then that entry is chosen, and the screen shows the rows from top_row on with
        // only the chosen one highlighted
        ASSERT_EQ(result, c.result);
        for (int y = 3; y <= 22; ++y) {
            for (int col = 0; col < 4; ++col) {
                const int i = (c.top_row + y - 3) * 4 + col;
                const std::string text = platform::screen_row(y).substr(9 + 16 * col, 16);
                const std::string name = i < 121 ? File_name[i].data() : "";
                EXPECT_EQ(text, std::string(16 - name.size(), ' ') + name) << "row " << y;
                EXPECT_EQ(reversed(10 + 16 * col, y), i == result) << "row " << y;
            }
        }
        // The frame lines stand where a full grid has them, marked where entries lie
        // beyond them: a triangle in their middle, the rest of the line as ever
        const std::string top = platform::screen_row(2).substr(9, 66);
        const std::string bottom = platform::screen_row(24).substr(9, 66);
        const bool above = c.top_row > 0;
        const bool below = c.top_row + 20 < 31;
        EXPECT_EQ(top,
                  above ? Top_line.substr(0, 32) + "\x81\xA3" + Top_line.substr(34) : Top_line);
        EXPECT_EQ(bottom, below ? Bottom_line.substr(0, 32) + "\x81\xA5" + Bottom_line.substr(34)
                                : Bottom_line);
        EXPECT_EQ(platform::screen_row(23), std::string(80, ' '));
    }
}

TEST_F(FileSel, HomeEndAndPageKeysMoveWithinAShortList) {
    using platform::key_end;
    using platform::key_page_down;
    // Given 10 entries, drawn as a grid of 80 or fewer always is
    fill_table(10);
    // When End, then PageUp and PageDown are pressed
    platform::console_push_key(key_end);
    platform::console_push_key(key_return);
    // Then End reaches the last entry, and nothing scrolled: the bottom line on row 6
    EXPECT_EQ(select(10), 9);
    EXPECT_EQ(platform::screen_row(6).substr(9, 66), Bottom_line);
    EXPECT_EQ(platform::screen_row(2).substr(9, 66), Top_line);
    platform::console_push_key(key_page_down);
    platform::console_push_key(key_return);
    EXPECT_EQ(select(10), 9);
}

TEST_F(FileSel, LongNamesAppearAsAliases) {
    // Given a file whose name is no 8.3 name
    touch("A long file name.mid");

    // When the table is filled
    const int max = file_list("*.std", "*.mid");

    // Then its alias is listed: at most 12 characters, a tilde, the extension
    ASSERT_GE(max, 1);
    const std::string name = File_name[0].data();
    EXPECT_LE(name.size(), 12u);
    EXPECT_NE(name.find('~'), std::string::npos) << name;
    EXPECT_STRCASEEQ(name.substr(name.size() - 4).c_str(), ".MID");
}

TEST_F(FileSel, ReturnsTheChosenFile) {
    // Given a directory with two files
    touch("A.MID");
    touch("B.STD");

    // When the second entry is chosen
    platform::console_push_keys("\x0C\r");
    const char* chosen = select_file("*.std", "*.mid");

    // Then its name is returned from the table, and the directory is unchanged
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen, File_name[1].data());
    EXPECT_STREQ(chosen, "A.MID");
    EXPECT_EQ(listing().count("A.MID"), 1u);
}

TEST_F(FileSel, EntersDirectoriesAndComesBack) {
    // Given a directory with a file and a sub-directory holding another file
    touch("A.MID");
    mkdir("SUB");
    touch("SUB/X.MID");
    touch("SUB/Y.MID");

    // When SUB is entered (the entry after A.MID, ".", ".."), ".." leads back, SUB is
    // entered again, "." relists it, and its second file is chosen
    // Listing of the top: A.MID . .. SUB; of SUB: X.MID/Y.MID . ..
    const std::vector<int> keys = {
        key_right, key_right,  key_right,  key_return, // SUB
        key_right, key_right,  key_right,  key_return, // ..
        key_right, key_right,  key_right,  key_return, // SUB
        key_right, key_right,  key_return,             // .
        key_right, key_return,                         // the second file
    };
    for (int k : keys)
        platform::console_push_key(k);
    const char* chosen = select_file("*.std", "*.mid");

    // Then the file is in SUB, which is now the current directory
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(platform::console_keys_left(), 0);
    const std::set<std::string> here = listing();
    EXPECT_EQ(here.count(chosen), 1u) << chosen;
    EXPECT_EQ(here.count("SUB"), 0u);
    EXPECT_TRUE(std::string(chosen) == "X.MID" || std::string(chosen) == "Y.MID") << chosen;
}

TEST_F(FileSel, EnteringADirectoryClearsTheScreen) {
    // Given text on the screen and a sub-directory with nothing in it
    mkdir("SUB");
    platform::gotoxy(1, 20);
    platform::printf("left over");

    // When SUB is entered and the selector left with ESC
    platform::console_push_keys("\x0C\x0C\r");
    platform::console_push_key(key_esc);
    const char* chosen = select_file("*.std", "*.mid");

    // Then the text is gone, the new listing holds "." and "..", and SUB is current
    EXPECT_EQ(chosen, nullptr);
    EXPECT_EQ(platform::screen_row(20), std::string(80, ' '));
    EXPECT_EQ(cell_text(0), std::string(15, ' ') + ".");
    EXPECT_EQ(cell_text(1), std::string(14, ' ') + "..");
    EXPECT_EQ(listing(), (std::set<std::string>{".", ".."}));
}

TEST_F(FileSel, EscLeavesWithoutChoosing) {
    for (const char* key : {"\x1B", "q"}) {
        SCOPED_TRACE(key);
        // Given a directory with a file
        touch("A.MID");

        // When the selector is left
        platform::console_push_keys(key);

        // Then nothing is chosen
        EXPECT_EQ(select_file("*.std", "*.mid"), nullptr);
        EXPECT_EQ(platform::console_keys_left(), 0);
    }
}

// In a directory that cannot be entered, and one that can be entered but not read: the
// first lists the same directory again, the second still offers "." and ".." to leave.
bool survive_locked_directories() {
    platform::console_reset();
    platform::console_start_headless();
    // ".", "..", "LOCKED", "NOREAD": choose LOCKED, then NOREAD, there "..", then q
    platform::console_push_keys("\x0C\x0C\r\x0C\x0C\x0C\r\x0C\rq");
    const char* chosen = select_file("*.std", "*.mid");
    return chosen == nullptr && platform::console_keys_left() == 0 &&
           listing().count("LOCKED") == 1;
}

TEST_F(FileSel, UnreadableDirectoryIsSurvived) {
    // Given a sub-directory that cannot be entered and one that cannot be read
    mkdir("LOCKED");
    mkdir("NOREAD");
    fs::permissions(dir_ / "LOCKED", fs::perms::none);
    fs::permissions(dir_ / "NOREAD", fs::perms::owner_exec | fs::perms::others_exec);

    // When they are chosen, by a user whom the permissions bind
    // Then the selector goes on, and ends where it started
    if (geteuid() == 0) {
        fs::permissions(dir_, fs::perms::all);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                _exit(survive_locked_directories() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    } else {
        EXPECT_TRUE(survive_locked_directories());
    }
    fs::permissions(dir_ / "LOCKED", fs::perms::owner_all);
    fs::permissions(dir_ / "NOREAD", fs::perms::owner_all);
}

} // namespace
