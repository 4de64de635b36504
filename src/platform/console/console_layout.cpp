// The layout of the screen and the status text on a terminal of any size.
#include "platform/console/console_layout.h"

#include <algorithm>

#include "platform/console/conio.h"
#include "platform/text/utf8.h"

namespace platform::console_detail {

std::vector<std::string_view> status_rows(std::string_view text, int cols) {
    std::vector<std::string_view> rows;
    if (cols <= 0) return rows;
    while (!text.empty()) {
        const size_t line_end = std::min(text.find('\n'), text.size());
        size_t n = text_fit(text.substr(0, line_end), cols);
        size_t skip = 0;
        if (n == 0 && line_end > 0) { // a character wider than the row: passed over
            const Utf8_char ch = utf8_decode(text);
            text.remove_prefix(std::min(text.size(), ch.length == 0 ? size_t{1} : ch.length));
            continue;
        }
        if (n < line_end) {
            const size_t space = text.substr(0, n + 1).rfind(' ');
            if (space != std::string_view::npos && space > n / 2) {
                n = space;
                skip = 1;
            }
        } else if (n < text.size()) {
            skip = 1; // the line break
        }
        rows.push_back(text.substr(0, n));
        text.remove_prefix(std::min(text.size(), n + skip));
    }
    return rows;
}

Fit_layout fit_layout(int cols, int rows, int note_rows, int status_line_rows, int cursor_row,
                      int first_col, int last_col) {
    Fit_layout l;
    rows = std::max(rows, 0);
    l.status_rows = std::clamp(status_line_rows, 0, rows);
    l.status_row = rows - l.status_rows;
    const int above = rows - l.status_rows; // the rows above the status line
    l.model_rows = std::min(screen_rows, above);
    l.model_top = screen_rows + 1 - l.model_rows; // what does not fit is cut from the top
    l.model_cols = std::clamp(cols, 0, screen_cols);
    // Columns that must show and do not: the columns shown move right to them.
    if (cursor_row > 0 && l.model_cols > 0 && first_col >= 1 && first_col <= last_col &&
        last_col > l.model_cols) {
        l.model_left = std::clamp(std::min(first_col, last_col - l.model_cols + 1), 1,
                                  screen_cols - l.model_cols + 1);
        if (cursor_row == 1) l.message_left = l.model_left;
    }
    l.notes_shown = std::clamp(note_rows, 0, above);
    l.notes_row = above - l.notes_shown;
    // A row that must show and does not, above the rows shown or under the notes that stand
    // over their last ones: the rows shown move to it, with as many of the rows above it
    // as fit above the notes.
    const int clear = l.model_rows - std::min(l.model_rows, l.notes_shown); // not under notes
    if (cursor_row > 0 && clear > 0) {
        if (cursor_row < l.model_top) {
            l.model_top = std::max(1, cursor_row - clear + 1);
        } else if (cursor_row > l.model_top + clear - 1 && cursor_row <= screen_rows) {
            l.model_top = cursor_row - clear + 1;
            l.model_rows = screen_rows + 1 - l.model_top; // no row past the screen's last
        }
    }
    return l;
}

} // namespace platform::console_detail
