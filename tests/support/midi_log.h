// The log sink's file as tests read it, also while a program writes it: one line a byte,
// "deadline_us byte late_us" (the time it was due in microseconds since start, the byte in
// hex, how late it was handed over: negative when ahead, 0 on the virtual clock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LogByte {
    uint64_t time_us; // the deadline
    unsigned byte;
    int64_t late_us = 0;
};

// The bytes logged so far (none when the file does not exist yet; a log still being
// written, which has no name yet, is read through its writer's descriptor). Reading stops at the
// first line that is not whole (one still being written).
std::vector<LogByte> read_midi_log(const std::string& path);
// The same from a text already read.
std::vector<LogByte> parse_midi_log(const std::string& text);
// Waits until the log holds at least n bytes; false when the timeout came first.
bool wait_midi_log(const std::string& path, size_t n, std::chrono::milliseconds timeout);
// Waits until the log has not grown for the given time; its size then.
size_t wait_midi_log_still(const std::string& path, std::chrono::milliseconds still);

} // namespace testsupport
