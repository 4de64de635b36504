// The recorder, a sink for tests: every byte with its stamp, in memory, in the order they
// came. It holds them all as a sink holds bytes not yet due: a withdrawal drops those
// stamped after its time.
#include <mutex>

#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_test_hooks.h"

namespace platform {
namespace {

std::mutex record_lock;
std::vector<MidiSinkByte> recorded;

bool record_can_take() {
    return true;
}

void record_write(uint8_t byte, uint64_t time_us) {
    std::lock_guard<std::mutex> hold(record_lock);
    recorded.push_back({byte, time_us});
}

void record_withdraw(uint64_t after_us) {
    std::lock_guard<std::mutex> hold(record_lock);
    std::erase_if(recorded, [after_us](const MidiSinkByte& r) { return r.time_us > after_us; });
}

void record_flush() {}

int record_close(uint64_t, std::string*) {
    return 0;
}

const MidiSinkOps recorder_sink{"record",     false,           nullptr,      record_can_take,
                                record_write, record_withdraw, record_flush, record_close};
const MidiSinkOps sounding_recorder_sink{"record",        true,         nullptr,
                                         record_can_take, record_write, record_withdraw,
                                         record_flush,    record_close};

} // namespace

void midi_sink_open_recorder(bool as_synthesizer) {
    midi_sink_close();
    midi_sink_clear_recorded();
    midi_sink_use(as_synthesizer ? sounding_recorder_sink : recorder_sink);
}

std::vector<MidiSinkByte> midi_sink_recorded() {
    std::lock_guard<std::mutex> hold(record_lock);
    return recorded;
}

size_t midi_sink_recorded_count() {
    std::lock_guard<std::mutex> hold(record_lock);
    return recorded.size();
}

std::vector<uint8_t> midi_sink_recorded_bytes() {
    std::lock_guard<std::mutex> hold(record_lock);
    std::vector<uint8_t> bytes;
    bytes.reserve(recorded.size());
    for (const MidiSinkByte& r : recorded)
        bytes.push_back(r.byte);
    return bytes;
}

void midi_sink_clear_recorded() {
    std::lock_guard<std::mutex> hold(record_lock);
    recorded.clear();
}

} // namespace platform
