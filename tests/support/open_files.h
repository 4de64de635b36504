// What a running process has open for writing in a folder, as /proc shows it: the files it
// writes there before they have a name (unnamed files), or under a temporary one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

// The size of the largest file that process pid writes inside folder dir before it has
// its name: an unnamed file, or a temporary .smf98-<pid>-<n>.tmp; -1 when it has none
// open there (or /proc cannot tell).
int64_t open_file_size(pid_t pid, const std::string& dir);
// Where an unnamed file in folder dir can be read ("/proc/PID/fd/N"): the calling
// process's own, else any process's; the largest when there are several; "" when there
// is none.
std::string open_unnamed_file(const std::string& dir);

} // namespace testsupport
