// Between the screen model (console.cpp) and the terminal presenter (console_terminal.cpp).
// Nothing outside the console uses this header; ncurses stays inside console_terminal.cpp
// and keyboard.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console/conio.h"

namespace platform::console_detail {

// A copy of the model as the presenter draws it.
struct Snapshot {
    Cell cells[screen_rows][screen_cols];
    int cursor_x = 1;
    int cursor_y = 1;
    std::string status;
    int keep_row = 0;       // console_keep_row_shown's row, 0 none
    int keep_first_col = 0; // and its columns, 0 none
    int keep_last_col = 0;
    uint64_t version = 0; // grows with every change of the cells or the status line
};

void model_snapshot(Snapshot* out);
uint64_t model_version();

// Whether the terminal presenter can start here: standard input and output are a
// terminal, and TERM names one that can move its cursor. 0, or -1 with a one-line reason
// in *error; the terminal is left untouched.
int term_check(std::string* error);
// The terminal presenter. term_start returns 0, or -1 with a message in *error.
int term_start(std::string* error);
void term_stop();
// The terminal back in its own modes while the process is stopped; then ours again, every
// cell drawn.
void term_suspend();
void term_resume();
bool term_active();
// Draws the model when it changed since the last draw (or always, with force).
void term_draw(bool force);
// The terminal is smaller than the screen: a message is shown instead, keys do nothing.
// Never so with any size on.
bool term_too_small();
// Any terminal size: the screen drawn as console_layout.h lays it out.
void term_set_any_size(bool on);
// The part of the screen the last draw showed (the whole screen without the terminal).
Screen_shown term_shown();
// The terminal's columns as curses knows them now.
int term_cols();

// The keyboard (keyboard.cpp), read while the terminal presenter runs.
// The next key code, waiting at most timeout_ms (0: only what is there). -1 for none.
int term_read_key(int timeout_ms);
// Puts a key back in front of the ones still to come.
void term_unread_key(int code);
// Forgets keys put back and the count of failed reads (the presenter starts or stops).
void keyboard_reset();
// Drops every key typed and not read yet.
void term_discard_keys();
// The cursor is shown only while a line is typed.
void term_show_cursor(bool on);

} // namespace platform::console_detail
