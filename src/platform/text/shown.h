// Text as a terminal may show it, for every byte of a name, an argument, an environment
// value or a reason that a program writes to standard error, the screen or the status line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Control bytes, backslashes and bytes that are not valid UTF-8 are escaped (\e, \n, \t,
// \\, \x07, ...), so that a hostile name cannot drive the terminal. C1 control characters
// (U+0080 to U+009F) are escaped byte by byte too. Printable ASCII and valid UTF-8 of
// printable characters stay as they are.
std::string shown(std::string_view text);

} // namespace platform
