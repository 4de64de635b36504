/*
 * Plays a MIDI byte stream through FluidSynth and provides what surrounds that: capture of library
 * errors, the gain setting, the soundfont choice and WAV encoding. Bytes pass through the parser,
 * and a completed message becomes at most one synthesizer call. The log callbacks and the error
 * functions share one string under one mutex, so the reason for a failure is read back after the
 * call that failed. The gain is read only when a synthesizer is created, so it has to be set
 * before that.
 */
#include "platform/sinks/midi_sink_fluid.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_internal.h"

namespace platform {
namespace {

// ---- FluidSynth's log, kept off the terminal ----

std::mutex fluid_log_lock;
std::string fluid_last_error;

void keep_fluid_error(int level, const char* message, void*) {
    // FluidSynth's levels rise as severity falls (panic is 0, error is 1), so this lets through
    // panics and errors only. A later message replaces the earlier one.
    if (level > FLUID_ERR || message == nullptr) return;
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error = message;
}

// What the libraries under FluidSynth (GLib, libinstpatch) log through GLib: kept off
// the terminal; an error or a critical message is kept as the reason of a failure.
void keep_glib_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // The level is a set of bits that can carry flags besides the severity, so it is masked, not
    // compared.
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) == 0 || message == nullptr) return;
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error = std::string(domain ? domain : "GLib") + ": " + message;
}

} // namespace

void midi_sink_fluid_silence() {
    static std::once_flag done;
    // The handlers are process-wide and need installing only once, while the error is cleared
    // again on every call.
    std::call_once(done, [] {
        fluid_set_log_function(FLUID_PANIC, keep_fluid_error, nullptr);
        fluid_set_log_function(FLUID_ERR, keep_fluid_error, nullptr);
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
        g_log_set_default_handler(keep_glib_message, nullptr);
    });
    midi_sink_silence_alsa();
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error.clear();
}

// The string is copied while the lock is held, since a log callback on another thread may replace
// it at any time.
std::string midi_sink_fluid_error() {
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    return fluid_last_error.empty() ? "no reason given" : fluid_last_error;
}

bool midi_sink_fluid_failed() {
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    return !fluid_last_error.empty();
}

void midi_sink_fluid_forget_error() {
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error.clear();
}

namespace {
// The synthesizer's gain in decibels against FluidSynth's full scale (gain 1.0).
double Gain_db = midi_sink_default_gain_db;
} // namespace

void midi_sink_set_gain_db(double db) {
    Gain_db = db;
}

double midi_sink_gain_db() {
    return Gain_db;
}

// On false, whatever was allocated stays in the members for destroy() to free. Calling this again
// without destroy() would overwrite the pointers and leak.
bool FluidSynth::create(double rate_hz) {
    settings = new_fluid_settings();
    // Decibels become an amplitude factor: 0 dB gives 1.0, -20 dB gives 0.1.
    if (settings == nullptr ||
        fluid_settings_setnum(settings, "synth.sample-rate", rate_hz) != FLUID_OK ||
        fluid_settings_setnum(settings, "synth.gain", std::pow(10.0, Gain_db / 20.0)) != FLUID_OK)
        return false;
    synth = new_fluid_synth(settings);
    return synth != nullptr;
}

void FluidSynth::load_soundfont() {
    // Failure is kept in an atomic flag because the load may run on a different thread from the
    // one that asks about it.
    if (fluid_synth_sfload(synth, soundfont.c_str(), 1) == FLUID_FAILED) soundfont_failed = true;
}

void FluidSynth::destroy() {
    // The synthesizer goes before the settings it was built from. The null checks make this work
    // after a failed create() and when called twice; the soundfont path is kept for the next
    // create().
    if (synth) delete_fluid_synth(synth);
    if (settings) delete_fluid_settings(settings);
    synth = nullptr;
    settings = nullptr;
    parser.reset();
    soundfont_failed = false;
}

void FluidSynth::take(uint8_t byte) {
    MidiMessage m;
    if (parser.feed(byte, &m)) apply(m);
}

void FluidSynth::apply(const MidiMessage& m) {
    switch (m.kind) {
    case MidiMessageKind::channel: {
        // The low four bits are the channel, counted from 0: status 0x93 is a note-on for channel
        // 3.
        int ch = m.status & 0x0F;
        switch (m.status & 0xF0) {
        case 0x80:
            fluid_synth_noteoff(synth, ch, m.data1);
            break;
        case 0x90: // velocity 0 is a note-off, as FluidSynth knows
            fluid_synth_noteon(synth, ch, m.data1, m.data2);
            break;
        case 0xA0:
            fluid_synth_key_pressure(synth, ch, m.data1, m.data2);
            break;
        case 0xB0:
            fluid_synth_cc(synth, ch, m.data1, m.data2);
            break;
        case 0xC0:
            fluid_synth_program_change(synth, ch, m.data1);
            break;
        case 0xD0:
            fluid_synth_channel_pressure(synth, ch, m.data1);
            break;
        case 0xE0:
            // Two 7-bit halves form a 14-bit value, low half first: data1 0 and data2 64 give
            // 8192, the centre.
            fluid_synth_pitch_bend(synth, ch, m.data1 | (m.data2 << 7));
            break;
        }
        break;
    }
    case MidiMessageKind::sysex: // FluidSynth takes the bytes between 0xF0 and 0xF7
        // The size counts both framing bytes, so it must be at least 2: F0 7E 7F 09 01 F7 is six
        // bytes, of which four are passed on.
        fluid_synth_sysex(synth, reinterpret_cast<const char*>(m.sysex + 1),
                          static_cast<int>(m.sysex_size - 2), nullptr, nullptr, nullptr, 0);
        break;
    case MidiMessageKind::realtime:
        if (m.status == 0xFF) fluid_synth_system_reset(synth);
        break;
    case MidiMessageKind::system_common: // nothing a synthesizer plays
        break;
    }
}

void synth_put_le(unsigned char* p, uint32_t v, int n) {
    // With n 2, 0x1234 is stored as 34 12. n may be at most 4, as a shift by 32 bits or more is
    // undefined.
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

namespace {
// A chunk's tag: its characters without the string's terminating zero.
template <size_t N> void put_tag(unsigned char* p, const char (&tag)[N]) {
    std::copy_n(tag, N - 1, p);
}
} // namespace

// h must have room for 44 bytes, all of which are written.
void synth_wav_header(unsigned char* h, uint64_t frames, int rate_hz) {
    const auto data_bytes = static_cast<uint32_t>(frames * 4);
    const auto rate = static_cast<uint32_t>(rate_hz);
    put_tag(h, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36: 48,000 frames make
    // 192,000 data bytes and a size of 192,036.
    synth_put_le(h + 4, 36 + data_bytes, 4);
    put_tag(h + 8, "WAVEfmt ");
    synth_put_le(h + 16, 16, 4);   // format chunk size
    synth_put_le(h + 20, 1, 2);    // PCM
    synth_put_le(h + 22, 2, 2);    // stereo
    synth_put_le(h + 24, rate, 4); // frames per second
    synth_put_le(h + 28, rate * 4, 4);
    synth_put_le(h + 32, 4, 2); // bytes per frame
    synth_put_le(h + 34, 16, 2);
    put_tag(h + 36, "data");
    synth_put_le(h + 40, data_bytes, 4);
}

int16_t synth_to_s16(float v) {
    // Clamping comes first so that the cast cannot overflow. Adding half away from zero makes the
    // truncating cast round: 0.5 becomes 16384, and -1.0 becomes -32767.
    const float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<int16_t>(s < 0 ? s - 0.5f : s + 0.5f);
}

std::string midi_sink_choose_soundfont(const std::string& value, const std::string& given,
                                       std::string* error) {
    std::string path = given.empty() ? midi_sink_find_soundfont() : given;
    if (path.empty()) {
        *error = midi_sink_message(value, "no soundfont found (set SMF98_SOUNDFONT, or install "
                                          "fluid-soundfont-gm)");
        return "";
    }
    // A path given by the user and one found by the search pass the same check; an empty answer
    // means the file is accepted.
    std::string why = midi_sink_check_soundfont(path);
    if (!why.empty()) {
        *error = midi_sink_message(value, "soundfont " + path + ": " + why);
        return "";
    }
    return path;
}

} // namespace platform
