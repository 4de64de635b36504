// The FluidSynth sinks: synth (live, on the audio device) and wav:FILE (rendered in
// performance time). Both parse the byte stream into messages for the synthesizer, and
// both load the soundfont on their own thread so that start-up does not wait for it.
#include <fluidsynth.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/machine/cpu.h"
#include "platform/midi/midi_sink.h"
#include "platform/midi/midi_sink_internal.h"
#include "platform/midi/midi_sink_stream.h"
#include "platform/midi/midi_sink_worker.h"

namespace platform {
namespace {

// ---- FluidSynth's log, kept off the terminal ----

std::mutex fluid_log_lock;
std::string fluid_last_error;

void keep_fluid_error(int level, const char* message, void*) {
    if (level > FLUID_ERR || message == nullptr) return;
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error = message;
}

void silence_fluid() {
    static std::once_flag done;
    std::call_once(done, [] {
        fluid_set_log_function(FLUID_PANIC, keep_fluid_error, nullptr);
        fluid_set_log_function(FLUID_ERR, keep_fluid_error, nullptr);
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    });
    midi_sink_silence_alsa();
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error.clear();
}

std::string last_fluid_error() {
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    return fluid_last_error.empty() ? "no reason given" : fluid_last_error;
}

void forget_fluid_error() {
    std::lock_guard<std::mutex> hold(fluid_log_lock);
    fluid_last_error.clear();
}

// ---- a synthesizer fed by the byte stream ----

struct Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::string soundfont;
    std::atomic<bool> soundfont_failed{false};
    MidiStreamParser parser;

    bool create(double rate_hz) {
        settings = new_fluid_settings();
        if (settings == nullptr ||
            fluid_settings_setnum(settings, "synth.sample-rate", rate_hz) != FLUID_OK)
            return false;
        synth = new_fluid_synth(settings);
        return synth != nullptr;
    }
    void load_soundfont() {
        if (fluid_synth_sfload(synth, soundfont.c_str(), 1) == FLUID_FAILED)
            soundfont_failed = true;
    }
    void destroy() {
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
        synth = nullptr;
        settings = nullptr;
        parser.reset();
        soundfont_failed = false;
    }
    void take(uint8_t byte) {
        MidiMessage m;
        if (parser.feed(byte, &m)) apply(m);
    }
    void apply(const MidiMessage& m);
};

void Synth::apply(const MidiMessage& m) {
    switch (m.kind) {
    case MidiMessageKind::channel: {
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
            fluid_synth_pitch_bend(synth, ch, m.data1 | (m.data2 << 7));
            break;
        }
        break;
    }
    case MidiMessageKind::sysex: // FluidSynth takes the bytes between 0xF0 and 0xF7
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

// The soundfont named after "synth:" or found in the usual places; "" and a message if none.
std::string choose_soundfont(const std::string& value, const std::string& given,
                             std::string* error) {
    std::string path = given.empty() ? midi_sink_find_soundfont() : given;
    if (path.empty()) {
        *error = midi_sink_message(value, "no soundfont found (set SMF98_SOUNDFONT, or install "
                                          "fluid-soundfont-gm)");
        return "";
    }
    std::string why = midi_sink_check_soundfont(path);
    if (!why.empty()) {
        *error = midi_sink_message(value, "soundfont " + path + ": " + why);
        return "";
    }
    return path;
}

// ---- synth: the audio device ----

// The audio drivers tried in turn. ALSA's default device first: it is the user's own ALSA
// setup, which on PulseAudio and PipeWire desktops leads to the sound server. Then the
// sound server itself, for where ALSA's default is a card the server holds. JACK is left
// out: its client library prints to the terminal when no JACK server runs.
constexpr const char* audio_drivers[] = {"alsa", "pulseaudio"};

bool fluid_has_driver(fluid_settings_t* settings, const char* name) {
    struct Search {
        const char* name;
        bool found;
    } search{name, false};
    fluid_settings_foreach_option(settings, "audio.driver", &search,
                                  [](void* data, const char*, const char* option) {
                                      auto* s = static_cast<Search*>(data);
                                      if (std::strcmp(option, s->name) == 0) s->found = true;
                                  });
    return search.found;
}

// The first audio driver that opens; nullptr, with every driver's reason in *why.
fluid_audio_driver_t* open_audio_driver(fluid_settings_t* settings, fluid_synth_t* synth,
                                        std::string* why) {
    why->clear();
    bool tried = false;
    for (const char* name : audio_drivers) {
        if (!fluid_has_driver(settings, name)) continue;
        tried = true;
        forget_fluid_error();
        fluid_settings_setstr(settings, "audio.driver", name);
        if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
        *why += (why->empty() ? "" : "; ") + std::string(name) + ": " + last_fluid_error();
    }
    if (tried) return nullptr;
    // A FluidSynth built with none of them: its own default driver.
    forget_fluid_error();
    if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
    *why = last_fluid_error();
    return nullptr;
}

struct Live {
    Synth synth;
    fluid_audio_driver_t* driver = nullptr;
    MidiSinkWorker worker;
} live;

void live_close_now() {
    live.worker.stop();
    if (live.driver) delete_fluid_audio_driver(live.driver);
    live.driver = nullptr;
    live.synth.destroy();
}

int live_open_with(const std::string& value, const std::string& soundfont, std::string* error) {
    silence_fluid();
    live.synth.soundfont = soundfont;
    if (!live.synth.create(44100)) {
        *error = midi_sink_message(value, "cannot create the synthesizer: " + last_fluid_error());
        live_close_now();
        return -1;
    }
    std::string why;
    live.driver = open_audio_driver(live.synth.settings, live.synth.synth, &why);
    if (live.driver == nullptr) {
        *error = midi_sink_message(value, "no audio output: " + why);
        live_close_now();
        return -1;
    }
    live.worker.start([] { live.synth.load_soundfont(); },
                      [](uint8_t byte, uint64_t) {
                          if (!live.synth.soundfont_failed) live.synth.take(byte);
                      });
    return 0;
}

int live_open(const std::string& value, const std::string& arg, bool has_arg, std::string* error) {
    if (has_arg && arg.empty()) {
        *error = midi_sink_message(value, "needs a soundfont file after synth:");
        return -1;
    }
    std::string soundfont = choose_soundfont(value, arg, error);
    if (soundfont.empty()) return -1;
    return live_open_with(value, soundfont, error);
}

bool live_can_take() {
    return live.worker.has_room();
}
void live_write(uint8_t byte, uint64_t time_us) {
    live.worker.push(byte, time_us);
}
void live_flush() {
    live.worker.flush();
}
int live_close(uint64_t, std::string*) {
    live_close_now();
    return 0;
}

// ---- wav:FILE ----

constexpr int wav_rate_hz = 44100;
constexpr int wav_block_frames = 1024;
constexpr uint64_t wav_max_frames = (0xFFFFFFFFull - 36) / 4; // what the 32-bit sizes hold

struct Wav {
    Synth synth;
    MidiSinkWorker worker;
    std::FILE* file = nullptr;
    std::string path;      // the finished file
    std::string temp_path; // written first, renamed over path when complete
    uint64_t start_us = 0;
    uint64_t frames = 0; // rendered so far
    int write_errno = 0;
} wav;

void put_le(unsigned char* p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void wav_header(unsigned char* h, uint64_t frames) {
    uint32_t data_bytes = static_cast<uint32_t>(frames * 4);
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, 36 + data_bytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);          // format chunk size
    put_le(h + 20, 1, 2);           // PCM
    put_le(h + 22, 2, 2);           // stereo
    put_le(h + 24, wav_rate_hz, 4); // frames per second
    put_le(h + 28, wav_rate_hz * 4, 4);
    put_le(h + 32, 4, 2); // bytes per frame
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
}

int16_t to_s16(float v) {
    float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<int16_t>(s < 0 ? s - 0.5f : s + 0.5f);
}

// Renders up to the frame at time_us, so a byte applied afterwards sounds from there on.
void wav_render_to(uint64_t time_us) {
    uint64_t elapsed = time_us > wav.start_us ? time_us - wav.start_us : 0;
    uint64_t target = std::min(elapsed * wav_rate_hz / 1'000'000, wav_max_frames);
    float left[wav_block_frames];
    float right[wav_block_frames];
    unsigned char out[wav_block_frames * 4];
    while (wav.frames < target && wav.write_errno == 0) {
        int n = static_cast<int>(std::min<uint64_t>(target - wav.frames, wav_block_frames));
        fluid_synth_write_float(wav.synth.synth, n, left, 0, 1, right, 0, 1);
        for (int i = 0; i < n; ++i) {
            put_le(out + 4 * i, static_cast<uint16_t>(to_s16(left[i])), 2);
            put_le(out + 4 * i + 2, static_cast<uint16_t>(to_s16(right[i])), 2);
        }
        errno = 0;
        if (std::fwrite(out, 4, n, wav.file) != static_cast<size_t>(n))
            wav.write_errno = errno ? errno : EIO;
        wav.frames += n;
    }
}

// On the real clock a long quiet spell is rendered as it passes, not all at the next byte
// or at closing. It stays well behind the clock, so that a byte still on its way through
// the queue is never applied after its time was rendered. The virtual clock moves only
// when a test says so: there only bytes and closing render.
void wav_render_idle() {
    constexpr uint64_t behind_us = 500'000;
    if (clock_is_virtual()) return;
    uint64_t now = clock_now_us();
    if (now > wav.start_us + behind_us) wav_render_to(now - behind_us);
    std::fflush(wav.file); // the file grows as the performance goes on
}

void wav_discard() {
    wav.worker.stop();
    if (wav.file) {
        std::fclose(wav.file);
        std::remove(wav.temp_path.c_str());
    }
    wav.file = nullptr;
    wav.synth.destroy();
}

int wav_open(const std::string& value, const std::string& path, bool, std::string* error) {
    if (path.empty()) {
        *error = midi_sink_message(value, "needs a file name: wav:FILE");
        return -1;
    }
    std::string soundfont = choose_soundfont(value, "", error);
    if (soundfont.empty()) return -1;
    silence_fluid();
    wav.path = path;
    wav.temp_path = path + ".part";
    wav.file = std::fopen(wav.temp_path.c_str(), "wb");
    if (wav.file == nullptr) {
        *error = midi_sink_message(value, "cannot create " + path + ": " + std::strerror(errno));
        return -1;
    }
    unsigned char header[44];
    wav_header(header, 0); // a complete header from the start; the sizes come at close
    wav.write_errno = std::fwrite(header, 1, sizeof header, wav.file) == sizeof header ? 0 : EIO;
    wav.synth.soundfont = soundfont;
    if (!wav.synth.create(wav_rate_hz)) {
        *error = midi_sink_message(value, "cannot create the synthesizer: " + last_fluid_error());
        wav_discard();
        return -1;
    }
    wav.start_us = clock_now_us();
    wav.frames = 0;
    wav.worker.start([] { wav.synth.load_soundfont(); },
                     [](uint8_t byte, uint64_t time_us) {
                         wav_render_to(time_us);
                         wav.synth.take(byte);
                     },
                     wav_render_idle);
    return 0;
}

bool wav_can_take() {
    return wav.worker.has_room();
}
void wav_write(uint8_t byte, uint64_t time_us) {
    wav.worker.push(byte, time_us);
}
void wav_flush() {
    wav.worker.flush();
}

int wav_close(uint64_t time_us, std::string* error) {
    wav.worker.stop();
    wav_render_to(time_us);
    unsigned char header[44];
    wav_header(header, wav.frames);
    errno = 0;
    if (wav.write_errno == 0 &&
        (std::fseek(wav.file, 0, SEEK_SET) != 0 || std::fwrite(header, 1, 44, wav.file) != 44))
        wav.write_errno = errno ? errno : EIO;
    if (std::fclose(wav.file) != 0 && wav.write_errno == 0) wav.write_errno = errno ? errno : EIO;
    wav.file = nullptr;
    std::string value = "wav:" + wav.path;
    int result = 0;
    if (wav.write_errno != 0) {
        std::remove(wav.temp_path.c_str());
        *error = midi_sink_message(value, "cannot write " + wav.path + ": " +
                                              std::strerror(wav.write_errno));
        result = -1;
    } else if (std::rename(wav.temp_path.c_str(), wav.path.c_str()) != 0) {
        *error = midi_sink_message(value, "cannot write " + wav.path + ": " + std::strerror(errno));
        std::remove(wav.temp_path.c_str());
        result = -1;
    } else if (wav.synth.soundfont_failed) {
        *error = midi_sink_message(value, "soundfont " + wav.synth.soundfont +
                                              " could not be loaded: " + last_fluid_error());
        result = -1;
    }
    wav.synth.destroy();
    return result;
}

} // namespace

const MidiSinkOps midi_sink_synth{"synth",    true,       live_open, live_can_take,
                                  live_write, live_flush, live_close};
const MidiSinkOps midi_sink_wav{"wav",     true,      wav_open, wav_can_take,
                                wav_write, wav_flush, wav_close};

int midi_sink_synth_voices() {
    if (live.synth.synth == nullptr) return -1;
    return fluid_synth_get_active_voice_count(live.synth.synth);
}

int midi_sink_synth_open_default(std::string* why) {
    const std::string soundfont = midi_sink_find_soundfont();
    if (soundfont.empty()) {
        *why = "no soundfont found: set SMF98_SOUNDFONT to a .sf2 file";
        return -1;
    }
    if (const std::string bad = midi_sink_check_soundfont(soundfont); !bad.empty()) {
        *why = "soundfont " + std::filesystem::path(soundfont).filename().string() + ": " + bad +
               "; set SMF98_SOUNDFONT to a .sf2 file";
        return -1;
    }
    std::string error;
    if (live_open_with("synth", soundfont, &error) != 0) {
        *why = "no audio output opened: set SMF98_MIDI_OUT (wav:FILE, alsa:CLIENT:PORT)";
        return -1;
    }
    return 0;
}

} // namespace platform
