#include "platform/host/stdout_check.h"

#include <cerrno>
#include <cstdio>

#include "platform/text/error_text.h"

namespace platform {

namespace {

// Whether a write to standard output failed, and the errno of the first that gave one.
bool Failed = false;
int First_failure = 0;

void note_failure(int error) {
    if (First_failure == 0) First_failure = error;
    Failed = true;
}

} // namespace

int put_stdout(const char* text) {
    // The stream's error flag outlives a failure, but its errno is gone once another call
    // sets it: it is kept here.
    errno = 0;
    if (std::fputs(text, stdout) >= 0) return 0;
    note_failure(errno);
    return -1;
}

int finish_stdout(const char* program) {
    // A write that failed outside put_stdout leaves only the stream's error flag.
    if (std::ferror(stdout) != 0) note_failure(0);
    errno = 0;
    if (std::fflush(stdout) != 0) note_failure(errno);
    const bool failed = Failed;
    const int error = First_failure;
    Failed = false;
    First_failure = 0;
    if (!failed) return 0;
    if (error != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, platform::error_text(error).c_str());
    } else {
        std::fprintf(stderr, "%s: write error\n", program);
    }
    std::clearerr(stdout);
    return 1;
}

} // namespace platform
