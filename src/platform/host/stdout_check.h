// The end of a program's answer on standard output (--help, --version): a write that
// failed (a full disk, a closed pipe) is said and ends the program with a failure.
#pragma once

namespace platform {

// Flushes standard output. 0 when everything written reached it; else 1, after
// "PROGRAM: write error: REASON" on standard error.
int finish_stdout(const char* program);

} // namespace platform
