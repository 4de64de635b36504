/*
 * Turns a console row into text for comparison.
 */
#include "support/screen.h"

#include "platform/console/conio.h"

namespace testsupport {

std::string row_text(int y) {
    std::string row = platform::screen_row(y);
    // A blank row gives npos, and npos + 1 is 0: all is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

} // namespace testsupport
