// The synth sink: the FluidSynth synthesizer on the audio device.
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_fluid.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "platform/sinks/midi_sink_worker.h"

namespace platform {
namespace {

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
        midi_sink_fluid_forget_error();
        fluid_settings_setstr(settings, "audio.driver", name);
        if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
        *why += (why->empty() ? "" : "; ") + std::string(name) + ": " + midi_sink_fluid_error();
    }
    if (tried) return nullptr;
    // A FluidSynth built with none of them: its own default driver.
    midi_sink_fluid_forget_error();
    if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
    *why = midi_sink_fluid_error();
    return nullptr;
}

struct Live {
    FluidSynth synth;
    fluid_audio_driver_t* driver = nullptr;
    MidiSinkWorker worker;
    std::string value; // as SMF98_MIDI_OUT gave it, for messages
} live;

// On the sink's thread: a soundfont that did not load, or an audio output that failed (its
// thread logs it and stops), is said at once, as the close says it again.
void live_check() {
    if (live.synth.soundfont_failed)
        midi_sink_report_failure("synth: the soundfont did not load");
    else if (midi_sink_fluid_failed())
        midi_sink_report_failure("synth: audio output failed");
}

void live_close_now() {
    live.worker.stop();
    if (live.driver) delete_fluid_audio_driver(live.driver);
    live.driver = nullptr;
    live.synth.destroy();
}

int live_open_with(const std::string& value, const std::string& soundfont, std::string* error) {
    midi_sink_fluid_silence();
    live.synth.soundfont = soundfont;
    if (!live.synth.create(44100)) {
        *error =
            midi_sink_message(value, "cannot create the synthesizer: " + midi_sink_fluid_error());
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
    // What the drivers tried before the one that opened said is no failure of the run.
    midi_sink_fluid_forget_error();
    live.value = value;
    live.worker.start(
        [] {
            live.synth.load_soundfont();
            live_check();
        },
        [](uint8_t byte, uint64_t, uint64_t) {
            if (!live.synth.soundfont_failed) live.synth.take(byte);
        },
        live_check, live_check);
    return 0;
}

int live_open(const std::string& value, const std::string& arg, bool has_arg, std::string* error) {
    if (has_arg && arg.empty()) {
        *error = midi_sink_message(value, "needs a soundfont file after synth:");
        return -1;
    }
    std::string soundfont = midi_sink_choose_soundfont(value, arg, error);
    if (soundfont.empty()) return -1;
    return live_open_with(value, soundfont, error);
}

MidiSinkWorker& live_worker() {
    return live.worker;
}

// Reports what went wrong while the sink ran: the soundfont that would not load, or an
// error of the audio output (FluidSynth's audio thread logs it and stops).
int live_close(uint64_t, std::string* error) {
    live.worker.stop();
    std::string why;
    if (live.synth.soundfont_failed)
        why = "soundfont " + live.synth.soundfont +
              " could not be loaded: " + midi_sink_fluid_error();
    else if (midi_sink_fluid_failed())
        why = "audio output failed: " + midi_sink_fluid_error();
    live_close_now();
    if (why.empty()) return 0;
    *error = midi_sink_message(live.value, why);
    return -1;
}

} // namespace

const MidiSinkOps midi_sink_synth{"synth",
                                  true,
                                  live_open,
                                  midi_sink_worker_has_room<live_worker>,
                                  midi_sink_worker_push<live_worker>,
                                  midi_sink_worker_withdraw<live_worker>,
                                  midi_sink_worker_flush<live_worker>,
                                  live_close};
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
