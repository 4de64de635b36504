// The log:FILE sink: one line per byte, the microseconds of the clock and the byte in hex.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/machine/cpu.h"
#include "platform/midi/midi_sink_internal.h"

namespace platform {
namespace {

std::FILE* log_file = nullptr;
std::string log_path;
int log_errno = 0; // the first write that failed; nothing more is written after it
std::mutex log_lock;

// Called with log_lock held.
void note_failure() {
    if (log_errno == 0) log_errno = errno != 0 ? errno : EIO;
}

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
    std::lock_guard<std::mutex> hold(log_lock);
    log_file = f;
    log_path = path;
    log_errno = 0;
    return 0;
}

bool log_can_take() {
    return true;
}

void log_write(uint8_t byte, uint64_t time_us) {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file == nullptr || log_errno != 0) return;
    errno = 0;
    // Flushed at once on the real clock: the log can be read while the program runs. On
    // the virtual clock (a render) it is written in blocks, flushed by log_flush.
    if (std::fprintf(log_file, "%llu %02x\n", static_cast<unsigned long long>(time_us), byte) < 0 ||
        (!clock_is_virtual() && std::fflush(log_file) != 0))
        note_failure();
}

void log_flush() {
    std::lock_guard<std::mutex> hold(log_lock);
    errno = 0;
    if (log_file && log_errno == 0 && std::fflush(log_file) != 0) note_failure();
}

int log_close(uint64_t, std::string* error) {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file == nullptr) return 0;
    errno = 0;
    if (std::fclose(log_file) != 0) note_failure();
    log_file = nullptr;
    if (log_errno == 0) return 0;
    *error = midi_sink_message("log:" + log_path,
                               "cannot write " + log_path + ": " + std::strerror(log_errno));
    return -1;
}

} // namespace

const MidiSinkOps midi_sink_log{"log",     false,     log_open, log_can_take,
                                log_write, log_flush, log_close};

} // namespace platform
