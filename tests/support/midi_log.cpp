/*
 * Turns the log sink's text into LogByte records and lets tests poll it while a program still
 * writes. Both wait functions call read_midi_log, which reads the whole log afresh on each poll
 * and hands its text to parse_midi_log, so no position is kept between calls.
 */
#include "support/midi_log.h"

#include "support/open_files.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::vector<LogByte> parse_midi_log(const std::string& text) {
    std::vector<LogByte> bytes;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && !in.eof()) { // a last line without its end is not whole
        std::istringstream fields(line);
        LogByte b{};
        std::string rest;
        // For example, "1500 90 -3" gives time 1500, byte 0x90 and lateness -3; a missing or
        // fourth field ends the parse, keeping the bytes before it.
        if (!(fields >> std::dec >> b.time_us >> std::hex >> b.byte >> std::dec >> b.late_us) ||
            (fields >> rest))
            break;
        bytes.push_back(b);
    }
    return bytes;
}

std::vector<LogByte> read_midi_log(const std::string& path) {
    // A log being written has no name until it closes: it is read through the writer's
    // descriptor then.
    std::ifstream in(path);
    if (!in.is_open()) {
        // "/tmp/a/x.log" searches "/tmp/a/", a bare "x.log" the current directory.
        const size_t slash = path.rfind('/');
        const std::string unnamed =
            open_unnamed_file(slash == std::string::npos ? "." : path.substr(0, slash + 1));
        if (unnamed.empty()) return {};
        in.open(unnamed);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_midi_log(text.str());
}

// The deadline is tested before each read, so a zero timeout returns false even when the log is
// already long enough.
bool wait_midi_log(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (read_midi_log(path).size() >= n) return true;
    }
    return false;
}

// Each change in size restarts the quiet period, so a log that keeps growing holds the caller
// without limit; one that never appears gives 0.
size_t wait_midi_log_still(const std::string& path, std::chrono::milliseconds still) {
    using namespace std::chrono_literals;
    size_t n = read_midi_log(path).size();
    for (auto since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - since < still;) {
        std::this_thread::sleep_for(50ms);
        if (size_t now = read_midi_log(path).size(); now != n) {
            n = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return n;
}

} // namespace testsupport
