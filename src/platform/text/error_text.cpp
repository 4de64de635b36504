// strerror's words from strerror_r, whose buffer is the caller's: the sinks' threads and the
// foreground may report a failure at the same time.
#include "platform/text/error_text.h"

#include <cstring>

namespace platform {

std::string error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, in buffer or in a static string of its own.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

} // namespace platform
