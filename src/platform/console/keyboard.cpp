// The keyboard: keys read through ncursesw and mapped to the PC-9801's key codes, and the
// keys put back in front of those still to come.
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <chrono>
#include <csignal>
#include <deque>

#include "platform/console/console_internal.h"
#include "platform/process.h"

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
        default:
            return -1; // a key the PC-9801 programs do not know
        }
    }
    if (wc == L'\n' || wc == L'\r') return key_return;
    if (wc == 0x7F) return key_backspace; // what most terminals send for backspace
    if (wc < 0x80) return static_cast<int>(wc);
    return -1; // non-ASCII input has no key code here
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
    // Keys typed while the screen cannot be shown do nothing: the user cannot see them.
    if (term_too_small()) return -1;
    return map_key(result, wc);
}

void term_unread_key(int code) {
    pending.push_front(code);
}

} // namespace platform::console_detail
