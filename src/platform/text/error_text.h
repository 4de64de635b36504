// The words of a system error number, as strerror gives them, safe on any thread.
#pragma once

#include <string>

namespace platform {

std::string error_text(int errnum);

} // namespace platform
