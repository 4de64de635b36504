#include "platform/host/stdout_check.h"
#include "platform/text/error_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

int finish_stdout(const char* program) {
    // A failure of an earlier write leaves the error flag; its errno may be gone.
    const bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int error = errno;
    if (!failed_before && !flush_failed) return 0;
    if (error != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, platform::error_text(error).c_str());
    } else {
        std::fprintf(stderr, "%s: write error\n", program);
    }
    std::clearerr(stdout);
    return 1;
}

} // namespace platform
