// The sinks' table, the choice of one by SMF98_MIDI_OUT, the open sink and the wire that
// leads to it; the none and absent sinks.
#include "platform/sinks/midi_sink.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink_internal.h"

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
void nothing_held(uint64_t) {}
void nothing_to_flush() {}
int close_nothing(uint64_t, std::string*) {
    return 0;
}

const MidiSinkOps none_sink{"none", false,        open_nothing,     always_room,
                            drop,   nothing_held, nothing_to_flush, close_nothing};
const MidiSinkOps absent_sink{"absent", false,        open_nothing,     always_room,
                              drop,     nothing_held, nothing_to_flush, close_nothing};

// ---- the table and the open sink ----

const MidiSinkOps* const sinks[] = {&midi_sink_synth, &midi_sink_wav, &midi_sink_alsa,
                                    &midi_sink_log,   &none_sink,     &absent_sink};

// The open sink and what is known of it.
struct Sink {
    std::atomic<const MidiSinkOps*> current{nullptr};
    std::atomic<void (*)()> closing_hook{nullptr};
    std::atomic<uint64_t> dropped{0}; // bytes a full queue had no room for, since the open
    // What the status line calls the open sink, and why the default fell back to none.
    std::string destination;
    std::string fallback_reason;
    std::string opened_value;                 // as SMF98_MIDI_OUT gave it, for the closing message
    std::string given_by = "SMF98_MIDI_OUT="; // what messages say gave the value
    std::string implied;                      // the value's start the option stands for
    std::atomic<bool> drop_output{false};     // the file is not to be kept at the close
    // A failure the sink met while it ran, as it happened; "" for none.
    std::mutex failure_lock;
    std::string failure;
};
Sink sink;

// Waits up to wait for room in the sink's queue, then writes. The sink's own thread drains
// the queue and takes none of the locks its writers hold (the CPU's, held output's), so
// room comes while that thread runs. A queue still full after the wait loses the byte,
// counted. False when it was lost.
bool write_within(const MidiSinkOps& ops, uint8_t byte, uint64_t time_us,
                  std::chrono::microseconds wait) {
    if (!ops.can_take()) {
        const auto give_up = std::chrono::steady_clock::now() + wait;
        do {
            if (std::chrono::steady_clock::now() >= give_up) {
                ++sink.dropped;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } while (!ops.can_take());
    }
    ops.write(byte, time_us);
    return true;
}

// At closing, in the foreground: a queue that stays full for a whole second belongs to a
// sink whose thread has stopped, and the rest is given up.
void send_all_notes_off(const MidiSinkOps& ops, uint64_t time_us) {
    static constexpr uint8_t controllers[] = {64, 123, 120}; // sustain, notes off, sound off
    for (uint8_t ch = 0; ch < 16; ++ch) {
        for (uint8_t c : controllers) {
            for (uint8_t b : {uint8_t(0xB0 | ch), c, uint8_t{0}}) {
                if (!write_within(ops, b, time_us, std::chrono::seconds(1))) return;
            }
        }
    }
}

} // namespace

namespace {

// A soundfont as a user knows it: its file name without folder and extension.
std::string soundfont_title(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

} // namespace

std::string midi_sink_message(const std::string& value, const std::string& text) {
    const bool cut = !sink.implied.empty() && value.rfind(sink.implied, 0) == 0;
    return sink.given_by + (cut ? value.substr(sink.implied.size()) : value) + ": " + text;
}

namespace {

// The program's words for a sink's file it cannot make or write; null for none.
std::atomic<Sink_file_phrase> File_phrase{nullptr};

} // namespace

void midi_sink_file_phrase(Sink_file_phrase phrase) {
    File_phrase.store(phrase);
}

std::string midi_sink_file_message(const std::string& value, const std::string& path,
                                   const std::string& reason) {
    const Sink_file_phrase phrase = File_phrase.load();
    return midi_sink_message(value,
                             phrase != nullptr ? phrase(path, reason) : path + ": " + reason);
}

void midi_sink_drop_output() {
    sink.drop_output = true;
}

bool midi_sink_output_dropped() {
    return sink.drop_output;
}

void midi_sink_given_by(const std::string& option, const std::string& implied) {
    sink.given_by = option.empty() ? "SMF98_MIDI_OUT=" : option + " ";
    sink.implied = implied;
}

int midi_sink_open(const std::string& value, std::string* error) {
    midi_sink_close();
    std::string dummy;
    if (error == nullptr) error = &dummy;
    sink.fallback_reason.clear();
    sink.drop_output = false;
    sink.opened_value = value.empty() ? "synth" : value;
    if (value.empty()) {
        if (midi_sink_synth_open_default(&sink.fallback_reason) == 0) {
            sink.current = &midi_sink_synth;
            sink.destination = "synth " + soundfont_title(midi_sink_find_soundfont());
        } else {
            sink.current = &none_sink;
            sink.destination = "none";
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
        sink.current = ops;
        sink.destination =
            ops == &midi_sink_synth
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
    if (void (*closing)() = sink.closing_hook.load()) closing();
    const MidiSinkOps* ops = sink.current.exchange(nullptr);
    if (ops == nullptr) return 0;
    std::string dummy;
    if (error == nullptr) error = &dummy;
    uint64_t now = clock_now_us();
    if (ops->sounding) send_all_notes_off(*ops, now);
    const int status = ops->close(now, error);
    const uint64_t lost = sink.dropped.exchange(0);
    {
        std::lock_guard<std::mutex> hold(sink.failure_lock);
        sink.failure.clear();
    }
    if (lost == 0) return status;
    const std::string said = std::to_string(lost) + (lost == 1 ? " byte" : " bytes") +
                             " dropped: the output did not keep up";
    *error = status != 0 ? *error + "; " + said : midi_sink_message(sink.opened_value, said);
    return -1;
}

std::string midi_sink_destination() {
    return sink.current.load() != nullptr ? sink.destination : "";
}

std::string midi_sink_fallback_reason() {
    return sink.current.load() != nullptr ? sink.fallback_reason : "";
}

bool midi_sink_is_open() {
    return sink.current.load() != nullptr;
}

std::string midi_sink_name() {
    const MidiSinkOps* ops = sink.current.load();
    return ops ? ops->name : "";
}

bool midi_sink_board_present() {
    return sink.current.load() != &absent_sink;
}

bool midi_sink_can_take() {
    const MidiSinkOps* ops = sink.current.load();
    return ops == nullptr || ops->can_take();
}

bool midi_sink_write(uint8_t byte, uint64_t time_us, uint64_t wait_us) {
    const MidiSinkOps* ops = sink.current.load();
    if (ops == nullptr) return true; // nothing connected: as on an open socket
    return write_within(*ops, byte, time_us, std::chrono::microseconds(wait_us));
}

void midi_sink_withdraw(uint64_t after_us) {
    if (const MidiSinkOps* ops = sink.current.load()) ops->withdraw(after_us);
}

uint64_t midi_sink_dropped() {
    return sink.dropped;
}

std::string midi_sink_failure() {
    std::lock_guard<std::mutex> hold(sink.failure_lock);
    return sink.failure;
}

void midi_sink_report_failure(const std::string& what) {
    std::lock_guard<std::mutex> hold(sink.failure_lock);
    if (sink.failure.empty()) sink.failure = what;
}

void midi_sink_flush() {
    if (const MidiSinkOps* ops = sink.current.load()) ops->flush();
}

void midi_sink_reset() {
    midi_sink_close();
    sink.closing_hook = nullptr;
    sink.dropped = 0;
    midi_sink_given_by("");
    midi_sink_file_phrase(nullptr);
    std::lock_guard<std::mutex> hold(sink.failure_lock);
    sink.failure.clear();
}

void midi_sink_set_closing_hook(void (*hook)()) {
    sink.closing_hook = hook;
}

void midi_sink_use(const MidiSinkOps& ops, const std::string& value) {
    midi_sink_close();
    sink.opened_value = value.empty() ? ops.name : value;
    sink.current = &ops;
}

} // namespace platform
