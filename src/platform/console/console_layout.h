// Where the terminal presenter puts the 25 x 80 screen and the status text on a terminal
// of any size (smf98play): the status line on the last row, the screen's rows above it,
// cut from the top when they do not fit, the status's other lines (notes) just above the
// status line. Pure functions, no curses: the presenter draws by them, tests check them.
#pragma once

#include <string_view>
#include <vector>

namespace platform::console_detail {

// The rows text takes on a terminal cols wide: each of its lines on rows of its own, a
// line wider than cols going on in the row below (after its last space that fits, when
// that lies in the row's second half, else wherever a whole UTF-8 character ends). The
// space a row was broken at, and each line break, belong to no row. No rows for "".
std::vector<std::string_view> status_rows(std::string_view text, int cols);

struct Fit_layout {
    int model_top = 1;   // the screen's first row shown, on the terminal's first row
    int model_rows = 25; // rows of the screen shown, from model_top on (0 to 25)
    int model_cols = 80; // columns of the screen shown, from column 1 on
    int notes_row = 0;   // the terminal row (from 0) of the first note row drawn
    int notes_shown = 0; // note rows drawn (the last ones of the notes; the others find no row)
    int status_row = 0;  // the terminal row of the status line's first row
    int status_rows = 0; // rows of the status line drawn (its first ones)
    int model_left = 1;  // the screen's column on the terminal's first column
    // Row 1's: the system's message row stands from column 1, whatever the columns shown,
    // so that a message shows from its start; only a line typed on it follows them.
    int message_left = 1;
};

// The layout on a terminal of cols x rows for notes and a status line that take
// note_rows and status_line_rows rows at that width. cursor_row: a screen row that must
// show (a line being typed, the selector's highlight, the channel view's chosen channel),
// 0 for none; when it lies above the rows shown, or under the notes that stand over their
// last rows, they move to it, with as many of the rows above it as fit above the notes.
// first_col to last_col (from 1; 0: none): the columns of it that must show on a terminal
// narrower than the screen; the columns shown move right to them (from first_col on, when
// they are more than it shows). Row 1 keeps its first columns shown (message_left) unless
// it is that row itself.
Fit_layout fit_layout(int cols, int rows, int note_rows, int status_line_rows, int cursor_row,
                      int first_col = 0, int last_col = 0);

} // namespace platform::console_detail
