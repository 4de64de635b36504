#include "platform/midi/midi_sink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/midi/midi_sink_internal.h"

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

// ---- log:FILE ----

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

const MidiSinkOps log_sink{"log", false, log_open, always_room, log_write, log_flush, log_close};

// ---- the recorder for tests ----

std::mutex record_lock;
std::vector<MidiSinkByte> recorded;

void record_write(uint8_t byte, uint64_t time_us) {
    std::lock_guard<std::mutex> hold(record_lock);
    recorded.push_back({byte, time_us});
}

const MidiSinkOps recorder_sink{"record",         false,        nullptr, always_room, record_write,
                                nothing_to_flush, close_nothing};
const MidiSinkOps sounding_recorder_sink{
    "record", true, nullptr, always_room, record_write, nothing_to_flush, close_nothing};

// ---- the table and the open sink ----

const MidiSinkOps* const sinks[] = {&midi_sink_synth, &midi_sink_wav, &midi_sink_alsa,
                                    &log_sink,        &none_sink,     &absent_sink};

std::atomic<const MidiSinkOps*> current{nullptr};

const std::vector<std::string> usual_soundfont_places = {
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2",
    "/usr/share/soundfonts",
};
std::vector<std::string> soundfont_places = usual_soundfont_places;

void send_all_notes_off(const MidiSinkOps& ops, uint64_t time_us) {
    static constexpr uint8_t controllers[] = {64, 123, 120}; // sustain, notes off, sound off
    for (uint8_t ch = 0; ch < 16; ++ch) {
        for (uint8_t c : controllers) {
            for (uint8_t b : {uint8_t(0xB0 | ch), c, uint8_t{0}}) {
                while (!ops.can_take())
                    std::this_thread::yield(); // the queue is draining
                ops.write(b, time_us);
            }
        }
    }
}

// ---- output held for its time ----

struct HeldOutput {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int64_t due_ns = 0;
    bool out = false;         // a byte of the interrupt went to the sink
    int64_t first_out_ns = 0; // when the first one did
    bool pending = false;     // from hold_begin until sent or dropped
    bool collecting = false;  // the routine is still running
    bool dropped = false;     // cancelled: what the routine still sends is dropped too
};
HeldOutput held;
std::atomic<bool> held_pending{false}; // held.pending, read without the lock
thread_local bool holding_here = false;

// Called with held.lock held. Nothing is held any more.
void forget_held() {
    held.bytes.clear();
    held.pending = false;
    held_pending = false;
}

// Called with held.lock held.
void send_held() {
    if (!held.out && !held.bytes.empty()) {
        held.out = true;
        held.first_out_ns = dispatcher_clock_ns();
    }
    if (const MidiSinkOps* ops = current.load()) {
        const uint64_t now = clock_now_us();
        for (uint8_t b : held.bytes) {
            while (!ops->can_take())
                std::this_thread::yield(); // the queue is draining
            ops->write(b, now);
        }
    }
    forget_held();
}

} // namespace

void midi_sink_hold_begin(int64_t due_ns) {
    std::lock_guard<std::mutex> hold(held.lock);
    held.bytes.clear();
    held.due_ns = due_ns;
    held.out = false;
    held.pending = true;
    held.collecting = true;
    held.dropped = false;
    held_pending = true;
    holding_here = true;
}

bool midi_sink_hold_end() {
    holding_here = false;
    std::lock_guard<std::mutex> hold(held.lock);
    held.collecting = false;
    if (held.pending && (held.dropped || held.bytes.empty())) forget_held();
    return held.pending;
}

bool midi_sink_hold_release() {
    std::lock_guard<std::mutex> hold(held.lock);
    if (!held.pending || held.collecting) return false;
    send_held();
    return true;
}

bool midi_sink_hold_first_out(int64_t* when_ns) {
    std::lock_guard<std::mutex> hold(held.lock);
    if (held.out) *when_ns = held.first_out_ns;
    return held.out;
}

void midi_sink_hold_cancel(int64_t now_ns) {
    if (!held_pending) return;
    std::lock_guard<std::mutex> hold(held.lock);
    if (!held.pending) return;
    if (held.due_ns > now_ns) {
        held.dropped = true;
        held.bytes.clear();
        if (!held.collecting) forget_held();
    } else if (!held.collecting) {
        send_held(); // the interrupt was due before the change: it ran first
    }
}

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
    midi_sink_hold_cancel(dispatcher_clock_ns());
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
    if (holding_here) {
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.dropped) return;
        held.bytes.push_back(byte);
        // Taken at or after its deadline (a late wake-up): nothing to wait for.
        if (held.due_ns <= dispatcher_clock_ns()) send_held();
        return;
    }
    if (held_pending) {
        // Bytes of an interrupt already due go out before this later one.
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.pending && !held.collecting && held.due_ns <= dispatcher_clock_ns()) send_held();
    }
    if (const MidiSinkOps* ops = current.load()) ops->write(byte, time_us);
}

void midi_sink_flush() {
    if (const MidiSinkOps* ops = current.load()) ops->flush();
}

std::string midi_sink_find_soundfont() {
    const char* chosen = std::getenv("SMF98_SOUNDFONT");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    namespace fs = std::filesystem;
    for (const std::string& place : soundfont_places) {
        std::error_code ec;
        if (fs::is_directory(place, ec)) {
            std::vector<std::string> found;
            for (const auto& entry : fs::directory_iterator(place, ec)) {
                if (entry.path().extension() == ".sf2") found.push_back(entry.path().string());
            }
            std::sort(found.begin(), found.end());
            for (const std::string& path : found) {
                if (midi_sink_check_soundfont(path).empty()) return path;
            }
        } else if (midi_sink_check_soundfont(place).empty()) {
            return place;
        }
    }
    return "";
}

void midi_sink_set_soundfont_search(const std::vector<std::string>& places) {
    soundfont_places = places.empty() ? usual_soundfont_places : places;
}

std::string midi_sink_check_soundfont(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    unsigned char head[12] = {};
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A SoundFont 2 file is a RIFF file of form "sfbk".
    if (got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "sfbk", 4) != 0)
        return "not a SoundFont 2 file";
    return "";
}

void midi_sink_open_recorder(bool as_synthesizer) {
    midi_sink_close();
    midi_sink_clear_recorded();
    current = as_synthesizer ? &sounding_recorder_sink : &recorder_sink;
}

std::vector<MidiSinkByte> midi_sink_recorded() {
    std::lock_guard<std::mutex> hold(record_lock);
    return recorded;
}

std::vector<uint8_t> midi_sink_recorded_bytes() {
    std::lock_guard<std::mutex> hold(record_lock);
    std::vector<uint8_t> bytes;
    for (const MidiSinkByte& r : recorded)
        bytes.push_back(r.byte);
    return bytes;
}

void midi_sink_clear_recorded() {
    std::lock_guard<std::mutex> hold(record_lock);
    recorded.clear();
}

} // namespace platform
