// The keyboard: keys read through ncursesw and mapped to the PC-9801's key codes, and the
// keys put back in front of those still to come.
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <chrono>
#include <csignal>
#include <deque>

#include "platform/console/console_internal.h"
#include "platform/host/process.h"

namespace platform::console_detail {
namespace {

std::deque<int> pending;
int quick_errors = 0; // reads that failed at once, in a row: the terminal is gone

int map_key(int result, wint_t wc) {
    if (result == KEY_CODE_YES) {
        switch (wc) {
        case KEY_UP:
            return key_up;
        case KEY_DOWN:
            return key_down;
        case KEY_LEFT:
            return key_left;
        case KEY_RIGHT:
            return key_right;
        case KEY_ENTER:
            return key_return;
        case KEY_BACKSPACE:
            return key_backspace;
        case KEY_DC:
            return key_delete;
        case KEY_HOME:
            return key_home;
        case KEY_END:
            return key_end;
        case KEY_PPAGE:
            return key_page_up;
        case KEY_NPAGE:
            return key_page_down;
        default:
            return -1; // a key the PC-9801 programs do not know
        }
    }
    if (wc == L'\n' || wc == L'\r') return key_return;
    if (wc == 0x7F) return key_backspace; // what most terminals send for backspace
    if (wc < 0x80) return static_cast<int>(wc);
    return -1; // non-ASCII input has no key code here
}

// curses has given an ESC. Alone it is the ESC key. With more bytes already behind it
// (curses waited its escape delay for them) it is Alt with a key, or an escape sequence
// curses does not know: no key at all, and the rest of it is read and dropped, so that
// no part of it reaches the program as keys.
int escape_or_sequence() {
    wtimeout(stdscr, 0);
    wint_t wc = 0;
    if (wget_wch(stdscr, &wc) == ERR) return key_esc;
    if (wc == L'[' || wc == L'O') {
        const bool csi = wc == L'[';
        // A control sequence ends with a byte from 0x40 to 0x7E; SS3 (ESC O) takes one
        // byte. Bounded, for a terminal that sends nonsense.
        for (int n = 0; n < 32; ++n) {
            if (wget_wch(stdscr, &wc) != OK) break;
            if (!csi || (wc >= 0x40 && wc <= 0x7E)) break;
        }
    }
    return -1;
}

} // namespace

void keyboard_reset() {
    pending.clear();
    quick_errors = 0;
}

int term_read_key(int timeout_ms) {
    if (!term_active()) return -1;
    if (!pending.empty()) {
        const int key = pending.front();
        pending.pop_front();
        return key;
    }
    wtimeout(stdscr, timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    wint_t wc = 0;
    const int result = wget_wch(stdscr, &wc);
    if (result == ERR) {
        // A read that fails before its time, again and again: the terminal has gone away.
        if (timeout_ms > 0 &&
            std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
            if (++quick_errors > 100) request_shutdown(SIGHUP);
        } else {
            quick_errors = 0;
        }
        return -1;
    }
    quick_errors = 0;
    if (result == KEY_CODE_YES && wc == KEY_RESIZE) {
        term_draw(true);
        return -1;
    }
    const int key = result == OK && wc == 0x1B ? escape_or_sequence() : map_key(result, wc);
    // Keys typed while the screen cannot be shown do nothing: the user cannot see them.
    if (term_too_small()) return -1;
    return key;
}

void term_unread_key(int code) {
    pending.push_front(code);
}

void term_discard_keys() {
    if (!term_active()) return;
    pending.clear();
    flushinp();
}

} // namespace platform::console_detail
