// The console's screen model as text, for tests.
#pragma once

#include <string>

namespace testsupport {

// Row y (1-based) as shown, trailing blanks removed.
std::string row_text(int y);

} // namespace testsupport
