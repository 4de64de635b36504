// The machine runs on its real clock as for the screen, without the console: the player
// starts each song as s does and the foreground waits for its end, looking at signals
// and the suspension between short sleeps.
#include "smf98play/no_screen.h"

#include <chrono>
#include <thread>

#include "cli/messages.h"
#include "platform/host/process.h"
#include "platform/machine/dispatcher.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "player/player.h"
#include "player/transport.h"
#include "smf98/startup.h"
#include "smf98play/smf98play.h"
#include "smf98play/status.h"
#include "ui/status_line.h"
#include "ui/ui.h"

namespace {

constexpr char Program[] = "smf98play";
// How often the foreground looks whether the song has ended or a signal came.
constexpr auto Look_period = std::chrono::milliseconds(10);

void suspend_no_screen() {
    transport_suspend();
    platform::midi_sink_flush(); // the notes' ends reach the sink before the process stops
}

void resume_no_screen() {
    transport_resume();
}

// Plays the loaded song to its end, or until a signal, a failed sink; false when it did
// not reach its end.
bool play_to_end() {
    restart_play();
    for (;;) {
        if (transport_at_end()) {
            // The last interrupt may have been taken ahead of its deadline, its bytes held
            // until then: they go out before the timer stops, which would drop them.
            platform::dispatcher_flush();
            return true;
        }
        if (platform::shutdown_requested() || !platform::midi_sink_failure().empty()) {
            return false;
        }
        platform::poll_suspend();
        std::this_thread::sleep_for(Look_period);
    }
}

} // namespace

int smf98play_no_screen(const std::vector<std::string>& files, const No_screen_options& options) {
    if (alloc_buffers(Program) != 0) return 1;
    platform::install_signal_handlers();
    platform::process_set_polling(true); // a signal is seen between two looks
    std::string error;
    if (platform::machine_start(&error) != 0) {
        cli::report(Program, error);
        platform::process_set_polling(false);
        free_buffers();
        return 2;
    }
    platform::at_shutdown(platform::machine_stop);
    platform::at_suspend(suspend_no_screen, resume_no_screen);
    choose_interface(options.serial);
    int status = 0;
    for (const std::string& file : files) {
        if (platform::shutdown_requested() || !platform::midi_sink_failure().empty()) break;
        if (!load_for_play(file.c_str()).loaded()) {
            cli::report(Program, file, cli::load_failure());
            status = 1;
            continue;
        }
        // A track whose event runs past its end plays up to that event, and is said.
        if (const std::string cut = cli::cut_event_line(loaded_song(), "played"); !cut.empty())
            cli::report(Program, file, cut);
        song_status_forget();
        if (!options.quiet) {
            const Song_status song = song_status();
            const std::string length = song.timed ? format_time(song.length_us) : "untimed";
            cli::report(Program, file, length + " on " + smf98play_destination());
        }
        const bool ended = play_to_end();
        smf98play_stop_playback(); // every note let go
        if (!ended) break;
    }
    platform::midi_sink_flush();
    const int sig = platform::shutdown_signal();
    platform::at_suspend(nullptr, nullptr);
    platform::process_set_polling(false);
    platform::machine_stop(); // the timer stopped before the buffers it plays from go
    free_buffers();
    error = platform::machine_stop_error();
    if (!error.empty()) {
        cli::report(Program, error);
        return 2;
    }
    return sig != 0 ? 128 + sig : status;
}
