// Text console and keyboard of the PC-9801: an 80 x 25 screen model with one cursor,
// drawn by a presenter (ncursesw on a real terminal, or headless for tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;

// Attribute byte: bit 0 shown, bit 1 blink, bit 2 reverse, bit 3 underline, bit 4 vertical
// line, bits 5-7 colour (bit 5 blue, bit 6 red, bit 7 green).
constexpr uint8_t attr_shown = 0x01;
constexpr uint8_t attr_reverse = 0x04;
constexpr uint8_t attr_underline = 0x08;
constexpr uint8_t attr_colour_mask = 0xE0;
constexpr uint8_t attr_normal = 0xE1; // white, shown: what printf writes with

// Key codes of the PC-9801 keyboard as getch returns them.
constexpr int key_left = 0x08; // also what the backspace key gives
constexpr int key_down = 0x0A;
constexpr int key_up = 0x0B;
constexpr int key_right = 0x0C;
constexpr int key_return = 0x0D;
constexpr int key_esc = 0x1B;
constexpr int key_backspace = 0x08;
constexpr int key_delete = 0x7F;
// The PC-9801's HOME/CLR, ROLL UP and ROLL DOWN keys and the End key of host keyboards,
// given codes above the byte range so that no typed character is one of them.
constexpr int key_home = 0x101;
constexpr int key_end = 0x102;
constexpr int key_page_up = 0x103;
constexpr int key_page_down = 0x104;

// One cell of the screen model. A Shift-JIS double-byte character fills two cells:
// the first holds the lead byte (wide_lead), the second the trail byte (wide_trail).
// A cell of host text (cputs_utf8) holds a Unicode character in code instead (ch then
// '?'); one the terminal draws two columns wide fills two cells the same way.
struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = attr_normal;
    bool wide_lead = false;
    bool wide_trail = false;
    uint32_t code = 0; // 0: ch is the PC-9801's character
};

// The system's console operations. Positions are (column, row) from 1.
//
// printf and cprintf share one cursor. "\n" moves to column 1 of the next row; writing
// column 80 moves the cursor to column 1 of the next row; past row 25 the screen scrolls
// up. A Shift-JIS lead byte (0x81-0x9F, 0xE0-0xFC) followed by a trail byte takes two
// cells; one that would start at column 80 goes to the next row. Other control bytes
// (below 0x20 and 0x7F) are stored as '?', so text from outside cannot reach the
// terminal as control sequences.
void gotoxy(int x, int y); // clamped to the screen
void clrscr();             // blanks in the normal attribute, cursor at (1, 1)
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));  // normal attribute
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2))); // current attribute
// UTF-8 text from the host (a file's text as it was written) straight into the screen at
// the cursor with the current attribute, each character in the columns a terminal gives
// it, as cprintf goes on at the row's end. Control characters and bytes outside a valid
// sequence are stored as '?', combining characters left out. Returns the cells written.
int cputs_utf8(std::string_view text);
void textcolor(int c);   // bits 5-7 of the current attribute from c, the others kept
void textreverse(int r); // reverse on for r != 0 (the system passes 4), off for 0
// Waits for a key and returns its code, without echo. On a termination signal the
// program's shutdown runs from here (see process.h).
int getch();
int kbhit(); // 1 when a key is waiting (it stays waiting), else 0
// Drops the keys typed so far and not read yet. Headless: the script's keys up to its
// next console_push_later() mark, or all of them without one.
void console_discard_keys();
// One line from the keyboard, echoed at the cursor in the normal attribute, at most
// size - 1 characters kept (printable ASCII); backspace removes the last one, ESC the
// whole line, RETURN ends it. No line end is stored or echoed. Returns buffer, or null
// when buffer is null or size < 1.
char* gets(char* buffer, int size);

int wherex();
int wherey();

// Presenters.
enum class Presenter { none, headless, terminal };
// Starts the ncursesw presenter on standard input and output; installs the signal
// handlers first when the program has not. Returns 0, or -1 with a message in
// console_error() and the terminal untouched: standard input or output is no terminal,
// or TERM is unset or names a terminal that cannot move its cursor.
int console_start_terminal();
// Takes the character type from the environment, or C.UTF-8 where that is not UTF-8, for
// the presenter and every other part of the process. Call at the start of main, before any
// other thread runs (the first terminal start calls it otherwise).
void console_choose_locale();
void console_start_headless();
void console_stop(); // restores the terminal; safe to call more than once
// The terminal given back for a while (the process is suspended), and taken again with
// the whole screen drawn anew. Nothing without the terminal presenter.
void console_suspend();
void console_resume();
Presenter console_presenter();
std::string console_error();

// The status line below the 25 rows (row 26 of a larger terminal), never inside them.
// UTF-8 text, shown as status_clean leaves it; a '\n' starts a line of its own, and a line
// wider than the terminal goes on in the row below, as far as the terminal has rows.
// With any size on, the text's last line is the status line, on the terminal's last row
// alone (what passes the width is cut off: lay it out for console_cols()), and the lines
// before it are notes, on the rows above it (over the screen's last rows
// when the terminal has no rows below them).
void console_set_status(std::string_view text);

// Any terminal size (smf98play): instead of a message on a terminal smaller than 80 x 25,
// the status line on the last row and the 25 rows above it as far as they fit, cut from
// the top (a line being typed always shows: the rows shown then move up to it); a message
// on row 1 while row 1 is cut off stands above the status line for a few seconds.
// Resizing draws the screen anew. Off: smf98's screen. Set it before the presenter starts.
void console_set_any_size(bool on);
// A row of the screen that must show where the terminal cuts rows off (the selector's
// highlight): the rows shown move up to it when it lies above them. 0: none. With columns
// (from 1), where the terminal is narrower than the screen, the columns shown move right
// to show first_col to last_col (from first_col on, when they are more than it shows);
// row 1, the message row, still shows from column 1, so that a message there shows whole.
void console_keep_row_shown(int row, int first_col = 0, int last_col = 0);
// The part of the 80 x 25 screen the terminal showed last: rows first_row to last_row
// (none when last_row < first_row), cols columns from first_col on. The whole screen
// without the terminal presenter.
struct Screen_shown {
    int first_row = 1;
    int last_row = screen_rows;
    int cols = screen_cols;
    int first_col = 1;
};
Screen_shown console_screen_shown();
// The terminal's width in columns while the terminal presenter runs (after its last
// resize), else screen_cols: the room a status line is laid out for.
int console_cols();
// UTF-8 as the status line shows it, as ls shows a name: printable characters and line
// breaks kept, every other control character and every byte outside a valid sequence a '?'.
std::string status_clean(std::string_view text);
// The columns that UTF-8 text takes on a terminal: two for a wide character, none for a
// combining one, one for a byte outside a valid sequence.
int text_columns(std::string_view text);
// The bytes of text's longest start, in whole characters, that fits in cols columns.
size_t text_fit(std::string_view text, int cols);

// A routine that getch, gets and kbhit call in the foreground while they wait for keys:
// at least every 50 ms while waiting, and before each key (kbhit at most every 50 ms).
// It may call the console's output operations, not its input ones. Null: none.
void console_set_idle(void (*routine)());

// Puts a key in front of every other: the next getch or kbhit gets it. For a routine
// that must wake the key loop (the idle routine), with codes no keyboard gives.
void console_post_key(int code);

// ---- For tests ----

// Clears the model, cursor, attribute, idle routine and the headless key script.
void console_reset();
uint8_t current_attr();
// The screen model, cell by cell or row by row.
Cell screen_cell(int x, int y); // a blank cell outside the screen
std::string screen_row(int y);  // the row's bytes, 80 of them (wide characters as their
                                // two bytes); empty outside the screen
std::string console_status();
// The row as UTF-8: host text as its characters, the PC-9801's cells as their bytes (a
// Shift-JIS character as its two), trailing blanks kept; empty outside the screen.
std::string screen_text(int y);

// Headless key script: keys returned in order by getch/kbhit/gets. An exhausted script
// makes getch return ESC and ends a gets line, so that no loop under test can wait
// forever.
void console_push_key(int code);
void console_push_keys(std::string_view keys);
// Marks the place in the script after which keys count as typed later: a
// console_discard_keys() keeps them. getch and kbhit pass over the mark.
void console_push_later();
int console_keys_left();

} // namespace platform
