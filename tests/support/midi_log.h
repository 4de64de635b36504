// The log sink's file as end-to-end tests read it while a program writes it: one line a
// byte, microseconds since start and the byte in hex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LogByte {
    uint64_t time_us;
    unsigned byte;
};

// The bytes logged so far (none when the file does not exist yet).
std::vector<LogByte> read_midi_log(const std::string& path);
// Waits until the log holds at least n bytes; false when the timeout came first.
bool wait_midi_log(const std::string& path, size_t n, std::chrono::milliseconds timeout);
// Waits until the log has not grown for the given time; its size then.
size_t wait_midi_log_still(const std::string& path, std::chrono::milliseconds still);

} // namespace testsupport
