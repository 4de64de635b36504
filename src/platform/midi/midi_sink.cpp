// The sinks' table, the choice of one by SMF98_MIDI_OUT, the open sink and the wire that
// leads to it; the none and absent sinks.
#include "platform/midi/midi_sink.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/machine/cpu.h"
#include "platform/midi/midi_sink_internal.h"
#include "platform/midi/midi_wire.h"

namespace platform {
namespace {

// ---- none and absent: nothing is connected; absent has no board either ----

int open_nothing(const std::string& value, const std::string&, bool has_arg, std::string* error) {
    if (has_arg) {
        *error = midi_sink_message(value, "takes no argument");
        return -1;
    }
    return 0;
}
bool always_room() {
    return true;
}
void drop(uint8_t, uint64_t) {}
void nothing_to_flush() {}
int close_nothing(uint64_t, std::string*) {
    return 0;
}

const MidiSinkOps none_sink{"none",           false,        open_nothing, always_room, drop,
                            nothing_to_flush, close_nothing};
const MidiSinkOps absent_sink{"absent",         false,        open_nothing, always_room, drop,
                              nothing_to_flush, close_nothing};

// ---- the table and the open sink ----

const MidiSinkOps* const sinks[] = {&midi_sink_synth, &midi_sink_wav, &midi_sink_alsa,
                                    &midi_sink_log,   &none_sink,     &absent_sink};

std::atomic<const MidiSinkOps*> current{nullptr};
std::atomic<MidiWireTap> wire_tap{nullptr};
std::atomic<MidiWireClosing> wire_closing{nullptr};

// Waits for room in the sink's queue, then writes. The sink's own thread drains the queue
// and takes none of the locks its writers hold (the CPU's, held output's), so room comes
// while that thread runs. A queue that stays full for a whole second belongs to a sink
// whose thread has stopped: the byte is dropped rather than waiting for ever, and false
// tells the caller to drop the bytes after it too.
bool write_waiting(const MidiSinkOps& ops, uint8_t byte, uint64_t time_us) {
    constexpr auto give_up_after = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    while (!ops.can_take()) {
        if (std::chrono::steady_clock::now() - start > give_up_after) return false;
        std::this_thread::yield();
    }
    ops.write(byte, time_us);
    return true;
}

void send_all_notes_off(const MidiSinkOps& ops, uint64_t time_us) {
    static constexpr uint8_t controllers[] = {64, 123, 120}; // sustain, notes off, sound off
    for (uint8_t ch = 0; ch < 16; ++ch) {
        for (uint8_t c : controllers) {
            for (uint8_t b : {uint8_t(0xB0 | ch), c, uint8_t{0}}) {
                if (!write_waiting(ops, b, time_us)) return;
            }
        }
    }
}

} // namespace

namespace {

// What the status line calls the open sink, and why the default fell back to none.
std::string destination;
std::string fallback_reason;

// A soundfont as a user knows it: its file name without folder and extension.
std::string soundfont_title(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

} // namespace

std::string midi_sink_message(const std::string& value, const std::string& text) {
    return "SMF98_MIDI_OUT=" + value + ": " + text;
}

int midi_sink_open(const std::string& value, std::string* error) {
    midi_sink_close();
    std::string dummy;
    if (error == nullptr) error = &dummy;
    fallback_reason.clear();
    if (value.empty()) {
        if (midi_sink_synth_open_default(&fallback_reason) == 0) {
            current = &midi_sink_synth;
            destination = "synth " + soundfont_title(midi_sink_find_soundfont());
        } else {
            current = &none_sink;
            destination = "none";
        }
        return 0;
    }
    size_t colon = value.find(':');
    std::string name = value.substr(0, colon);
    bool has_arg = colon != std::string::npos;
    std::string arg = has_arg ? value.substr(colon + 1) : std::string();
    for (const MidiSinkOps* ops : sinks) {
        if (name != ops->name) continue;
        if (ops->open(value, arg, has_arg, error) != 0) return -1;
        current = ops;
        destination = ops == &midi_sink_synth
                          ? "synth " + soundfont_title(has_arg ? arg : midi_sink_find_soundfont())
                          : value;
        return 0;
    }
    *error = midi_sink_message(
        value, "unknown MIDI output (expected synth, synth:SOUNDFONT, wav:FILE, alsa, "
               "alsa:CLIENT:PORT, log:FILE, none or absent)");
    return -1;
}

int midi_sink_open_from_env(std::string* error) {
    const char* value = std::getenv("SMF98_MIDI_OUT");
    return midi_sink_open(value ? value : "", error);
}

int midi_sink_close(std::string* error) {
    if (MidiWireClosing closing = wire_closing.load()) closing();
    const MidiSinkOps* ops = current.exchange(nullptr);
    if (ops == nullptr) return 0;
    std::string dummy;
    if (error == nullptr) error = &dummy;
    uint64_t now = clock_now_us();
    if (ops->sounding) send_all_notes_off(*ops, now);
    return ops->close(now, error);
}

std::string midi_sink_destination() {
    return current.load() != nullptr ? destination : "";
}

std::string midi_sink_fallback_reason() {
    return current.load() != nullptr ? fallback_reason : "";
}

bool midi_sink_is_open() {
    return current.load() != nullptr;
}

std::string midi_sink_name() {
    const MidiSinkOps* ops = current.load();
    return ops ? ops->name : "";
}

bool midi_sink_board_present() {
    return current.load() != &absent_sink;
}

bool midi_sink_can_take() {
    const MidiSinkOps* ops = current.load();
    return ops == nullptr || ops->can_take();
}

void midi_sink_write(uint8_t byte, uint64_t time_us) {
    if (MidiWireTap tap = wire_tap.load(); tap != nullptr && tap(byte)) return;
    if (const MidiSinkOps* ops = current.load()) ops->write(byte, time_us);
}

void midi_sink_flush() {
    if (const MidiSinkOps* ops = current.load()) ops->flush();
}

void midi_wire_set_tap(MidiWireTap tap, MidiWireClosing closing) {
    wire_tap = tap;
    wire_closing = closing;
}

void midi_wire_send(const uint8_t* bytes, size_t n) {
    const MidiSinkOps* ops = current.load();
    if (ops == nullptr) return;
    const uint64_t now = clock_now_us();
    for (size_t i = 0; i < n && write_waiting(*ops, bytes[i], now); ++i) {
    }
}

void midi_sink_use(const MidiSinkOps& ops) {
    midi_sink_close();
    current = &ops;
}

} // namespace platform
