// The log:FILE sink: one line per byte, the microseconds of the clock and the byte in hex.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/midi/midi_sink_internal.h"

namespace platform {
namespace {

std::FILE* log_file = nullptr;
std::mutex log_lock;

int log_open(const std::string& value, const std::string& path, bool, std::string* error) {
    if (path.empty()) {
        *error = midi_sink_message(value, "needs a file name: log:FILE");
        return -1;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = midi_sink_message(value, "cannot create " + path + ": " + std::strerror(errno));
        return -1;
    }
    log_file = f;
    return 0;
}

bool log_can_take() {
    return true;
}

void log_write(uint8_t byte, uint64_t time_us) {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file == nullptr) return;
    std::fprintf(log_file, "%llu %02x\n", static_cast<unsigned long long>(time_us), byte);
    std::fflush(log_file); // the log can be read while the program runs
}

void log_flush() {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file) std::fflush(log_file);
}

int log_close(uint64_t, std::string*) {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file) std::fclose(log_file);
    log_file = nullptr;
    return 0;
}

} // namespace

const MidiSinkOps midi_sink_log{"log",     false,     log_open, log_can_take,
                                log_write, log_flush, log_close};

} // namespace platform
