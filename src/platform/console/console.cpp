// The screen model, the headless presenter and the console operations on top of them.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/console/conio.h"
#include "platform/console/console_internal.h"
#include "platform/host/process.h"
#include "platform/text/utf8.h"

namespace platform {
namespace {

// Kept at namespace scope so that they outlive the exit-time cleanup that restores the
// terminal (atexit handlers run before the destructors of objects built before them).
std::mutex model_mutex;
// Rows come first and both indexes count from 0, while callers count columns and rows from 1; at()
// converts. This grid and the state below it, down to the key script, are read and written under
// model_mutex.
Cell cells[screen_rows][screen_cols];
int cursor_x = 1;
int cursor_y = 1;
uint8_t attribute = attr_normal;
std::string status_line;
int keep_row = 0;       // a row that must show on a terminal that cuts rows off
int keep_first_col = 0; // and its columns that must show (0: none)
int keep_last_col = 0;
// term_draw compares this with the version it last drew and skips the work when they match, so a
// change of the visible model has to raise it or stays undrawn until a forced draw, a resize or a
// later change.
uint64_t version = 1;

// Keys for reads without the terminal, oldest first, mixed with later_mark entries.
std::deque<int> key_script;
constexpr int later_mark = -2; // in the key script: the keys after it are typed later

// Call with model_mutex held.
void skip_marks() {
    while (!key_script.empty() && key_script.front() == later_mark)
        key_script.pop_front();
}
Presenter presenter = Presenter::none;
std::string last_error;

// The terminal draws at most this often while a loop polls kbhit.
constexpr auto kbhit_draw_interval = std::chrono::milliseconds(5);
// getch and gets wait in slices this long, to see a termination signal soon.
constexpr int wait_slice_ms = 50;
std::chrono::steady_clock::time_point last_kbhit_draw{};
// The idle routine, and when kbhit last ran it.
void (*idle_routine)() = nullptr;
constexpr auto kbhit_idle_interval = std::chrono::milliseconds(50);
std::chrono::steady_clock::time_point last_kbhit_idle{};
bool in_idle = false;

// Call without model_mutex: the routine may print or move the cursor, and those calls lock the
// mutex, which is not recursive.
void run_idle() {
    // next_key runs this on every pass, so an idle routine that calls getch would otherwise start
    // itself again without end.
    if (idle_routine == nullptr || in_idle) return; // a routine that reads keys does not nest
    in_idle = true;
    idle_routine();
    in_idle = false;
}

// First byte of a Shift_JIS pair. The gap from 0xA0 to 0xDF is left out because half-width kana
// there are single bytes.
bool is_lead(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
// The range takes in ASCII values such as 0x41, so a byte can be judged a trail only after its
// lead has been seen.
bool is_trail(uint8_t b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

// Takes positions from 1 and checks no range: at(1, 1) is cells[0][0], and at(80, 25) is
// cells[24][79]. Callers keep x and y on the screen.
Cell& at(int x, int y) {
    return cells[y - 1][x - 1];
}

void scroll_up() {
    // Going from the top down, each row is copied before the next pass overwrites it. The cursor
    // is left to the caller.
    for (int y = 0; y < screen_rows - 1; ++y) {
        for (int x = 0; x < screen_cols; ++x)
            cells[y][x] = cells[y + 1][x];
    }
    for (Cell& c : cells[screen_rows - 1])
        c = Cell{};
}

void new_line() {
    cursor_x = 1;
    // From row 25 the cursor would reach 26, so the rows move up instead and it stays on 25, now
    // blank.
    if (++cursor_y > screen_rows) {
        scroll_up();
        cursor_y = screen_rows;
    }
}

// Writing over one half of a double-byte character blanks its other half, so that the
// model never holds half a character.
void split_wide(int x, int y) {
    // Only the flags of this cell are cleared; its character stays, since the caller overwrites
    // the cell next.
    Cell& c = at(x, y);
    if (c.wide_lead && x < screen_cols) {
        Cell& trail = at(x + 1, y);
        trail.ch = ' ';
        trail.wide_trail = false;
        trail.code = 0;
    }
    if (c.wide_trail && x > 1) {
        Cell& lead = at(x - 1, y);
        lead.ch = ' ';
        lead.wide_lead = false;
        lead.code = 0;
    }
    c.wide_lead = c.wide_trail = false;
}

// The cursor wraps as soon as column 80 is filled, not at the next character, so writing the last
// cell of row 25 scrolls the screen at once.
void put_narrow(uint8_t ch, uint8_t attr) {
    split_wide(cursor_x, cursor_y);
    at(cursor_x, cursor_y) = Cell{ch, attr, false, false};
    if (++cursor_x > screen_cols) new_line();
}

void put_wide(uint8_t lead, uint8_t trail, uint8_t attr) {
    // A pair is not divided between rows: with one column left it starts on the next row, and
    // column 80 keeps what it had.
    if (cursor_x == screen_cols) new_line();
    split_wide(cursor_x, cursor_y);
    // The second cell may be the lead of another character, whose trail in the cell after it must
    // be blanked as well.
    split_wide(cursor_x + 1, cursor_y);
    at(cursor_x, cursor_y) = Cell{lead, attr, true, false};
    at(cursor_x + 1, cursor_y) = Cell{trail, attr, false, true};
    cursor_x += 2;
    if (cursor_x > screen_cols) new_line();
}

// A host character at the cursor: width 1 or 2 cells. Call with model_mutex held.
void put_host(uint32_t code, int width, uint8_t attr) {
    if (width == 2 && cursor_x == screen_cols) new_line();
    split_wide(cursor_x, cursor_y);
    if (width == 2) split_wide(cursor_x + 1, cursor_y);
    // The '?' is for readers that take bytes, such as screen_row; the real character is in code.
    // Both halves carry the code, so a reader has to skip the trail to avoid showing it twice.
    at(cursor_x, cursor_y) = Cell{'?', attr, width == 2, false, code};
    if (width == 2) at(cursor_x + 1, cursor_y) = Cell{'?', attr, false, true, code};
    cursor_x += width;
    if (cursor_x > screen_cols) new_line();
}

// Call with model_mutex held.
void put_text(const char* text, size_t n, uint8_t attr) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fail the lead and trail
    // range tests.
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = s[i];
        if (b == '\n') {
            new_line();
        } else if (is_lead(b) && i + 1 < n && is_trail(s[i + 1])) {
            // The bytes 0x82 0xA0 fill two cells and use up two bytes of text. A lead that ends
            // the text, or has no valid trail after it, is written as a single narrow cell
            // instead.
            put_wide(b, s[i + 1], attr);
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            // Control bytes, tab and carriage return among them, take one cell each; '\n' is the
            // one that moves the cursor.
            put_narrow('?', attr);
        } else {
            put_narrow(b, attr);
        }
    }
    ++version;
}

// Returns the length in bytes as vsnprintf gives it, or its negative error with the screen
// unchanged. Locks model_mutex itself, so the caller must not hold it.
int put_formatted(uint8_t attr, const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up args; a second pass over long text needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    std::lock_guard<std::mutex> hold(model_mutex);
    // n leaves out the terminating zero: 511 bytes still fit in small, while 512 need the second
    // pass with a buffer of 513.
    if (static_cast<size_t>(n) < sizeof small) {
        put_text(small, static_cast<size_t>(n), attr);
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        put_text(big.data(), static_cast<size_t>(n), attr);
    }
    va_end(again);
    return n;
}

bool terminal() {
    return presenter == Presenter::terminal && console_detail::term_active();
}

// Keys posted by the program itself, read before any other.
std::deque<int> posted;

// One key for getch and gets. -1 when the headless script is exhausted.
int next_key() {
    for (;;) {
        poll_shutdown();
        poll_suspend();
        run_idle();
        // Checked after the idle routine, so a key it posts is returned in the same pass.
        if (!posted.empty()) {
            const int key = posted.front();
            posted.pop_front();
            return key;
        }
        if (!terminal()) {
            std::lock_guard<std::mutex> hold(model_mutex);
            // A read that waits passes over the marks; it is console_discard_keys that stops at
            // one.
            skip_marks();
            if (key_script.empty()) return -1;
            const int key = key_script.front();
            key_script.pop_front();
            return key;
        }
        // model_mutex must be free here, because term_draw locks it to read the version and copy
        // the model.
        console_detail::term_draw(false);
        const int key = console_detail::term_read_key(wait_slice_ms);
        // A timeout goes round again, so signals, the idle routine and redrawing get a turn about
        // every 50 ms while no key comes.
        if (key >= 0) return key;
    }
}

// Moves the cursor back one cell, over a row's start to the end of the row above.
void step_back() {
    // From column 1 of row 5 this goes to column 80 of row 4. At the top left corner the cursor
    // stays put.
    if (cursor_x > 1) {
        --cursor_x;
    } else if (cursor_y > 1) {
        cursor_x = screen_cols;
        --cursor_y;
    }
}

// Count is in cells. It equals the number of characters because gets echoes printable ASCII alone,
// one cell each; a line that wrapped is followed back over the row's start.
void erase_echoed(int count) {
    std::lock_guard<std::mutex> hold(model_mutex);
    for (int i = 0; i < count; ++i) {
        step_back();
        at(cursor_x, cursor_y) = Cell{};
    }
    ++version;
}

// Called with model_mutex held. Every cell blank in the normal attribute, the cursor home.
void blank_screen() {
    // The version is left to the callers, which raise it once after all their changes.
    for (auto& row : cells) {
        for (Cell& c : row)
            c = Cell{};
    }
    cursor_x = cursor_y = 1;
}

} // namespace

namespace console_detail {

// Everything is copied under one lock, so the version belongs to exactly these cells and a change
// made during drawing is noticed at the next draw.
void model_snapshot(Snapshot* out) {
    std::lock_guard<std::mutex> hold(model_mutex);
    for (int y = 0; y < screen_rows; ++y) {
        for (int x = 0; x < screen_cols; ++x)
            out->cells[y][x] = cells[y][x];
    }
    out->cursor_x = cursor_x;
    out->cursor_y = cursor_y;
    out->status = status_line;
    out->keep_row = keep_row;
    out->keep_first_col = keep_first_col;
    out->keep_last_col = keep_last_col;
    out->version = version;
}

uint64_t model_version() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return version;
}

} // namespace console_detail

void gotoxy(int x, int y) {
    std::lock_guard<std::mutex> hold(model_mutex);
    // Positions off the screen go to the nearest edge: gotoxy(0, 30) puts the cursor at column 1,
    // row 25.
    cursor_x = x < 1 ? 1 : (x > screen_cols ? screen_cols : x);
    cursor_y = y < 1 ? 1 : (y > screen_rows ? screen_rows : y);
    ++version; // the cursor shows while a line is typed
}

void clrscr() {
    std::lock_guard<std::mutex> hold(model_mutex);
    blank_screen();
    ++version;
}

// Writes in the normal attribute whatever textcolor and textreverse have set; cprintf is the one
// that follows them.
int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = put_formatted(attr_normal, format, args);
    va_end(args);
    return n;
}

int cprintf(const char* format, ...) {
    uint8_t attr;
    {
        // The lock ends with this block, since put_formatted takes the same mutex.
        std::lock_guard<std::mutex> hold(model_mutex);
        attr = attribute;
    }
    va_list args;
    va_start(args, format);
    const int n = put_formatted(attr, format, args);
    va_end(args);
    return n;
}

// Returns the cells written, not bytes. Unlike put_text, a line break is a control character here
// and shows as '?'.
int cputs_utf8(std::string_view text) {
    std::lock_guard<std::mutex> hold(model_mutex);
    int cells = 0;
    while (!text.empty()) {
        const Utf8_char ch = utf8_decode(text);
        // An undecodable byte has length 0; counting it as 1 keeps the loop moving, and it shows
        // as one '?'.
        const size_t length = ch.length == 0 ? 1 : ch.length;
        const int width = ch.length == 0 ? -1 : text_columns(text.substr(0, length));
        const bool control =
            ch.length == 0 || ch.code < 0x20 || (ch.code >= 0x7F && ch.code < 0xA0);
        text.remove_prefix(length);
        if (control) {
            put_narrow('?', attribute);
            ++cells;
        } else if (width == 1 || width == 2) {
            if (ch.code < 0x80) {
                put_narrow(static_cast<uint8_t>(ch.code), attribute); // ASCII as the PC-9801 has it
            } else {
                put_host(ch.code, width, attribute);
            }
            cells += width;
        } // zero columns: a combining character, left out
    }
    ++version;
    return cells;
}

void textcolor(int c) {
    std::lock_guard<std::mutex> hold(model_mutex);
    // Only the colour bits change, so reverse and the other attribute bits survive. Cells already
    // written keep theirs, hence no new version.
    attribute = static_cast<uint8_t>((attribute & ~attr_colour_mask) | (c & attr_colour_mask));
}

void textreverse(int r) {
    std::lock_guard<std::mutex> hold(model_mutex);
    attribute =
        static_cast<uint8_t>(r != 0 ? (attribute | attr_reverse) : (attribute & ~attr_reverse));
}

int getch() {
    const int key = next_key();
    // An exhausted headless script reads as Esc, so callers of getch get no negative key.
    return key < 0 ? key_esc : key;
}

int kbhit() {
    poll_shutdown();
    poll_suspend();
    // A polling loop may call this thousands of times a second, so the idle routine is held to one
    // run per 50 ms. next_key needs no such limit, as its terminal read waits.
    if (const auto now = std::chrono::steady_clock::now();
        now - last_kbhit_idle >= kbhit_idle_interval) {
        last_kbhit_idle = now;
        run_idle();
    }
    if (!posted.empty()) return 1;
    if (!terminal()) {
        std::lock_guard<std::mutex> hold(model_mutex);
        skip_marks();
        return key_script.empty() ? 0 : 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_kbhit_draw >= kbhit_draw_interval) {
        last_kbhit_draw = now;
        console_detail::term_draw(false);
    }
    const int key = console_detail::term_read_key(0);
    if (key < 0) return 0;
    // The key was taken just to see whether there is one; putting it back leaves it for the next
    // getch.
    console_detail::term_unread_key(key);
    return 1;
}

// Headless, this drops the keys up to and including the first mark: with a, b, mark, c in the
// script, c remains. Posted keys are kept in both cases.
void console_discard_keys() {
    if (terminal()) {
        console_detail::term_discard_keys();
        return;
    }
    std::lock_guard<std::mutex> hold(model_mutex);
    while (!key_script.empty()) {
        const int key = key_script.front();
        key_script.pop_front();
        if (key == later_mark) break;
    }
}

char* gets(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return nullptr;
    int n = 0;
    buffer[0] = '\0';
    if (terminal()) console_detail::term_show_cursor(true);
    for (;;) {
        const int key = next_key();
        // The raw -1 ends the line here. Read as Esc, as getch gives it, it would clear the line
        // and the loop would not finish. The text so far is returned.
        if (key < 0 || key == key_return) break;
        if (key == key_backspace || key == key_delete) {
            if (n > 0) {
                buffer[--n] = '\0';
                erase_echoed(1);
            }
        } else if (key == key_esc) {
            // Esc empties the line and typing goes on; it does not leave gets.
            erase_echoed(n);
            n = 0;
            buffer[0] = '\0';
        } else if (key >= 0x20 && key < 0x7F && n < size - 1) {
            // One byte is kept for the terminator: a size of 4 takes three characters, and further
            // ones are neither stored nor echoed.
            buffer[n++] = static_cast<char>(key);
            buffer[n] = '\0';
            const char ch = static_cast<char>(key);
            // Locked for the echo alone, because next_key and erase_echoed lock the mutex
            // themselves.
            std::lock_guard<std::mutex> hold(model_mutex);
            put_text(&ch, 1, attr_normal);
        }
    }
    if (terminal()) console_detail::term_show_cursor(false);
    return buffer;
}

int wherex() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return cursor_x;
}

int wherey() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return cursor_y;
}

uint8_t current_attr() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return attribute;
}

Cell screen_cell(int x, int y) {
    if (x < 1 || x > screen_cols || y < 1 || y > screen_rows) return Cell{};
    std::lock_guard<std::mutex> hold(model_mutex);
    return at(x, y);
}

// One byte per column, so index x is column x + 1. Double-byte characters give their two raw bytes
// and host characters '?'; screen_text gives the latter as UTF-8.
std::string screen_row(int y) {
    if (y < 1 || y > screen_rows) return {};
    std::lock_guard<std::mutex> hold(model_mutex);
    std::string row(screen_cols, ' ');
    for (int x = 0; x < screen_cols; ++x)
        row[x] = static_cast<char>(cells[y - 1][x].ch);
    return row;
}

std::string screen_text(int y) {
    if (y < 1 || y > screen_rows) return {};
    std::lock_guard<std::mutex> hold(model_mutex);
    std::string row;
    for (const Cell& c : cells[y - 1]) {
        if (c.code == 0) {
            row += static_cast<char>(c.ch);
            continue;
        }
        if (c.wide_trail) continue; // the character stands in its first cell
        // UTF-8 by hand: U+3042 gives 0xE0 | 3, 0x80 | 1, 0x80 | 2, that is E3 81 82. There is no
        // one-byte case, since cputs_utf8 stores ASCII as plain bytes with code 0.
        const uint32_t u = c.code;
        if (u < 0x800) {
            row += static_cast<char>(0xC0 | u >> 6);
        } else if (u < 0x10000) {
            row += static_cast<char>(0xE0 | u >> 12);
            row += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        } else {
            row += static_cast<char>(0xF0 | u >> 18);
            row += static_cast<char>(0x80 | (u >> 12 & 0x3F));
            row += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        }
        row += static_cast<char>(0x80 | (u & 0x3F));
    }
    return row;
}

int console_start_terminal() {
    if (terminal()) return 0;
    install_signal_handlers();
    std::string error;
    // On failure the presenter stays as it was and console_error gives the reason.
    if (console_detail::term_start(&error) != 0) {
        last_error = error;
        return -1;
    }
    // Set before the first draw and before the hooks are registered, since stop, suspend and
    // resume act on the terminal only when they find this value.
    presenter = Presenter::terminal;
    process_set_console(console_stop, console_suspend, console_resume);
    process_set_polling(true);
    console_detail::term_draw(true);
    return 0;
}

void console_start_headless() {
    if (presenter == Presenter::terminal) console_detail::term_stop();
    presenter = Presenter::headless;
    process_set_console(console_stop, console_suspend, console_resume);
    process_set_polling(true);
}

// The model is not cleared, so the screen's text can still be read afterwards.
void console_stop() {
    if (presenter == Presenter::terminal) console_detail::term_stop();
    presenter = Presenter::none;
    process_set_polling(false);
}

void console_suspend() {
    // The presenter value is kept, which is how console_resume knows there is a terminal to bring
    // back.
    if (presenter == Presenter::terminal) console_detail::term_suspend();
}

void console_resume() {
    if (presenter == Presenter::terminal) console_detail::term_resume();
}

Presenter console_presenter() {
    return presenter;
}

std::string console_error() {
    return last_error;
}

// Resets the model, the keys and the idle routine, but not the presenter or the last error.
void console_reset() {
    std::lock_guard<std::mutex> hold(model_mutex);
    blank_screen();
    attribute = attr_normal;
    status_line.clear();
    keep_row = 0;
    keep_first_col = keep_last_col = 0;
    key_script.clear();
    posted.clear();
    idle_routine = nullptr;
    console_detail::term_set_any_size(false);
    ++version;
}

void console_push_key(int code) {
    std::lock_guard<std::mutex> hold(model_mutex);
    key_script.push_back(code);
}

void console_push_keys(std::string_view keys) {
    std::lock_guard<std::mutex> hold(model_mutex);
    // Without the cast a signed char 0xFE would become -2, the value of later_mark, and 0xFF would
    // read as no key.
    for (char k : keys)
        key_script.push_back(static_cast<uint8_t>(k));
}

void console_push_later() {
    std::lock_guard<std::mutex> hold(model_mutex);
    key_script.push_back(later_mark);
}

int console_keys_left() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return static_cast<int>(std::count_if(key_script.begin(), key_script.end(),
                                          [](int key) { return key != later_mark; }));
}

void console_set_status(std::string_view text) {
    std::string clean = status_clean(text);
    std::lock_guard<std::mutex> hold(model_mutex);
    // A program may set the same status over and over; keeping the version then avoids a redraw.
    if (clean == status_line) return;
    status_line = std::move(clean);
    ++version;
}

void console_keep_row_shown(int row, int first_col, int last_col) {
    std::lock_guard<std::mutex> hold(model_mutex);
    const int clamped = row < 0 || row > screen_rows ? 0 : row;
    // Columns count only with a valid row and in order. Row 10 with columns 70 to 90 keeps 70 to
    // 80; row 30 is off the screen, so row and columns all become 0.
    const bool cols_valid = clamped != 0 && first_col >= 1 && first_col <= last_col;
    const int first = cols_valid ? std::min(first_col, screen_cols) : 0;
    const int last = cols_valid ? std::min(last_col, screen_cols) : 0;
    if (clamped == keep_row && first == keep_first_col && last == keep_last_col) return;
    keep_row = clamped;
    keep_first_col = first;
    keep_last_col = last;
    ++version;
}

void console_set_any_size(bool on) {
    console_detail::term_set_any_size(on);
}

Screen_shown console_screen_shown() {
    return terminal() ? console_detail::term_shown() : Screen_shown{};
}

int console_cols() {
    return terminal() ? console_detail::term_cols() : screen_cols;
}

std::string console_status() {
    std::lock_guard<std::mutex> hold(model_mutex);
    return status_line;
}

// Unlike the key script, posted keys are read with the terminal too, ahead of typed ones.
void console_post_key(int code) {
    posted.push_back(code);
}

void console_set_idle(void (*routine)()) {
    idle_routine = routine;
}

} // namespace platform
