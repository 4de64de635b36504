// The terminal presenter: draws the screen model with ncursesw (keyboard.cpp reads the
// keys). Only these two files include curses; its macros (getch, clear, ...) are kept out.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/console/console_internal.h"
#include "platform/console/console_layout.h"
#include "platform/host/process.h"

namespace platform::console_detail {
namespace {

constexpr int escape_delay_ms = 25;
constexpr int32_t no_char = -1;

SCREEN* screen = nullptr;
bool utf8 = false;
bool colours = false;
iconv_t sjis = reinterpret_cast<iconv_t>(-1);
std::vector<int32_t> sjis_cache; // per double-byte code: 0 not converted yet, no_char, or U+
Snapshot snap;
uint64_t drawn_version = 0;
int drawn_cols = -1;
int drawn_rows = -1;
bool cursor_wanted = false;
int cursor_state = -1; // what curs_set was last told
bool too_small = false;
// Any size (smf98play): the layout of console_layout.h instead of the 80 x 25 minimum.
bool any_size = false;
Screen_shown shown_now;
// Row 1, the system's message row, when the terminal cannot show it: a new message there
// stands above the status line for a few seconds.
constexpr auto message_time = std::chrono::seconds(4);
std::string row1_seen;
std::chrono::steady_clock::time_point message_until{};
bool message_on = false;

bool locale_chosen = false;

bool codeset_is_utf8() {
    const char* set = nl_langinfo(CODESET);
    return set != nullptr && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

int32_t decode_sjis(uint8_t lead, uint8_t trail) {
    if (sjis == reinterpret_cast<iconv_t>(-1)) return no_char;
    // The two bytes form the cache index: 0x84 and 0x9F give 0x849F. Two bytes cannot exceed
    // 0xFFFF, hence 65536 entries.
    const int code = lead << 8 | trail;
    if (sjis_cache.empty()) sjis_cache.assign(65536, 0);
    if (sjis_cache[code] != 0) return sjis_cache[code];
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    unsigned char out[8] = {};
    char* in_p = in;
    char* out_p = reinterpret_cast<char*>(out);
    size_t in_left = sizeof in;
    size_t out_left = sizeof out;
    // Puts the converter back in its initial state, so that a failed conversion does not affect
    // this one.
    iconv(sjis, nullptr, nullptr, nullptr, nullptr);
    int32_t cp = no_char;
    // Accepted only if both input bytes were used and exactly one 4-byte code point came out; a
    // result of two code points does not fit one character.
    if (iconv(sjis, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1) &&
        in_left == 0 && out_left == sizeof out - 4) {
        cp = static_cast<int32_t>(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
        // Control characters are refused, and so is a value that turned negative in the cast. The
        // failure is cached as no_char, which is not 0, so it is not tried again.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) cp = no_char;
    }
    sjis_cache[code] = cp;
    return cp;
}

// A double-byte character that the terminal draws one column wide leaves the second cell;
// a frame line goes on through it, anything else leaves it blank.
constexpr int32_t light_right[] = {0x2500, 0x250C, 0x2514, 0x251C, 0x252C, 0x2534,
                                   0x253C, 0x2520, 0x2530, 0x2538, 0x2542};
// The sets go by the weight of the arm that points right, not of the whole glyph: U+251D has a
// light upright but a heavy right arm, so it is listed here.
constexpr int32_t heavy_right[] = {0x2501, 0x250F, 0x2517, 0x2523, 0x2533, 0x253B,
                                   0x254B, 0x251D, 0x252F, 0x2537, 0x253F};

template <size_t N> bool among(const int32_t (&set)[N], int32_t cp) {
    for (int32_t c : set) {
        if (c == cp) return true;
    }
    return false;
}

int32_t second_cell_of(int32_t cp) {
    // U+250C, a left corner, is continued with U+2500; U+2510, a right corner, is in neither set
    // and gets a blank.
    if (among(light_right, cp)) return 0x2500;
    if (among(heavy_right, cp)) return 0x2501;
    return ' ';
}

// Without a UTF-8 locale the frame still shows, in the terminal's line drawing set:
// the light and the heavy form of each box character, and its ACS letter.
struct AcsGlyph {
    int32_t light, heavy;
    char acs;
};
constexpr AcsGlyph acs_glyphs[] = {
    {0x2500, 0x2501, 'q'}, {0x2502, 0x2503, 'x'}, {0x250C, 0x250F, 'l'}, {0x2510, 0x2513, 'k'},
    {0x2514, 0x2517, 'm'}, {0x2518, 0x251B, 'j'}, {0x251C, 0x2523, 't'}, {0x2524, 0x252B, 'u'},
    {0x252C, 0x2533, 'w'}, {0x2534, 0x253B, 'v'}, {0x253C, 0x254B, 'n'},
};

chtype narrow_glyph(int32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return static_cast<chtype>(cp);
    for (const AcsGlyph& g : acs_glyphs) {
        if (cp == g.light || cp == g.heavy) return NCURSES_ACS(g.acs);
    }
    return '?';
}

void put_glyph(int row, int col, int32_t cp, uint8_t attr) {
    attr_t a = A_NORMAL;
    if (attr & attr_reverse) a |= A_REVERSE;
    if (attr & attr_underline) a |= A_UNDERLINE;
    const short pair = colours ? static_cast<short>(((attr >> 5) & 7) + 1) : short{0};
    if ((attr & attr_shown) == 0) cp = ' '; // a hidden character shows as a blank
    if (utf8) {
        const wchar_t text[2] = {static_cast<wchar_t>(cp), L'\0'};
        cchar_t cc;
        setcchar(&cc, text, a, pair, nullptr);
        mvwadd_wch(stdscr, row, col, &cc);
    } else {
        wattr_set(stdscr, a, pair, nullptr);
        mvwaddch(stdscr, row, col, narrow_glyph(cp));
        wattr_set(stdscr, A_NORMAL, 0, nullptr);
    }
}

// Text as the terminal may show it: printable ASCII, everything else '?'.
int32_t single_byte(uint8_t b) {
    if (b >= 0x20 && b < 0x7F) return b;
    // 0xB1 becomes 0xFF61 + 0x10 = U+FF71.
    if (utf8 && b >= 0xA1 && b <= 0xDF) return 0xFF61 + (b - 0xA1); // half-width kana
    return '?';
}

void set_cursor(int state) {
    // cursor_state saves repeated curs_set calls. At -1 the state is unknown and the next call
    // goes through whatever it asks for.
    if (state != cursor_state) {
        curs_set(state);
        cursor_state = state;
    }
}

// Row y of the model (from 0) on terminal row at, cols of its columns from left (from 1)
// on; the screen's column x is drawn at x - left.
void draw_model_row(int y, int at, int cols, int left = 1) {
    const Cell* row = snap.cells[y];
    const int offset = std::clamp(left, 1, screen_cols) - 1;
    const int width_limit = std::min(cols + offset, screen_cols);
    int x = offset;
    if (x > 0 && x < width_limit && row[x].wide_trail) { // its first half does not show
        // A frame line goes on through it; anything else leaves it blank.
        const Cell& lead = row[x - 1];
        const int32_t cp = lead.code == 0 ? decode_sjis(lead.ch, row[x].ch) : no_char;
        const bool narrow = cp != no_char && utf8 && wcwidth(static_cast<wchar_t>(cp)) == 1;
        put_glyph(at, 0, narrow ? second_cell_of(cp) : ' ', row[x].attr);
        ++x;
    }
    // Every glyph below is put at x - offset.
    auto put = [&](int col, int32_t cp, uint8_t attr) { put_glyph(at, col - offset, cp, attr); };
    while (x < width_limit) {
        const Cell& c = row[x];
        if (c.code != 0) { // host text: the character itself
            const bool wide = c.wide_lead && x + 1 < screen_cols && row[x + 1].wide_trail;
            if (!wide) {
                put(x, c.wide_trail ? ' ' : static_cast<int32_t>(c.code), c.attr);
                ++x;
                continue;
            }
            if (x + 1 >= width_limit || !utf8) { // half of it would show, or none at all
                put(x, utf8 ? ' ' : '?', c.attr);
                if (x + 1 < width_limit) put(x + 1, '?', c.attr);
            } else {
                put(x, static_cast<int32_t>(c.code), c.attr);
            }
            x += 2;
            continue;
        }
        if (c.wide_lead && x + 1 < screen_cols && row[x + 1].wide_trail) {
            const int32_t cp = decode_sjis(c.ch, row[x + 1].ch);
            const int width = cp == no_char ? -1 : (utf8 ? wcwidth(static_cast<wchar_t>(cp)) : 1);
            if (x + 1 >= width_limit) {
                put(x, ' ', c.attr); // half of it would show: none of it does
            } else if (width == 2) {
                put(x, cp, c.attr);
            } else if (width == 1) {
                put(x, cp, c.attr);
                put(x + 1, second_cell_of(cp), row[x + 1].attr);
            } else {
                put(x, '?', c.attr);
                put(x + 1, '?', row[x + 1].attr);
            }
            x += 2;
            continue;
        }
        put(x, single_byte(c.ch), c.attr);
        ++x;
    }
}

bool row_blank(int y) {
    for (const Cell& c : snap.cells[y]) {
        if (c.ch != ' ') return false;
    }
    return true;
}

std::string row_bytes(int y) {
    std::string bytes;
    for (const Cell& c : snap.cells[y])
        bytes += static_cast<char>(c.ch);
    return bytes;
}

// The status text on the rows below the 25, as many as the terminal has: each of its
// lines on a row of its own, a line longer than the terminal is wide going on in the row
// below (after its last space that fits, else wherever a whole UTF-8 character ends).
// What finds no row is not shown.
void draw_status(int cols, int rows) {
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
    const std::vector<std::string_view> lines = status_rows(snap.status, cols);
    for (int y = screen_rows; y < rows; ++y) {
        wmove(stdscr, y, 0);
        wclrtoeol(stdscr);
        const size_t i = static_cast<size_t>(y - screen_rows);
        if (i < lines.size() && !lines[i].empty())
            mvwaddnstr(stdscr, y, 0, lines[i].data(), static_cast<int>(lines[i].size()));
    }
    // The cursor rests on row 26, not at the terminal's bottom: a terminal made shorter
    // then drops rows below it rather than scrolling the screen up.
    wmove(stdscr, screen_rows, 0);
}

void draw_text_rows(const std::vector<std::string_view>& lines, size_t first, int at, int count) {
    for (int i = 0; i < count && first + static_cast<size_t>(i) < lines.size(); ++i) {
        const std::string_view line = lines[first + static_cast<size_t>(i)];
        wmove(stdscr, at + i, 0);
        wclrtoeol(stdscr);
        if (!line.empty())
            mvwaddnstr(stdscr, at + i, 0, line.data(), static_cast<int>(line.size()));
    }
}

// The screen on a terminal of any size: the status line (the status text's last line) on
// the last row, its notes (the lines before) above it, the 25 rows above them as far as
// they fit, cut from the top; a message on a row 1 that does not show stands for a while
// on the row above the status line. Row 1 shows from column 1 where the columns shown
// have moved right (Fit_layout::message_left).
void draw_any_size(int cols, int rows) {
    const std::string_view status = snap.status;
    const size_t last_break = status.rfind('\n');
    const std::string_view main =
        last_break == std::string_view::npos ? status : status.substr(last_break + 1);
    const std::string_view notes =
        last_break == std::string_view::npos ? std::string_view{} : status.substr(0, last_break);
    // The status line is one row, the last: the program lays it out for the width, and
    // what passes the width (a line made for the old width, before a resize reaches the
    // program) is cut off rather than pushing the screen up.
    const std::vector<std::string_view> main_rows = {main.substr(0, text_fit(main, cols))};
    std::vector<std::string_view> note_rows = status_rows(notes, cols);

    // A line being typed must show, else the row the program keeps shown (if any).
    const int cursor_row = cursor_wanted ? snap.cursor_y : snap.keep_row;
    const int first_col = cursor_wanted ? snap.cursor_x : snap.keep_first_col;
    const int last_col = cursor_wanted ? snap.cursor_x : snap.keep_last_col;
    // The status line's row is kept even while it is empty, so that the screen's rows
    // stay where they are when it comes.
    const int status_line_rows = 1;
    Fit_layout l = fit_layout(cols, rows, static_cast<int>(note_rows.size()), status_line_rows,
                              cursor_row, first_col, last_col);

    // A message on row 1 while it is cut off: one more note, for a while.
    const std::string row1 = row_blank(0) ? std::string() : row_bytes(0);
    const auto now = std::chrono::steady_clock::now();
    if (row1 != row1_seen) {
        row1_seen = row1;
        if (!row1.empty() && l.model_top > 1) message_until = now + message_time;
    }
    message_on = now < message_until && l.model_top > 1 && !row1.empty();
    if (message_on) {
        l = fit_layout(cols, rows, static_cast<int>(note_rows.size()) + 1, status_line_rows,
                       cursor_row, first_col, last_col);
    }

    werase(stdscr);
    for (int i = 0; i < l.model_rows; ++i) {
        const int y = l.model_top - 1 + i;
        draw_model_row(y, i, l.model_cols, y == 0 ? l.message_left : l.model_left);
    }
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
    int notes_shown = l.notes_shown;
    int notes_row = l.notes_row;
    if (message_on && notes_shown > 0) {
        // The message takes the last note row; the notes the rows above it.
        --notes_shown;
        draw_model_row(0, notes_row + notes_shown, l.model_cols, l.message_left);
        wattr_set(stdscr, A_NORMAL, 0, nullptr);
    }
    draw_text_rows(note_rows, note_rows.size() - static_cast<size_t>(notes_shown), notes_row,
                   notes_shown);
    draw_text_rows(main_rows, 0, l.status_row, l.status_rows);

    shown_now =
        Screen_shown{l.model_top, l.model_top + l.model_rows - 1, l.model_cols, l.model_left};
    if (cursor_wanted && snap.cursor_y >= l.model_top &&
        snap.cursor_y < l.model_top + l.model_rows && snap.cursor_x >= l.model_left &&
        snap.cursor_x < l.model_left + l.model_cols) {
        wmove(stdscr, snap.cursor_y - l.model_top, snap.cursor_x - l.model_left);
        set_cursor(1);
    } else {
        wmove(stdscr, std::max(0, l.status_row), 0);
        set_cursor(0);
    }
}

void draw_too_small(int cols, int rows) {
    char size[64];
    std::snprintf(size, sizeof size, "this one is %d x %d.", cols, rows);
    const char* lines[] = {"smf98 needs a terminal of at least 80 x 25;", size,
                           "Enlarge the window, or press Ctrl-C to quit."};
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
    werase(stdscr);
    for (int i = 0; i < 3 && i < rows; ++i)
        mvwaddnstr(stdscr, i, 0, lines[i], cols);
}

} // namespace

int term_start(std::string* error) {
    if (screen != nullptr) return 0;
    if (term_check(error) != 0) return -1;
    console_choose_locale();
    utf8 = codeset_is_utf8();
    sjis = iconv_open("UCS-4LE", "CP932");
    if (sjis == reinterpret_cast<iconv_t>(-1)) sjis = iconv_open("UCS-4LE", "SHIFT_JIS");

    terminal_save(STDIN_FILENO);
    screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        terminal_forget();
        const char* term = std::getenv("TERM");
        *error = std::string("cannot use the terminal (TERM=") + (term ? term : "") + ")";
        if (sjis != reinterpret_cast<iconv_t>(-1)) iconv_close(sjis);
        sjis = reinterpret_cast<iconv_t>(-1);
        return -1;
    }
    set_term(screen);
    set_escdelay(escape_delay_ms);
    cbreak(); // Ctrl-C and Ctrl-\ stay signals
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    colours = false;
    if (has_colors() && start_color() == OK) {
        const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
        // Attribute bits 5-7 as an index: blue 1, red 2, green 4.
        const short foreground[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_RED,    COLOR_MAGENTA,
                                     COLOR_GREEN, COLOR_CYAN, COLOR_YELLOW, COLOR_WHITE};
        for (short i = 0; i < 8; ++i)
            init_pair(static_cast<short>(i + 1), foreground[i], background);
        colours = true;
    }

    // What a crash handler writes to put the terminal back, from the terminal's own entries.
    std::string reset;
    for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
        const char* s = tigetstr(name);
        if (s != nullptr && s != reinterpret_cast<char*>(-1)) reset += s;
    }
    if (reset.empty()) reset = "\033[0m\033[?25h\033[?1l\033>\033[?1049l";
    terminal_set_reset_sequence(STDOUT_FILENO, reset.c_str());

    keyboard_reset();
    cursor_state = -1;
    cursor_wanted = false;
    drawn_cols = drawn_rows = -1;
    row1_seen.clear();
    message_on = false;
    message_until = {};
    shown_now = Screen_shown{};
    set_cursor(0);
    return 0;
}

void term_stop() {
    if (screen == nullptr) return;
    // The cursor is shown again while curses still runs. endwin must come before delscreen, and
    // clearing screen makes a second call do nothing.
    set_cursor(1);
    endwin();
    delscreen(screen);
    screen = nullptr;
    terminal_restore_settings();
    terminal_forget();
    if (sjis != reinterpret_cast<iconv_t>(-1)) iconv_close(sjis);
    sjis = reinterpret_cast<iconv_t>(-1);
    // The cached results belong to the converter just closed; the next start may open another one.
    sjis_cache.clear();
    keyboard_reset();
}

void term_suspend() {
    if (screen == nullptr) return;
    set_cursor(1);
    // The screen object is kept, so term_active stays true and term_resume can go on with it.
    endwin();
    terminal_restore_settings();
}

void term_resume() {
    if (screen == nullptr) return;
    reset_prog_mode();
    // Other programs may have written to the terminal meanwhile, so curses must not rely on its
    // record of what is shown.
    clearok(stdscr, TRUE);
    cursor_state = -1;
    term_draw(true);
}

bool term_active() {
    return screen != nullptr;
}

bool term_too_small() {
    return too_small;
}

void term_set_any_size(bool on) {
    any_size = on;
}

Screen_shown term_shown() {
    return screen == nullptr ? Screen_shown{} : shown_now;
}

int term_cols() {
    return screen == nullptr ? screen_cols : COLS;
}

void term_draw(bool force) {
    if (screen == nullptr) return;
    const int cols = COLS;
    const int rows = LINES;
    const bool resized = cols != drawn_cols || rows != drawn_rows;
    const bool message_over = message_on && std::chrono::steady_clock::now() >= message_until;
    if (!force && !resized && !message_over && model_version() == drawn_version) return;
    model_snapshot(&snap);
    if (resized) {
        werase(stdscr);
        clearok(stdscr, TRUE); // repaint every cell: the terminal may hold leftovers
    }
    too_small = !any_size && (cols < screen_cols || rows < screen_rows);
    if (any_size) {
        draw_any_size(cols, rows);
    } else if (too_small) {
        draw_too_small(cols, rows);
        set_cursor(0);
    } else {
        for (int y = 0; y < screen_rows; ++y)
            draw_model_row(y, y, screen_cols);
        if (rows > screen_rows) draw_status(cols, rows);
        if (cursor_wanted) {
            wmove(stdscr, snap.cursor_y - 1, snap.cursor_x - 1);
            set_cursor(1);
        } else {
            set_cursor(0);
        }
    }
    wnoutrefresh(stdscr);
    doupdate();
    drawn_version = snap.version;
    drawn_cols = cols;
    drawn_rows = rows;
}

void term_show_cursor(bool on) {
    cursor_wanted = on;
    // Forced, because cursor_wanted is not part of the model and does not raise its version.
    term_draw(true);
}

} // namespace platform::console_detail

namespace platform {

void console_choose_locale() {
    if (console_detail::locale_chosen) return;
    console_detail::locale_chosen = true;
    // The locale is the whole process's: the programs choose it at the start of main, before
    // any other thread runs; a program that does not (a test's probe) has one thread here.
    std::setlocale(LC_CTYPE, ""); // NOLINT(concurrency-mt-unsafe)
    if (!console_detail::codeset_is_utf8()) {
        std::setlocale(LC_CTYPE, "C.UTF-8"); // NOLINT(concurrency-mt-unsafe)
    }
}

} // namespace platform
