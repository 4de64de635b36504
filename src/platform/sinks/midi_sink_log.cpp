// The log:FILE sink: one line per byte, "deadline_us byte late_us": the time the byte was
// due (its stamp, in microseconds of the clock), the byte in hex, and how late it was handed
// to the sink (the hand-over minus the deadline; negative when ahead, 0 on the virtual
// clock), so that a real-time log and a render's agree in their first two columns. On the
// real clock the file is written by the sink's own thread, never under the interrupt, in
// the order of the stamps, a short while after them (log_delay_us, so that what came ahead
// and what came late find their places), and flushed after every run of lines so that a
// write that fails is seen as it happens.
// On the virtual clock (a render: no interrupt, no thread to wait for) it is written by
// the sender, in blocks, flushed by log_flush. The file is written as every output file is
// (platform/files): it has no name until it closes whole (an old log stays as it was until
// then), and a log that failed is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/files/output_file.h"
#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "platform/sinks/midi_sink_worker.h"
#include "platform/text/error_text.h"

namespace platform {
namespace {

struct Log {
    OutputFile* output = nullptr; // put in path's place when the log closes
    std::FILE* file = nullptr;    // over output
    std::string value;            // the sink's value, for messages
    std::string path;
    int error = 0; // the first write that failed; nothing more is written after it
    std::mutex lock;
    MidiSinkWorker worker;
};
Log log_sink;

// Called with log_sink.lock held. The first failure is said at once, as it happens.
void note_failure() {
    if (log_sink.error != 0) return;
    log_sink.error = errno != 0 ? errno : EIO;
    midi_sink_report_failure("log: " + std::string(platform::error_text(log_sink.error)));
}

// How long after its stamp a byte is written on the real clock: well over the dispatcher's
// lead, so that the bytes of an interrupt taken ahead and those the foreground writes
// meanwhile are in the order of their times.
constexpr uint64_t log_delay_us = 50'000;

// On the sink's thread, or the sender's on the virtual clock.
void log_byte(uint8_t byte, uint64_t stamp_us, uint64_t handed_us) {
    std::lock_guard<std::mutex> hold(log_sink.lock);
    if (log_sink.file == nullptr || log_sink.error != 0) return;
    errno = 0;
    const long long late_us = static_cast<long long>(handed_us) - static_cast<long long>(stamp_us);
    if (std::fprintf(log_sink.file, "%llu %02x %lld\n", static_cast<unsigned long long>(stamp_us),
                     byte, late_us) < 0)
        note_failure();
}

// Everything written so far goes to the file.
void flush_file() {
    std::lock_guard<std::mutex> hold(log_sink.lock);
    errno = 0;
    if (log_sink.file && log_sink.error == 0 && std::fflush(log_sink.file) != 0) note_failure();
}

// The sink writing into f (over output, or over a descriptor the caller keeps when output
// is null); value and path for messages.
void log_start(OutputFile* output, std::FILE* f, const std::string& value,
               const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(log_sink.lock);
        log_sink.output = output;
        log_sink.file = f;
        log_sink.value = value;
        log_sink.path = path;
        log_sink.error = 0;
    }
    // On the virtual clock the sender writes, in blocks flushed by log_flush.
    if (clock_is_virtual())
        log_sink.worker.start_inline(nullptr, log_byte);
    else
        log_sink.worker.start(nullptr, log_byte, nullptr, flush_file,
                              MidiSinkWorker::Placing{log_delay_us, true});
}

int log_open(const std::string& value, const std::string& path, bool, std::string* error) {
    if (path.empty()) {
        *error = midi_sink_message(value, "needs a file name: log:FILE");
        return -1;
    }
    std::string reason;
    OutputFile* output = output_open(path, &reason);
    std::FILE* f = output == nullptr ? nullptr : output_stdio(output);
    if (f == nullptr) {
        if (output != nullptr) reason = error_text(errno);
        output_abort(output);
        *error = midi_sink_file_message(value, output_shown_name(path), reason);
        return -1;
    }
    log_start(output, f, value, output_shown_name(path));
    return 0;
}

MidiSinkWorker& log_worker() {
    return log_sink.worker;
}

void log_flush() {
    log_sink.worker.flush();
    flush_file();
}

int log_close(uint64_t, std::string* error) {
    log_sink.worker.stop(); // every queued byte is written first
    std::lock_guard<std::mutex> hold(log_sink.lock);
    if (log_sink.file == nullptr) return 0;
    errno = 0;
    if (std::fclose(log_sink.file) != 0) note_failure();
    log_sink.file = nullptr;
    OutputFile* output = log_sink.output;
    log_sink.output = nullptr;
    std::string reason;
    if (midi_sink_output_dropped()) {
        output_abort(output);
        return 0;
    }
    if (log_sink.error == 0) {
        if (output == nullptr || output_commit(output, &reason) == 0) return 0;
    } else {
        output_abort(output);
        reason = error_text(log_sink.error);
    }
    *error = midi_sink_file_message(log_sink.value, log_sink.path, reason);
    return -1;
}

} // namespace

const MidiSinkOps midi_sink_log{"log",
                                false,
                                log_open,
                                midi_sink_worker_has_room<log_worker>,
                                midi_sink_worker_push<log_worker>,
                                midi_sink_worker_withdraw<log_worker>,
                                log_flush,
                                log_close};

int midi_sink_open_log_on(int fd, const std::string& value, std::string* error) {
    midi_sink_close();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* f = own < 0 ? nullptr : ::fdopen(own, "w");
    if (f == nullptr) {
        if (own >= 0) ::close(own);
        *error = midi_sink_message(value, error_text(errno));
        return -1;
    }
    log_start(nullptr, f, value, value.substr(value.find(':') + 1));
    midi_sink_use(midi_sink_log, value);
    return 0;
}

} // namespace platform
