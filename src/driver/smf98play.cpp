// The smf98play program: start-up as smf98, then select a file, load it and run the
// player's key loop on it, until the selector is left with ESC or q.
#include "driver/smf98play.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver/driver.h"
#include "driver/render.h"
#include "driver/startup.h"
#include "driver/status.h"
#include "file_sel/file_sel.h"
#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/midi/midi_sink.h"
#include "platform/pc9801.h"
#include "platform/process.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

// The help before and after the SMF98_MIDI_OUT values.
constexpr char About[] =
    "Usage: smf98play [OPTIONS] [FILE | FOLDER]\n"
    "       smf98play --render wav:OUT|log:OUT [--serial] FILE\n"
    "Plays Standard MIDI Files and shows hex dumps of their header and tracks. A FILE is\n"
    "loaded and played at once; a FOLDER opens the selector there; without either the\n"
    "selector shows the current folder's *.std and *.mid files (cursor keys move,\n"
    "PageUp/PageDown and Home/End go further, RETURN chooses or enters a folder, ESC or q\n"
    "ends the program). In the player:\n"
    "\n"
    "  s          play from the start          z  stop\n"
    "  ]          one percent faster           :  one percent slower\n"
    "  p          convert the file, as smf98 does\n"
    "  @          dump the header              0-9, a-f  dump track 0 to 15\n"
    "  q, ESC     stop and go back to the selector\n"
    "Limits: a file of up to 122880 bytes and sixteen tracks; p converts as smf98 does,\n"
    "with its limits.\n"
    "\n"
    "  --board    MIDI interface: the MPU-401 board (the default)\n"
    "  --serial   MIDI interface: the RS-232C serial port\n"
    "  --render wav:OUT | log:OUT\n"
    "             no screen: play FILE to its end on a virtual clock, at the speed of the\n"
    "             CPU, into a WAV file (ending with the sound's release, at most 3 s\n"
    "             after the song) or a log of every byte with its time in microseconds\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n";
constexpr char After_options[] =
    " Without it the built-in\n"
    "synthesizer plays where a soundfont and an audio device are found.\n";

// The command line: the interface and the FILE or FOLDER.
struct Command_line {
    bool serial = false;
    const char* target = nullptr;
    const char* render = nullptr; // --render's destination
};

// Parses argv into *line. 0, or the exit status 2 with a message on standard error.
int parse_command_line(int argc, char** argv, Command_line* line) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--serial") {
            line->serial = true;
        } else if (options && arg == "--board") {
            line->serial = false;
        } else if (options && (arg == "--render" || arg.rfind("--render=", 0) == 0)) {
            if (arg == "--render" && i + 1 == argc) {
                std::fprintf(stderr, "smf98play: --render needs wav:FILE or log:FILE\n");
                return 2;
            }
            line->render = arg == "--render" ? argv[++i] : argv[i] + 9;
            if (!render_destination_ok(line->render)) {
                std::fprintf(stderr, "smf98play: --render takes wav:FILE or log:FILE, not %s\n",
                             line->render);
                return 2;
            }
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "smf98play: unknown option %s (see smf98play --help)\n", argv[i]);
            return 2;
        } else if (line->target != nullptr) {
            std::fprintf(stderr, "smf98play: one FILE or FOLDER only, not %s too\n", argv[i]);
            return 2;
        } else {
            line->target = argv[i];
        }
    }
    return 0;
}

// What the status line shows: the file in the player (null in the selector), and why no
// sound comes, until the first screen has been left.
const char* Player_file = nullptr;
std::string Silence_reason;

// Where the music goes: the board's MIDI OUT, or the serial port's, and what is connected
// to it. Without either nothing is sent at all.
std::string destination() {
    if (Midi_IF == 1) return platform::midi_sink_destination();
    if (Uarts != 0) return "serial: " + platform::midi_sink_destination();
    return "none (no MIDI board answered)";
}

void show_status() {
    // A sink that failed while playing ("log: No space left on device") stops the music, and
    // the failure stands where the destination was.
    const std::string failure = platform::midi_sink_failure();
    if (!failure.empty()) smf98play_stop_playback();
    if (Player_file == nullptr) {
        platform::console_set_status(Silence_reason.empty() ? selector_status_line(current_folder())
                                                            : "no sound: " + Silence_reason);
        return;
    }
    const std::string tail = Silence_reason.empty() ? "" : "no sound: " + Silence_reason;
    platform::console_set_status(player_status_line(
        Player_file, song_status(), failure.empty() ? destination() : failure, tail));
}

// Run on exit and on a termination signal: nothing may go on sounding or ticking.
void shutdown_player() {
    smf98play_stop_playback();
    platform::machine_stop();
}

// Loads the file and runs the player's key loop on it, playing from the start at once
// when asked. False when the load failed (its message stands on row 1).
bool play_file(const char* name, bool at_once) {
    message_line_start(); // the loader's message stays on row 1, clear of the grid
    if (load_file(name) != 0) return false;
    song_status_forget();
    Player_file = name;
    if (at_once) restart_play();
    show_status();
    on_play();
    smf98play_stop_playback();
    Player_file = nullptr;
    Silence_reason.clear();
    return true;
}

// A name the selector would offer as a song: *.mid or *.std, in any case.
bool named_like_a_song(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mid" || ext == ".std";
}

// The FILE or FOLDER of the command line. A folder becomes the current one; a file is
// loaded in its own folder and played. A folder named like a song was meant as a file:
// it gets the loader's message, as a chosen file would. True when the player ran.
bool start_at(const char* target) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path = target;
    if (fs::is_directory(path, error) && !named_like_a_song(path)) {
        if (platform::chdir(target) != 0) {
            message_line_start();
            platform::printf("%s can't open", target);
        }
        return false;
    }
    // The selector comes back in the file's folder; a file whose folder is missing keeps
    // its whole name for the loader's message.
    static std::string name;
    name = target;
    const fs::path folder = path.parent_path();
    if (!folder.empty() && fs::is_directory(folder, error) && path.has_filename() &&
        platform::chdir(folder.c_str()) == 0) {
        name = path.filename().string();
    }
    return play_file(name.c_str(), true);
}

} // namespace

void smf98play_stop_playback() {
    restore_timer(); // ends playback first when it runs
    notes_off();
}

void smf98play_cycle(const char* start) {
    bool played = start != nullptr && start_at(start);
    for (;;) {
        if (played) platform::clrscr(); // no dump left standing around the grid
        show_status();
        F_name = select_file("*.std", "*.mid");
        if (F_name == nullptr) return;
        Silence_reason.clear();
        played = play_file(F_name, false); // a failed load goes back to the selector
    }
}

int smf98play_run(int argc, char** argv, platform::Presenter presenter) {
    if (answer_info_option(argc, argv, "smf98play", About, After_options)) return 0;
    Command_line line;
    if (const int status = parse_command_line(argc, argv, &line); status != 0) return status;
    if (line.render != nullptr) {
        if (line.target == nullptr) {
            std::fprintf(stderr, "smf98play: --render needs a FILE to play\n");
            return 2;
        }
        return smf98play_render(line.render, line.serial, line.target);
    }
    const int status = program_start_on(line.serial, "smf98play", presenter);
    if (status != 0) return status;
    platform::at_shutdown(shutdown_player);
    Silence_reason = platform::midi_sink_fallback_reason();
    platform::console_set_idle(show_status);
    smf98play_cycle(line.target);
    platform::console_set_idle(nullptr);
    platform::console_set_status("");
    smf98play_stop_playback();
    return program_stop("smf98play");
}

int smf98play_main(int argc, char** argv) {
    return smf98play_run(argc, argv, platform::Presenter::terminal);
}
