// smf98play --render: the song loaded, the machine assembled on the virtual clock with the
// destination as its sink, and the player started as the key s starts it; then the
// dispatcher runs the interrupts free, deadline after deadline, until every track has
// ended. The same interrupt, tick handler, timer and devices run as in real time: only
// the clock differs.
#include "smf98play/render.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/messages.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/files/output_file.h"
#include "platform/host/process.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_wav.h"
#include "platform/text/shown.h"
#include "player/player.h"
#include "player/song_map.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "smf98play/status.h"
#include "ui/status_line.h"
#include "ui/ui.h"

namespace {

constexpr char Program[] = "smf98play";

// What runs between two looks at signals and the progress line: at most this many
// interrupts, or this much of the song.
constexpr int64_t Batch_interrupts = 1 << 14;
constexpr uint64_t Batch_us = 1'000'000;

bool song_over(void*) {
    for (const track_state& t : Midi) {
        if (t.pointer != nullptr) return false;
    }
    return true;
}

// Moves the machine over the interrupts to come in which nothing but counting happens,
// leaving the next one that plays an event to run as ever. Whether it moved.
bool skip_silence() {
    return skip_idle_interrupts(idle_interrupts()) > 0;
}

struct Batch {
    uint64_t until_us; // the batch ends when the clock reaches it
    bool skipped;      // a stretch without events was moved over in it
};

// Asked before each interrupt of a batch: the quiet interrupts to come are moved over at
// once, and the batch ends with the song, or when the clock is at the batch's end.
bool batch_over(void* context) {
    auto* batch = static_cast<Batch*>(context);
    if (song_over(nullptr)) return true;
    batch->skipped = skip_silence() || batch->skipped;
    return song_over(nullptr) || platform::clock_now_us() >= batch->until_us;
}

using platform::shown;

// The columns of the terminal on standard error; 0 when unknown.
int stderr_columns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// name followed by rest in fewer than cols columns, so that the terminal never wraps the
// line (a wrapped line is not redrawn in place: each update would scroll). The name gives
// way in its middle; with no room for it, the figures alone, cut at their end.
std::string fitted_line(const std::string& name, const std::string& rest, int cols) {
    std::string whole = name + rest;
    if (cols <= 0 || platform::text_columns(whole) < cols) return whole;
    const int room = cols - 1 - platform::text_columns(rest) - 1; // one for the ellipsis
    if (room < 4) { // the figures alone, after the name's ": "
        const std::string figures = rest.substr(std::min<size_t>(2, rest.size()));
        return figures.substr(0, platform::text_fit(figures, cols - 1));
    }
    const std::string head = name.substr(0, platform::text_fit(name, room - room / 2));
    size_t tail = name.size(); // the start of the longest end in room / 2 columns
    while (tail > 0) {
        size_t prev = tail - 1;
        while (prev > 0 && (static_cast<unsigned char>(name[prev]) & 0xC0) == 0x80)
            --prev;
        if (platform::text_columns(name.substr(prev)) > room / 2) break;
        tail = prev;
    }
    return head + "\u2026" + name.substr(tail) + rest;
}

// The progress line on a terminal's standard error: the part of the song rendered, the
// time it took and the speed against real time, in one row of the terminal. Redrawn at
// most ten times a second.
class Progress {
  public:
    Progress(const char* file, uint64_t length_us)
        : on_(::isatty(STDERR_FILENO) == 1), file_(shown(file)), length_us_(length_us),
          start_(std::chrono::steady_clock::now()), last_(start_) {}

    // last: the final line, ended; complete: the song rendered to its end.
    void show(uint64_t song_us, bool last = false, bool complete = false) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double wall_s = std::chrono::duration<double>(now - start_).count();
        std::string line = ": ";
        char buf[96];
        if (length_us_ > 0) {
            const uint64_t percent =
                complete ? 100 : std::min<uint64_t>(99, song_us * 100 / length_us_);
            std::snprintf(buf, sizeof buf, "%3u%%  ", static_cast<unsigned>(percent));
            line += buf;
        }
        line += format_time(song_us) + " of song in ";
        std::snprintf(buf, sizeof buf, "%.1f s", wall_s);
        line += buf;
        if (wall_s > 0.05) {
            std::snprintf(buf, sizeof buf, ", %.0fx real time", double(song_us) / 1e6 / wall_s);
            line += buf;
        }
        line = fitted_line(file_, line, stderr_columns());
        std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
        std::fflush(stderr);
    }

  private:
    bool on_;
    std::string file_;
    uint64_t length_us_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace

bool render_destination_ok(const std::string& value) {
    return (value.rfind("wav:", 0) == 0 || value.rfind("log:", 0) == 0) && value.size() > 4;
}

namespace {

// The device and inode of a file to read: standard input for "-", else the name. False when
// it is none.
bool input_id(const std::string& name, dev_t* dev, ino_t* ino) {
    struct stat st {};
    if ((names_stdin(name) ? ::fstat(STDIN_FILENO, &st) : ::stat(name.c_str(), &st)) != 0)
        return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// Why standard output, a regular file, may not take the render: it is the song, or the
// soundfont a WAV is made with. Empty when it may.
std::string standard_output_refusal(const platform::OutputTarget& target, const std::string& dest,
                                    const char* file) {
    if (target.ino == 0) return "";
    dev_t dev = 0;
    ino_t ino = 0;
    if (input_id(file, &dev, &ino) && dev == target.dev && ino == target.ino) {
        return names_stdin(file)
                   ? "standard output is the song on standard input: refused"
                   : std::string("standard output is ") + file + ", the song to play: refused";
    }
    const std::string font =
        dest.rfind("wav:", 0) == 0 ? platform::midi_sink_find_soundfont() : std::string();
    if (!font.empty() && input_id(font, &dev, &ino) && dev == target.dev && ino == target.ino)
        return "standard output is the soundfont " + font + ": refused";
    return "";
}

// Ends a render before its output was opened: nothing written.
int render_given_up(int status) {
    free_buffers();
    platform::process_set_polling(false);
    return status;
}

} // namespace

int smf98play_render(const std::string& dest, bool serial, const char* file) {
    // A termination signal from here on is seen between two steps: during the load it ends
    // the render with nothing written.
    platform::install_signal_handlers();
    platform::process_set_polling(true);
    // The output's target first: one that cannot be written is refused before any work.
    // "-" is standard output, checked against the song and the soundfont.
    const std::string out = dest.substr(4);
    platform::output_name_standard_output(out == "-");
    platform::OutputTarget target;
    std::string reason;
    if (!platform::output_check(out, &target, &reason)) {
        cli::report(Program, "--render " + dest,
                    out == "-" ? reason + ": nothing written" : cli::write_failure(out, reason));
        return render_given_up(2);
    }
    if (const std::string refused = standard_output_refusal(target, dest, file);
        target.standard_output && !refused.empty()) {
        cli::report(Program, "--render " + dest, refused);
        return render_given_up(2);
    }
    if (alloc_buffers(Program) != 0) return render_given_up(1);
    // A file that does not load writes nothing.
    if (load_play_file(file) != 0) {
        cli::report(Program, file, cli::load_failure());
        return render_given_up(1);
    }
    if (platform::shutdown_requested()) return render_given_up(128 + platform::shutdown_signal());
    // A track whose event runs past its end is rendered up to that event, and said.
    if (const std::string cut = cli::cut_event_line(loaded_song(), "played"); !cut.empty())
        cli::report(Program, file, cut);
    const Song_status song = song_status();
    // A WAV holds at most 4 GiB: a song whose sound would not fit is refused before any
    // work. Its sound runs from its first event, not from tick 0.
    if (dest.rfind("wav:", 0) == 0 && song.timed) {
        uint32_t first_tick = UINT32_MAX;
        for (size_t i = 0; i < Ch_top.size(); ++i) {
            const track_state t = primed_track(Ch_top[i], Ch_end[i]);
            if (t.pointer != nullptr) first_tick = std::min(first_tick, t.time);
        }
        const uint64_t lead_us =
            first_tick == UINT32_MAX || first_tick == 0 ? 0 : song_ticks_to_us(first_tick - 1);
        const uint64_t sound_us = song.length_us - std::min(song.length_us, lead_us);
        if (sound_us > platform::wav_longest_us) {
            std::fprintf(stderr,
                         "%s: --render %s: the song lasts %s, longer than a WAV file holds (%s)\n",
                         Program, shown(dest).c_str(), format_time(sound_us).c_str(),
                         format_time(platform::wav_longest_us).c_str());
            return render_given_up(2);
        }
    }

    // A termination signal is seen between two batches of interrupts: the output is
    // finished with what was rendered, a WAV put in place. Also while the sink opens.
    platform::clock_use_virtual(true);
    platform::dispatcher_set_free_running(true);
    // The destination is the machine's sink, named as SMF98_MIDI_OUT names one.
    ::setenv("SMF98_MIDI_OUT", dest.c_str(), 1); // NOLINT(concurrency-mt-unsafe): one thread yet
    platform::midi_sink_given_by("--render");
    std::string error;
    if (platform::machine_start(&error) != 0) {
        cli::report(Program, error);
        platform::dispatcher_set_free_running(false);
        platform::process_set_polling(false);
        free_buffers();
        return 2;
    }
    platform::at_shutdown(platform::machine_stop);
    choose_interface(serial);

    restart_play(); // as s starts it: the --reset first
    const uint64_t start_us = platform::clock_now_us();
    Progress progress(file, song.timed ? song.length_us : 0);
    // The sound rendered so far reaches heard_us: after a fast-forward, a WAV catches up a
    // second of song at a time, so that a signal is seen meanwhile (a long note can be an
    // hour of sound).
    const bool wav = dest.rfind("wav:", 0) == 0;
    uint64_t heard_us = start_us;
    while (!song_over(nullptr) && !platform::shutdown_requested()) {
        // Time without events costs nothing: before each interrupt, the interrupts in which
        // the tick handler would only count are moved over at once, the handler's counts
        // with counter 0's periods. Counter 0 always counts while the player plays; should
        // it stop, nothing more comes.
        Batch batch{platform::clock_now_us() + Batch_us, false};
        if (platform::dispatcher_run_free(batch_over, &batch, Batch_interrupts) == 0 &&
            !batch.skipped)
            break;
        platform::midi_sink_flush(); // a sink with a queue of its own catches up
        for (; wav && heard_us + Batch_us < platform::clock_now_us(); heard_us += Batch_us) {
            if (platform::shutdown_requested()) break;
            platform::midi_sink_wav_render_to(heard_us + Batch_us);
            progress.show(heard_us + Batch_us - start_us);
        }
        if (platform::shutdown_requested()) break;
        // A WAV keeps up with the clock, also through a long silence or a long note.
        heard_us = platform::clock_now_us();
        platform::midi_sink_wav_render_to(heard_us);
        progress.show(heard_us - start_us);
    }
    // Stopped by a signal while catching up: the WAV ends where its sound got to.
    const uint64_t end_us =
        wav ? std::min(heard_us, platform::clock_now_us()) : platform::clock_now_us();
    platform::midi_sink_wav_release(end_us);
    const int sig = platform::shutdown_signal();
    progress.show(end_us - start_us, true, sig == 0);
    restore_timer();
    platform::process_set_polling(false);
    free_buffers();
    platform::machine_stop();
    platform::dispatcher_set_free_running(false);
    error = platform::machine_stop_error();
    if (!error.empty()) {
        cli::report(Program, error);
        return 2;
    }
    return sig != 0 ? 128 + sig : 0;
}
