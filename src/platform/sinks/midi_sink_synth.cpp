// The synth sink: the FluidSynth synthesizer on the audio device. The device's driver calls
// back for every period and the callback renders it, giving each message to the
// synthesizer at the frame of its stamp plus one constant delay (midi_sink_synth_live.h),
// on the song's block grid (midi_sink_synth_loop.h). A delay-locked loop on the callbacks'
// times maps a time to its frame. The sink's thread (MidiSinkWorker) frames the messages, hands
// each on to the list the callback takes from as soon as it is whole (kept there in the order of
// the stamps), and passes on the withdrawals in their place among them.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/output_file.h"
#include "platform/machine/cpu.h"
#include "platform/machine/scheduling.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_fluid.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_synth_live.h"
#include "platform/sinks/midi_sink_synth_loop.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "platform/sinks/midi_sink_worker.h"
#include "platform/text/error_text.h"

namespace platform {
namespace {

constexpr int live_rate_hz = synth_live_rate_hz;

// ---- the sink's state ----

struct Pending {
    uint8_t byte;
    uint64_t stamp_us;
    uint64_t handed_us; // when the worker handed it on
};
struct Placed {
    uint8_t byte;
    uint64_t frame;
};

// The stand-in for a sound card: a thread that calls the callback once a period at the
// period's time and writes what it renders into a WAV file, written as every output file
// is (platform/files): put in path's place when the sink closes, dropped when it failed.
struct AudioFile {
    std::string path; // "" while the audio devices are used
    OutputFile* output = nullptr;
    std::FILE* file = nullptr; // over output
    std::string failure;       // why the file could not be put in its place
    std::thread thread;
    std::atomic<bool> stopping{false};
    uint64_t frames = 0;
    int write_errno = 0;
};

struct Live {
    FluidSynth synth;
    fluid_audio_driver_t* driver = nullptr;
    MidiSinkWorker worker;
    std::string value; // as SMF98_MIDI_OUT gave it, for messages
    // What the worker handed on and the callback has yet to give the synthesizer, in the
    // order of the stamps; and the callback's figures. Both under lock.
    std::mutex lock;
    std::deque<Pending> pending;
    uint64_t handed = 0; // bytes put in pending and not withdrawn
    SynthLiveTiming timing;
    std::atomic<uint64_t> given{0}; // bytes the callback gave the synthesizer
    // The callback's own: frames rendered so far, when the one before came, the loop, the
    // bytes it places.
    uint64_t frames = 0;
    uint64_t last_callback_us = 0;
    DelayLockedLoop loop;
    SongGrid grid;
    std::vector<Placed> placed;
    // A withdrawal came: the first message stamped after its time starts the song's grid
    // anew (a new song, or the same one after a stop). Under lock.
    bool regrid = false;
    uint64_t regrid_after_us = 0;
    AudioFile audio_file;
} live;

// Renders frames [from, to) of the period that starts at frame f0 into the driver's
// buffers. The effects go into the dry buffers where the driver gives none of their own,
// as fluid_synth_write_float mixes them: the sound a WAV of the same song holds.
void render_part(uint64_t f0, uint64_t from, uint64_t to, int nfx, float* fx[], int nout,
                 float* out[]) {
    constexpr int most = 16;
    if (to <= from || nout > most || nfx > most) return;
    const auto at = static_cast<ptrdiff_t>(from - f0);
    float* o[most];
    float* f[most];
    for (int i = 0; i < nout; ++i)
        o[i] = out[i] + at;
    int n_fx = nfx;
    if (nfx == 0 && nout >= 2) {
        f[0] = f[2] = o[0];
        f[1] = f[3] = o[1];
        n_fx = 4;
    } else {
        for (int i = 0; i < nfx; ++i)
            f[i] = fx[i] + at;
    }
    fluid_synth_process(live.synth.synth, static_cast<int>(to - from), n_fx, f, nout, o);
}

// The audio driver's callback: one period of len frames.
int live_callback(void*, int len, int nfx, float* fx[], int nout, float* out[]) {
    const uint64_t now = clock_now_us();
    for (int i = 0; i < nout; ++i)
        std::fill_n(out[i], len, 0.0f);
    for (int i = 0; i < nfx; ++i)
        std::fill_n(fx[i], len, 0.0f);
    if (len <= 0) return FLUID_OK;
    const double nominal_us = len * 1e6 / live_rate_hz;
    bool restarted = false;
    const double off = live.loop.update(static_cast<double>(now), nominal_us, &restarted);
    const uint64_t f0 = live.frames;
    const uint64_t end = f0 + static_cast<uint64_t>(len);
    const bool virtual_clock = clock_is_virtual();
    live.placed.clear();
    {
        std::lock_guard<std::mutex> hold(live.lock);
        SynthLiveTiming& t = live.timing;
        t.period_frames = len;
        t.rate_hz = live_rate_hz;
        ++t.callbacks;
        t.period_us = live.loop.period;
        t.loop_restarts += restarted && t.callbacks > 1;
        t.max_jitter_us = std::max(t.max_jitter_us, static_cast<int64_t>(std::abs(off)));
        uint64_t last = f0;
        while (!live.pending.empty()) {
            const Pending& p = live.pending.front();
            if (live.regrid && p.stamp_us > live.regrid_after_us) {
                live.grid.restart();
                live.regrid = false;
            }
            const double due = static_cast<double>(p.stamp_us + synth_live_delay_us);
            uint64_t frame = live.grid.place(p.stamp_us, loop_frame_at(live.loop, f0, len, due));
            if (virtual_clock) frame = f0; // stamps are no time of the device: taken at once
            if (frame >= end) break;
            // Past its frame only when it came after the callback before began: one that
            // was there then and not due is placed here (the grid moved after the device's
            // clock, or the loop started over).
            const bool late = frame < f0 && p.handed_us > live.last_callback_us;
            // Of the delay, what the byte used before its callback could take it: all but
            // the time it then waited, or for a byte past its frame all and that much more.
            const int64_t used =
                late ? static_cast<int64_t>(synth_live_delay_us) +
                           static_cast<int64_t>((f0 - frame) * 1'000'000 / live_rate_hz)
                     : static_cast<int64_t>(synth_live_delay_us) -
                           (static_cast<int64_t>(now) - static_cast<int64_t>(p.handed_us));
            t.late += late;
            ++t.messages;
            t.max_used_us = std::max(t.max_used_us, used);
            last = std::max({last, frame, f0}); // never back before a byte already placed
            live.placed.push_back(Placed{p.byte, last});
            live.pending.pop_front();
        }
        t.grid_moves = live.grid.moves;
        t.grid_least_after = static_cast<int64_t>(std::floor(live.grid.least_after));
        t.grid_most_after = static_cast<int64_t>(std::ceil(live.grid.most_after));
    }
    uint64_t pos = f0;
    for (const Placed& p : live.placed) {
        render_part(f0, pos, p.frame, nfx, fx, nout, out);
        pos = std::max(pos, p.frame);
        if (!live.synth.soundfont_failed) live.synth.take(p.byte);
    }
    live.given += live.placed.size();
    render_part(f0, pos, end, nfx, fx, nout, out);
    live.frames = end;
    live.last_callback_us = now;
    return FLUID_OK;
}

// ---- the stand-in for a sound card ----

void audio_file_write(const float* left, const float* right, int n) {
    AudioFile& a = live.audio_file;
    unsigned char out[4 * 1024];
    for (int done = 0; done < n && a.write_errno == 0;) {
        const int part = std::min(n - done, 1024);
        for (int i = 0; i < part; ++i) {
            unsigned char* frame = out + 4 * static_cast<ptrdiff_t>(i);
            synth_put_le(frame, static_cast<uint16_t>(synth_to_s16(left[done + i])), 2);
            synth_put_le(frame + 2, static_cast<uint16_t>(synth_to_s16(right[done + i])), 2);
        }
        errno = 0;
        if (std::fwrite(out, 4, part, a.file) != static_cast<size_t>(part)) {
            a.write_errno = errno ? errno : EIO;
            midi_sink_report_failure("synth: " + error_text(a.write_errno));
        }
        a.frames += part;
        done += part;
    }
}

// The card's side: a period's callback at each period's time, the time kept by the clock
// (absolute deadlines, so that a late wake-up does not move the next ones).
void audio_file_run(int period_frames) {
    apply_scheduling(pthread_self(), scheduling_for_this_process());
    std::vector<float> left(period_frames);
    std::vector<float> right(period_frames);
    float* out[2] = {left.data(), right.data()};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t start_ns = start.tv_sec * 1'000'000'000LL + start.tv_nsec;
    for (uint64_t k = 0; !live.audio_file.stopping; ++k) {
        const int64_t at_ns =
            start_ns + static_cast<int64_t>(k * period_frames * 1'000'000'000ULL / live_rate_hz);
        const timespec at{static_cast<time_t>(at_ns / 1'000'000'000),
                          static_cast<long>(at_ns % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        live_callback(nullptr, period_frames, 0, nullptr, 2, out);
        audio_file_write(left.data(), right.data(), period_frames);
    }
}

bool audio_file_open(fluid_settings_t* settings, std::string* why) {
    AudioFile& a = live.audio_file;
    std::string reason;
    a.failure.clear();
    a.output = output_open(a.path, &reason);
    a.file = a.output == nullptr ? nullptr : output_stdio(a.output);
    if (a.file == nullptr) {
        if (a.output != nullptr) reason = error_text(errno);
        *why = output_shown_name(a.path) + ": " + reason;
        output_abort(a.output);
        a.output = nullptr;
        return false;
    }
    unsigned char header[44];
    synth_wav_header(header, 0, live_rate_hz);
    a.write_errno = std::fwrite(header, 1, sizeof header, a.file) == sizeof header ? 0 : EIO;
    a.frames = 0;
    a.stopping = false;
    int period = 64;
    fluid_settings_getint(settings, "audio.period-size", &period);
    a.thread = std::thread(audio_file_run, std::max(period, 1));
    return true;
}

// Ends the stand-in's thread and puts the sizes in its file's header; with keep, and
// nothing failed, the file goes in its place, else it is dropped and path stays as it was.
void audio_file_close(bool keep) {
    AudioFile& a = live.audio_file;
    if (a.file == nullptr) return;
    a.stopping = true;
    if (a.thread.joinable()) a.thread.join();
    unsigned char header[44];
    synth_wav_header(header, a.frames, live_rate_hz);
    errno = 0;
    if (a.write_errno == 0 &&
        (std::fseek(a.file, 0, SEEK_SET) != 0 || std::fwrite(header, 1, 44, a.file) != 44))
        a.write_errno = errno ? errno : EIO;
    if (std::fclose(a.file) != 0 && a.write_errno == 0) a.write_errno = errno ? errno : EIO;
    a.file = nullptr;
    std::string reason;
    if (!keep || a.write_errno != 0)
        output_abort(a.output);
    else if (output_commit(a.output, &reason) != 0)
        a.failure = reason;
    a.output = nullptr;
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

// The first audio driver that opens, calling live_callback; nullptr, with every driver's
// reason in *why.
fluid_audio_driver_t* open_audio_driver(fluid_settings_t* settings, std::string* why) {
    why->clear();
    bool tried = false;
    for (const char* name : audio_drivers) {
        if (!fluid_has_driver(settings, name)) continue;
        tried = true;
        midi_sink_fluid_forget_error();
        fluid_settings_setstr(settings, "audio.driver", name);
        if (fluid_audio_driver_t* driver =
                new_fluid_audio_driver2(settings, live_callback, nullptr))
            return driver;
        *why += (why->empty() ? "" : "; ") + std::string(name) + ": " + midi_sink_fluid_error();
    }
    if (tried) return nullptr;
    // A FluidSynth built with none of them: its own default driver.
    midi_sink_fluid_forget_error();
    if (fluid_audio_driver_t* driver = new_fluid_audio_driver2(settings, live_callback, nullptr))
        return driver;
    *why = midi_sink_fluid_error();
    return nullptr;
}

// Waits until the callback has taken every byte handed on, at most long enough for the
// delay and a few periods to pass (a device that stopped calling back is not waited for).
void live_wait_taken() {
    using namespace std::chrono;
    const auto until = steady_clock::now() + microseconds(synth_live_delay_us) + milliseconds(200);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(live.lock);
            if (live.given == live.handed) return;
        }
        if (steady_clock::now() >= until) return;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// On the sink's thread: a soundfont that did not load, or an audio output that failed (its
// thread logs it and stops), is said at once, as the close says it again.
void live_check() {
    if (live.synth.soundfont_failed)
        midi_sink_report_failure("synth: the soundfont did not load");
    else if (midi_sink_fluid_failed())
        midi_sink_report_failure("synth: audio output failed");
}

// Closes it all; keep puts the stand-in's file in its place (a sink that failed to open
// leaves none).
void live_close_now(bool keep = false) {
    live.worker.stop();
    if (live.driver) delete_fluid_audio_driver(live.driver);
    live.driver = nullptr;
    audio_file_close(keep);
    live.synth.destroy();
    std::lock_guard<std::mutex> hold(live.lock);
    live.pending.clear();
}

// On the sink's thread: one byte of a message that is whole, ahead of its time, into the
// list the callback takes from, in the order of the stamps (after those stamped alike).
void live_hand_on(uint8_t byte, uint64_t stamp_us, uint64_t) {
    std::lock_guard<std::mutex> hold(live.lock);
    auto at = live.pending.end();
    while (at != live.pending.begin() && std::prev(at)->stamp_us > stamp_us)
        --at;
    live.pending.insert(at, Pending{byte, stamp_us, clock_now_us()});
    ++live.handed;
}

// On the sink's thread, in its place among the messages handed on: what the callback has
// yet to take stamped after after_us is dropped, and what comes next starts a grid anew.
void live_withdrawn(uint64_t after_us) {
    std::lock_guard<std::mutex> hold(live.lock);
    live.regrid = true;
    live.regrid_after_us = after_us;
    const auto kept =
        std::remove_if(live.pending.begin(), live.pending.end(),
                       [after_us](const Pending& p) { return p.stamp_us > after_us; });
    live.handed -= static_cast<uint64_t>(live.pending.end() - kept);
    live.pending.erase(kept, live.pending.end());
}

int live_open_with(const std::string& value, const std::string& soundfont, std::string* error) {
    midi_sink_fluid_silence();
    live.synth.soundfont = soundfont;
    if (!live.synth.create(live_rate_hz)) {
        *error =
            midi_sink_message(value, "cannot create the synthesizer: " + midi_sink_fluid_error());
        live_close_now();
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(live.lock);
        live.pending.clear();
        live.handed = 0;
        live.given = 0;
        live.timing = SynthLiveTiming{};
    }
    live.frames = 0;
    live.last_callback_us = 0;
    live.loop = DelayLockedLoop{};
    live.grid = SongGrid{};
    live.regrid = false;
    live.placed.clear();
    live.placed.reserve(MidiSinkWorker::capacity);
    std::string why;
    if (!live.audio_file.path.empty()) {
        if (!audio_file_open(live.synth.settings, &why)) {
            *error = midi_sink_message(value, "no audio output: " + why);
            live_close_now();
            return -1;
        }
    } else {
        live.driver = open_audio_driver(live.synth.settings, &why);
        if (live.driver == nullptr) {
            *error = midi_sink_message(value, "no audio output: " + why);
            live_close_now();
            return -1;
        }
    }
    // What the drivers tried before the one that opened said is no failure of the run.
    midi_sink_fluid_forget_error();
    live.value = value;
    live.worker.start(
        [] {
            // The thread hands each message on as soon as it is whole: as promptly as the
            // audio thread is woken, where the system grants it.
            apply_scheduling(pthread_self(), scheduling_for_this_process());
            live.synth.load_soundfont();
            live_check();
        },
        live_hand_on, nullptr, live_check, MidiSinkWorker::Placing{0, false, true}, live_withdrawn);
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

bool live_has_room() {
    return live.worker.has_room();
}

void live_write(uint8_t byte, uint64_t time_us) {
    live.worker.push(byte, time_us);
}

// What waits in the worker, what it handed on and the callback has yet to take (at once,
// so that a sink thread held up by a loaded machine cannot let the callback play it
// meanwhile), and on its thread (live_withdrawn) what it was handing on as this came.
void live_withdraw(uint64_t after_us) {
    live.worker.withdraw(after_us);
    live_withdrawn(after_us);
}

void live_flush() {
    live.worker.flush();
    live_wait_taken();
}

// Reports what went wrong while the sink ran: the soundfont that would not load, or an
// error of the audio output (FluidSynth's audio thread logs it and stops). What is
// stamped after the closing is dropped; the rest is played before the device closes.
int live_close(uint64_t time_us, std::string* error) {
    live_withdraw(time_us);
    live.worker.stop();
    live_wait_taken();
    std::string why;
    if (live.synth.soundfont_failed)
        why = "soundfont " + live.synth.soundfont +
              " could not be loaded: " + midi_sink_fluid_error();
    else if (midi_sink_fluid_failed())
        why = "audio output failed: " + midi_sink_fluid_error();
    const std::string file_path = output_shown_name(live.audio_file.path);
    live_close_now(why.empty());
    if (why.empty() && live.audio_file.write_errno != 0)
        why = "cannot write " + file_path + ": " + error_text(live.audio_file.write_errno);
    else if (why.empty() && !live.audio_file.failure.empty())
        why = "cannot write " + file_path + ": " + live.audio_file.failure;
    if (why.empty()) return 0;
    *error = midi_sink_message(live.value, why);
    return -1;
}

} // namespace

const MidiSinkOps midi_sink_synth{"synth",    true,          live_open,  live_has_room,
                                  live_write, live_withdraw, live_flush, live_close};

int midi_sink_synth_voices() {
    if (live.synth.synth == nullptr) return -1;
    return fluid_synth_get_active_voice_count(live.synth.synth);
}

SynthLiveTiming midi_sink_synth_timing() {
    std::lock_guard<std::mutex> hold(live.lock);
    return live.timing;
}

void midi_sink_synth_use_audio_file(const std::string& path) {
    live.audio_file.path = path;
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
