// What the terminal's description says, read apart from the presenter: term.h defines
// macros (lines, columns, key_left, ...) that must not reach the presenter's code, nor
// the console's own names: they are included after them.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/console/console_internal.h"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace platform::console_detail {

int term_check(std::string* error) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        *error = "needs a terminal: standard input and output must be a terminal";
        return -1;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        *error = "needs a terminal that can move its cursor, and TERM is not set";
        return -1;
    }
    // The terminal's description alone: setupterm reads it and changes nothing on the
    // terminal. The one it made is dropped again.
    TERMINAL* const before = cur_term;
    int status = 0;
    if (setupterm(term, STDOUT_FILENO, &status) != OK) {
        *error = std::string("needs a terminal that can move its cursor; TERM=") + term +
                 " is not known here";
        set_curterm(before);
        return -1;
    }
    const char* cup = tigetstr("cup");
    const bool can_move = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    TERMINAL* const mine = set_curterm(before);
    if (mine != nullptr && mine != before) del_curterm(mine);
    if (!can_move) {
        *error = std::string("needs a terminal that can move its cursor; TERM=") + term + " cannot";
        return -1;
    }
    return 0;
}

} // namespace platform::console_detail
