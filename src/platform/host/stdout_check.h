// A program's answer on standard output (--help, --version, -l): written through one
// function that keeps the reason of a write that failed, and ended by one that says it (a
// full disk, a closed pipe) and ends the program with a failure.
#pragma once

namespace platform {

// Writes text to standard output. 0, or -1 when a write failed: its errno is kept for
// finish_stdout (the first one, however much is written after it).
int put_stdout(const char* text);
// Flushes standard output. 0 when everything written reached it; else 1, after
// "PROGRAM: write error: REASON" on standard error, the reason being that of the first
// write that failed (in put_stdout or in the flush).
int finish_stdout(const char* program);

} // namespace platform
