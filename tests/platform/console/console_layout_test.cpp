// The layout of the screen and the status text on a terminal of any size.
#include "platform/console/console_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::console_detail::fit_layout;
using platform::console_detail::Fit_layout;
using platform::console_detail::status_rows;

// Copies each string_view that status_rows yields into a string of its own, so the result compares
// directly with a vector of expected strings and does not depend on how long the text lives.
std::vector<std::string> rows_of(const std::string& text, int cols) {
    std::vector<std::string> out;
    for (std::string_view row : status_rows(text, cols))
        out.emplace_back(row);
    return out;
}

TEST(ConsoleLayout, StatusTextBreaksIntoRowsAtLineBreaksSpacesAndWholeCharacters) {
    struct Case {
        std::string text;
        // Width in terminal columns, not bytes: "caf\xc3\xa9" is five bytes yet fills a row of 4,
        // and a row of 3 holds just one two-column character.
        int cols;
        std::vector<std::string> rows;
    };
    // A line break at the start gives an empty first row, but one at the end adds no row. At 13
    // columns the cut would fall after "hello world f", so the row ends at the space before it,
    // and that space is dropped. In "ab cdefghijkl" at 8 the only space would leave a row of 2, so
    // the row is filled to "ab cdefg" instead.
    const Case cases[] = {
        {"", 80, {}},
        {"abc", 80, {"abc"}},
        {"abc", 0, {}},
        {"a\nb", 80, {"a", "b"}},
        {"\nb", 80, {"", "b"}},
        {"a\n", 80, {"a"}},
        {"hello world foo", 11, {"hello world", "foo"}}, // the space after a full row
        {"hello world foo", 13, {"hello world", "foo"}}, // the last space that fits
        {"ab cdefghijkl", 8, {"ab cdefg", "hijkl"}},     // a space in the first half: no break
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"\u65e5\u672c", 3, {"\u65e5", "\u672c"}}, // two columns each
        {"\u65e5x", 1, {"x"}},                     // wider than the row: passed over
        {"caf\xc3\xa9 ok", 4, {"caf\xc3\xa9", "ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.cols));
        EXPECT_EQ(rows_of(c.text, c.cols), c.rows);
    }
}

TEST(ConsoleLayout, TheStatusLineTakesTheLastRowsAndTheScreenIsCutFromTheTop) {
    struct Case {
        const char* what;
        // notes and status are the numbers of rows asked for. cursor is a screen row counted from
        // 1 that has to stay visible, with 0 for none.
        int cols, rows, notes, status, cursor;
        // Filled by position, so reordering the members of Fit_layout would change what each
        // expected number means. model_top counts from 1, while notes_row and status_row count
        // terminal rows from 0.
        Fit_layout expected;
    };
    // Fit_layout: model_top, model_rows, model_cols, notes_row, notes_shown, status_row,
    // status_rows
    const Case cases[] = {
        {"80 x 26: all", 80, 26, 0, 1, 0, {1, 25, 80, 25, 0, 25, 1}},
        {"80 x 25: row 1 cut", 80, 25, 0, 1, 0, {2, 24, 80, 24, 0, 24, 1}},
        {"80 x 24: rows 1-2 cut", 80, 24, 0, 1, 0, {3, 23, 80, 23, 0, 23, 1}},
        {"taller: status on the last row", 80, 40, 0, 1, 0, {1, 25, 80, 39, 0, 39, 1}},
        {"notes over the screen's last rows", 80, 24, 2, 1, 0, {3, 23, 80, 21, 2, 23, 1}},
        {"notes below the screen", 80, 30, 2, 1, 0, {1, 25, 80, 27, 2, 29, 1}},
        {"a status line of two rows", 60, 20, 0, 2, 0, {8, 18, 60, 18, 0, 18, 2}},
        {"a cursor on a cut row", 80, 24, 0, 1, 1, {1, 23, 80, 23, 0, 23, 1}},
        {"a cursor on a row shown", 80, 24, 0, 1, 5, {3, 23, 80, 23, 0, 23, 1}},
        {"a row to show, all above it fitting", 80, 12, 0, 1, 8, {1, 11, 80, 11, 0, 11, 1}},
        {"a row to show, the last of the rows shown", 80, 12, 0, 1, 14, {4, 11, 80, 11, 0, 11, 1}},
        {"a row to show under the notes", 80, 12, 2, 1, 24, {16, 10, 80, 9, 2, 11, 1}},
        {"a row to show under the notes, the last", 80, 12, 2, 1, 25, {17, 9, 80, 9, 2, 11, 1}},
        {"a cut row to show, above the notes", 80, 12, 2, 1, 12, {4, 11, 80, 9, 2, 11, 1}},
        {"a row to show above the notes", 80, 12, 2, 1, 20, {15, 11, 80, 9, 2, 11, 1}},
        {"notes over every row", 80, 4, 5, 1, 24, {23, 3, 80, 0, 3, 3, 1}},
        {"one row: the status line", 80, 1, 3, 1, 1, {26, 0, 80, 0, 0, 0, 1}},
        {"more status than rows", 80, 2, 0, 5, 0, {26, 0, 80, 0, 0, 0, 2}},
        {"more notes than rows", 80, 5, 9, 1, 0, {22, 4, 80, 0, 4, 4, 1}},
        {"no rows", 80, 0, 1, 1, 0, {26, 0, 80, 0, 0, 0, 0}},
        {"no status", 40, 10, 0, 0, 0, {16, 10, 40, 10, 0, 10, 0}},
    };
    // Without a cursor the screen's last rows are kept: 24 terminal rows less 1 for status leave
    // 23, so the top is 25 - 23 + 1 = 3. Cursor 14 with 11 rows left pulls the top up to 14 - 11 +
    // 1 = 4. With no screen rows left the top is 26, one past the last row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fit_layout l = fit_layout(c.cols, c.rows, c.notes, c.status, c.cursor);
        EXPECT_EQ(l.model_top, c.expected.model_top);
        EXPECT_EQ(l.model_rows, c.expected.model_rows);
        EXPECT_EQ(l.model_cols, c.expected.model_cols);
        EXPECT_EQ(l.notes_row, c.expected.notes_row);
        EXPECT_EQ(l.notes_shown, c.expected.notes_shown);
        EXPECT_EQ(l.status_row, c.expected.status_row);
        EXPECT_EQ(l.status_rows, c.expected.status_rows);
        // Whatever the size, the rows drawn stay on the terminal and the status line last
        EXPECT_LE(l.model_rows, std::max(0, c.rows - l.status_rows));
        // Holds even where the screen ends higher up: on 40 rows the status line is row 39, with a
        // gap above it.
        EXPECT_EQ(l.status_row + l.status_rows, std::max(0, c.rows));
        EXPECT_LE(l.notes_row + l.notes_shown, l.status_row);
        EXPECT_LE(l.model_top + l.model_rows - 1, 25);
        // and a row that must show stands clear of the notes where any row does
        if (c.cursor > 0 && l.model_rows > l.notes_shown) {
            // The distance from model_top is the terminal row the cursor lands on. With two notes
            // on 12 rows, cursor 24 needs top 16: 24 - 16 = 8 lies just above notes_row 9. Without
            // notes, notes_row equals status_row, so this keeps the cursor off the status line.
            EXPECT_GE(c.cursor, l.model_top);
            EXPECT_LT(c.cursor - l.model_top, l.notes_row);
        }
    }
}

TEST(ConsoleLayout, ColumnsThatMustShowMoveTheColumnsShownRight) {
    struct Case {
        const char* what;
        // Both columns count from 1 and belong to the range; 0 and 0 ask for none.
        int cols, first_col, last_col;
        int model_left; // the screen's column on the terminal's first
    };
    // The shift is the smallest that shows last_col: 73 - 40 + 1 = 34. Columns 10 to 70 are 61
    // wide and cannot fit in 40, so the view starts at first_col and the end is cut.
    const Case cases[] = {
        {"shown already", 40, 20, 35, 1},
        {"past the right edge", 40, 58, 73, 34},
        {"to the screen's last column", 40, 65, 80, 41},
        {"more than the terminal shows: from the first", 40, 10, 70, 10},
        {"the whole screen shows", 80, 58, 73, 1},
        {"a single column", 10, 75, 75, 66},
        {"none asked", 40, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a terminal c.cols wide and a row kept shown with those columns
        const Fit_layout l = fit_layout(c.cols, 14, 0, 1, 3, c.first_col, c.last_col);
        // Then the columns shown start there, and never pass the screen's last column
        EXPECT_EQ(l.model_left, c.model_left);
        EXPECT_LE(l.model_left + l.model_cols - 1, 80);
        if (c.first_col > 0) {
            EXPECT_GE(c.first_col, l.model_left);
            // A range wider than the terminal can only be held to the part that fits: for 10 to 70
            // in 40 columns that is min(70, 49) = 49, exactly the last column shown.
            EXPECT_LE(std::min(c.last_col, c.first_col + l.model_cols - 1),
                      l.model_left + l.model_cols - 1);
        }
    }
    // Without a row kept shown no column moves them
    EXPECT_EQ(fit_layout(40, 14, 0, 1, 0, 58, 73).model_left, 1);
}

TEST(ConsoleLayout, RowOneShowsFromItsFirstColumnUnlessALineIsTypedOnIt) {
    struct Case {
        const char* what;
        int cols, rows, cursor_row, first_col, last_col;
        // message_left is the first column shown of row 1, kept apart from model_left, which
        // serves the other rows.
        int model_left, message_left;
    };
    // Typing at column 70 of row 1 gives 70 - 40 + 1 = 31 for both values. With the cursor on row
    // 3, model_left moves to 34 and message_left stays 1.
    const Case cases[] = {
        {"a highlight moved the columns, row 1 shown", 40, 26, 3, 58, 73, 34, 1},
        {"a highlight moved the columns, row 1 cut off", 40, 14, 3, 58, 73, 34, 1},
        {"a line typed on row 1 moves row 1 too", 40, 26, 1, 70, 70, 31, 31},
        {"nothing moved", 40, 26, 3, 2, 17, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fit_layout l =
            fit_layout(c.cols, c.rows, 0, 1, c.cursor_row, c.first_col, c.last_col);
        EXPECT_EQ(l.model_left, c.model_left);
        EXPECT_EQ(l.message_left, c.message_left);
    }
}

} // namespace
