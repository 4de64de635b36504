// Text console and keyboard of the PC-9801: an 80 x 25 screen model with one cursor,
// drawn by a presenter (ncursesw on a real terminal, or headless for tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;

// Attribute byte: bit 0 shown, bit 2 reverse, bits 5-7 colour (blue, red, green).
constexpr uint8_t attr_reverse = 0x04;
constexpr uint8_t attr_normal = 0xE1; // white, shown: what printf writes with

// Key codes of the PC-9801 keyboard as getch returns them.
constexpr int key_left = 0x08;
constexpr int key_down = 0x0A;
constexpr int key_up = 0x0B;
constexpr int key_right = 0x0C;
constexpr int key_return = 0x0D;
constexpr int key_esc = 0x1B;

// One cell of the screen model. A Shift-JIS double-byte character fills two cells:
// the first holds the lead byte (wide_lead), the second the trail byte (wide_trail).
struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = attr_normal;
    bool wide_lead = false;
    bool wide_trail = false;
};

// The system's console operations. Positions are (column, row) from 1.
void gotoxy(int x, int y);
void clrscr();
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void textcolor(int c);
void textreverse(int r);
int getch();
int kbhit();
// One line from the keyboard, echoed, at most size - 1 characters kept; no line end.
char* gets(char* buffer, int size);

int wherex();
int wherey();
uint8_t current_attr();

// Screen model access, for presenters and tests.
Cell screen_cell(int x, int y);
std::string screen_row(int y); // the row's bytes, 80 of them (wide characters as their two bytes)

// Presenters.
enum class Presenter { none, headless, terminal };
// Starts the ncursesw presenter. Returns 0, or -1 with a message in console_error().
int console_start_terminal();
void console_start_headless();
void console_stop(); // restores the terminal; safe to call more than once
Presenter console_presenter();
std::string console_error();
void console_reset(); // clears the model, cursor and attribute, and the headless key script

// Headless key script: keys returned in order by getch/kbhit/gets. An exhausted script
// makes getch return ESC, so that no loop under test can wait forever.
void console_push_key(int code);
void console_push_keys(std::string_view keys);
int console_keys_left();

// The status line below the 25 rows (row 26 of a larger terminal).
void console_set_status(std::string_view text);

// Draws pending changes now (the presenter draws by itself when input is awaited).
void console_flush();

} // namespace platform
