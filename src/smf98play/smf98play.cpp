// The smf98play program: start-up as smf98, then select a file, load it and run the
// player's key loop on it, until the selector is left with ESC or q.
#include "smf98play/smf98play.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/messages.h"
#include "file_sel/file_sel.h"
#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/host/process.h"
#include "platform/host/stdout_check.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/text/error_text.h"
#include "platform/text/shown.h"
#include "player/channels.h"
#include "player/player.h"
#include "player/transport.h"
#include "smf/smf.h"
#include "smf98/driver.h"
#include "smf98/sink_file.h"
#include "smf98/startup.h"
#include "smf98play/no_screen.h"
#include "smf98play/render.h"
#include "smf98play/status.h"
#include "smf98play/timing_note.h"
#include "ui/status_line.h"
#include "ui/ui.h"

namespace {

// The help before and after the SMF98_MIDI_OUT values.
constexpr char About[] =
    "Usage: smf98play [OPTIONS] [FILE... | FOLDER]\n"
    "       smf98play --no-screen [-q] [OPTIONS] FILE...\n"
    "       smf98play --render wav:OUT|log:OUT [--serial] FILE\n"
    "Plays Standard MIDI Files and shows hex dumps of their header and tracks. FILEs are\n"
    "a playlist, played at once and in a row; a FOLDER opens the selector there; without\n"
    "either the selector shows the current folder's *.std and *.mid files (cursor keys\n"
    "move, PageUp/PageDown and Home/End go further, RETURN chooses or enters a folder,\n"
    "ESC or q ends the program). In the player:\n"
    "\n"
    "  s          play from the start          z  stop\n"
    "  ]          one percent faster           :  one percent slower\n"
    "  p          convert the file, as smf98 does\n"
    "  @          dump the header              0-9, a-f  dump track 0 to 15\n"
    "  t          dump the track of the number typed after track=\n"
    "  Space      pause / resume               Left, Right  5 seconds back / on\n"
    "  >, PageDown  next song                  <, PageUp  previous song\n"
    "             (without FILEs: the folder's songs in the selector's order)\n"
    "  l          loop the song on / off\n"
    "  v          the channel view on / off: Up, Down choose a channel, m mutes it,\n"
    "             o solos it; a dump key leaves the view\n"
    "  q, ESC     stop and go back to the selector\n"
    "  Ctrl-Z     suspend: every note is let go first; fg goes on where it was\n"
    "A FILE that cannot be read is named on standard error and never opens the selector.\n"
    "Limits: a file of up to 67108864 bytes (64 MiB), every track played; p converts as\n"
    "smf98 does, with its limits (a file of up to 122880 bytes).\n"
    "\n"
    "  --no-screen  play the FILEs in real time, one after another, with no screen (also\n"
    "             when standard output is not a terminal): one line per song on standard\n"
    "             error; FILE - (or /dev/stdin) reads the song from standard input\n"
    "  -q, --quiet  no line per song without the screen\n"
    "  -o, --output synth[:SF2] | alsa[:CLIENT:PORT] | wav:FILE | log:FILE | none\n"
    "             where the MIDI goes (over SMF98_MIDI_OUT, below)\n"
    "  -l, --list   list the ALSA sequencer's ports that -p takes, and exit\n"
    "  -p, --port CLIENT:PORT\n"
    "             the ALSA sequencer port to play to (a client name or number), as -o alsa:\n"
    "  --soundfont FILE\n"
    "             the synthesizer's soundfont (over SMF98_SOUNDFONT)\n"
    "  --gain DB  the synthesizer's gain (synth and wav) from -60 to 20 dB against full\n"
    "             scale (default -20 dB: no sample of the corpus songs clipped)\n"
    "  --tempo PERCENT\n"
    "             the tempo as a percentage of the file's, 1 to 1000, held over its tempo\n"
    "             events (] and : change it by one)\n"
    "  --transpose SEMITONES\n"
    "             every note moved by -127 to 127 semitones, except on channel 10 (drums);\n"
    "             a note moved past 0 or 127 is left out\n"
    "  --board    MIDI interface: the MPU-401 board (the default)\n"
    "  --serial   MIDI interface: the RS-232C serial port\n"
    "  --render wav:OUT | log:OUT\n"
    "             no screen: play FILE to its end on a virtual clock, at the speed of the\n"
    "             CPU, into a WAV file (ending with the sound's release, at most 3 s\n"
    "             after the song) or a log of every byte with its time in microseconds;\n"
    "             wav:- and log:- write standard output (refused on a terminal)\n"
    "  --reset gm|gs|xg|none\n"
    "             the sound module's reset before each song and --render, then 100 ms\n"
    "             (default none)\n"
    "  --no-sysex leave out the file's system exclusive messages\n"
    "  --timer exact|pc98\n"
    "             exact (the default): every event at the file's tempo map, to 0.4 us;\n"
    "             pc98: the old machine's arithmetic (up to 0.5% fast)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n";
constexpr char After_options[] =
    " Without it the built-in\n"
    "synthesizer plays where a soundfont and an audio device are found.\n";

constexpr char Program[] = "smf98play";

enum class Info { none, help, version };

// The command line: the interface, the reset and the FILEs or FOLDER.
struct Command_line {
    Info info = Info::none; // --help or --version asked
    bool serial = false;
    const char* target = nullptr;
    const char* render = nullptr;   // --render's destination
    std::vector<std::string> files; // two or more FILEs: the playlist
    const char* reset = "none";
    bool no_sysex = false;
    bool exact_timer = true;
    bool no_screen = false;    // --no-screen: play the FILEs without the screen
    bool quiet = false;        // -q: no line per song without the screen
    std::string output;        // -o's value (-p's as alsa:CLIENT:PORT); empty: SMF98_MIDI_OUT
    std::string output_option; // the option that gave it, as messages name it
    std::string soundfont;     // --soundfont
    long transpose = 0;        // --transpose, in semitones
    long tempo = 100;          // --tempo, percent of the file's tempo
    bool list_ports = false;   // -l: list the sequencer's ports and end
    double gain_db = platform::midi_sink_default_gain_db; // --gain
};

// Whether value names an output as -o takes it.
bool output_value_ok(const std::string& value) {
    const auto is = [&](const char* kind) {
        const size_t n = std::strlen(kind);
        return value == kind ||
               (value.rfind(kind, 0) == 0 && value.size() > n + 1 && value[n] == ':');
    };
    if (value == "none") return true;
    if (value.rfind("wav:", 0) == 0 || value.rfind("log:", 0) == 0) return value.size() > 4;
    if (value.rfind("alsa:", 0) == 0) {
        const size_t colon = value.find(':', 5);
        return colon != std::string::npos && colon > 5 && colon + 1 < value.size();
    }
    return is("synth") || value == "alsa";
}

// A whole number in [low, high], all of text.
bool whole_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
    *value = v;
    return true;
}

// The resets a sound module takes: General MIDI on, Roland GS reset, Yamaha XG system on.
constexpr unsigned char Reset_gm[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
constexpr unsigned char Reset_gs[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40,
                                      0x00, 0x7F, 0x00, 0x41, 0xF7};
constexpr unsigned char Reset_xg[] = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

// Sets the reset the player sends; false for a name it does not know.
bool choose_reset(const std::string& name) {
    if (name == "none") {
        Reset_sysex = nullptr;
        Reset_length = 0;
    } else if (name == "gm") {
        Reset_sysex = Reset_gm;
        Reset_length = sizeof Reset_gm;
    } else if (name == "gs") {
        Reset_sysex = Reset_gs;
        Reset_length = sizeof Reset_gs;
    } else if (name == "xg") {
        Reset_sysex = Reset_xg;
        Reset_length = sizeof Reset_xg;
    } else {
        return false;
    }
    return true;
}

// A name the selector would offer as a song: *.mid or *.std, in any case.
bool named_like_a_song(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mid" || ext == ".std";
}

// The options; getopt_long permutes them before the names, and "--" ends them.
enum Long_option {
    Board = cli::Long_only,
    Serial,
    Render,
    Reset,
    No_sysex,
    Timer,
    No_screen,
    Soundfont,
    Transpose,
    Gain,
    Tempo,
    Help,
    Version
};
constexpr char Short_options[] = ":qo:p:l";
constexpr option Long_options[] = {
    {"list", no_argument, nullptr, 'l'},
    {"output", required_argument, nullptr, 'o'},
    {"port", required_argument, nullptr, 'p'},
    {"soundfont", required_argument, nullptr, Soundfont},
    {"transpose", required_argument, nullptr, Transpose},
    {"gain", required_argument, nullptr, Gain},
    {"tempo", required_argument, nullptr, Tempo},
    {"no-screen", no_argument, nullptr, No_screen},
    {"quiet", no_argument, nullptr, 'q'},
    {"board", no_argument, nullptr, Board},
    {"serial", no_argument, nullptr, Serial},
    {"render", required_argument, nullptr, Render},
    {"reset", required_argument, nullptr, Reset},
    {"no-sysex", no_argument, nullptr, No_sysex},
    {"timer", required_argument, nullptr, Timer},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

// What an option without its value lacks.
std::string missing_value(int option) {
    switch (option) {
    case Render:
        return "--render needs wav:FILE or log:FILE";
    case Reset:
        return "--reset needs gm, gs, xg or none";
    case Timer:
        return "--timer needs exact or pc98";
    case 'o':
        return "-o needs synth[:SF2], alsa[:CLIENT:PORT], wav:FILE, log:FILE or none";
    case 'p':
        return "-p needs CLIENT:PORT";
    case Soundfont:
        return "--soundfont needs a FILE";
    case Transpose:
        return "--transpose needs SEMITONES";
    case Gain:
        return "--gain needs DB";
    case Tempo:
        return "--tempo needs PERCENT";
    default:
        break;
    }
    return "an option needs a value";
}

// Parses argv into *line. 0; -1 when --help or --version was answered (line->info holds
// the status); or the exit status 2 with a message on standard error.
int parse_command_line(int argc, char** argv, Command_line* line) {
    for (bool first = true;; first = false) {
        const int c = cli::next_option(argc, argv, Short_options, Long_options, first);
        if (c == -1) break;
        switch (c) {
        case Board:
            line->serial = false;
            break;
        case Serial:
            line->serial = true;
            break;
        case No_screen:
            line->no_screen = true;
            break;
        case 'q':
            line->quiet = true;
            break;
        case 'l':
            line->list_ports = true;
            break;
        case 'o':
        case 'p':
            if (!line->output.empty()) {
                return cli::usage_error(Program, "one output: -o or -p, once");
            }
            line->output_option = c == 'o' ? "-o" : "-p";
            line->output = c == 'o' ? optarg : std::string("alsa:") + optarg;
            if (!output_value_ok(line->output)) {
                return cli::usage_error(Program, line->output_option + " takes " +
                                                     (c == 'o' ? "synth[:SF2], alsa[:CLIENT:PORT], "
                                                                 "wav:FILE, log:FILE or none"
                                                               : "CLIENT:PORT") +
                                                     ", not " + optarg);
            }
            break;
        case Soundfont:
            line->soundfont = optarg;
            break;
        case Gain: {
            char* end = nullptr;
            errno = 0;
            line->gain_db = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(line->gain_db) ||
                line->gain_db < platform::midi_sink_min_gain_db ||
                line->gain_db > platform::midi_sink_max_gain_db) {
                return cli::usage_error(
                    Program, std::string("--gain takes decibels from -60 to 20, not ") + optarg);
            }
            break;
        }
        case Tempo:
            if (!whole_number(optarg, tempo_percent_min, tempo_percent_max, &line->tempo)) {
                return cli::usage_error(Program, "--tempo takes a percentage from " +
                                                     std::to_string(tempo_percent_min) + " to " +
                                                     std::to_string(tempo_percent_max) + ", not " +
                                                     optarg);
            }
            break;
        case Transpose:
            if (!whole_number(optarg, -127, 127, &line->transpose)) {
                return cli::usage_error(
                    Program,
                    std::string("--transpose takes semitones from -127 to 127, not ") + optarg);
            }
            break;
        case Render:
            line->render = optarg;
            if (!render_destination_ok(line->render)) {
                return cli::usage_error(Program, std::string("--render takes wav:FILE or "
                                                             "log:FILE, not ") +
                                                     optarg);
            }
            break;
        case Reset:
            line->reset = optarg;
            if (!choose_reset(line->reset)) {
                return cli::usage_error(
                    Program, std::string("--reset takes gm, gs, xg or none, not ") + optarg);
            }
            break;
        case No_sysex:
            line->no_sysex = true;
            break;
        case Timer:
            if (std::strcmp(optarg, "exact") != 0 && std::strcmp(optarg, "pc98") != 0) {
                return cli::usage_error(Program,
                                        std::string("--timer takes exact or pc98, not ") + optarg);
            }
            line->exact_timer = std::strcmp(optarg, "exact") == 0;
            break;
        case Help:
            line->info = Info::help;
            return -1;
        case Version:
            line->info = Info::version;
            return -1;
        case ':':
            return cli::usage_error(Program, missing_value(optopt));
        default:
            return cli::usage_error(Program, cli::refusal(argv, Long_options));
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (line->target == nullptr) line->target = argv[i];
        line->files.emplace_back(argv[i]);
    }
    // Several names are a playlist of files; a folder is one name alone.
    if (line->files.size() > 1) {
        std::error_code error;
        for (const std::string& name : line->files) {
            if (std::filesystem::is_directory(name, error) &&
                !named_like_a_song(std::filesystem::path(name))) {
                return cli::usage_error(Program, name + " is a folder: FILEs or one FOLDER");
            }
        }
    } else {
        line->files.clear();
    }
    return 0;
}

// The command line names one FOLDER, for the selector to open.
bool is_folder_target(const Command_line& line) {
    std::error_code error;
    return line.files.empty() && line.target != nullptr &&
           std::filesystem::is_directory(line.target, error) && !named_like_a_song(line.target);
}

// What the status line shows: the file in the player (null in the selector), and why no
// sound comes, until the first screen has been left.
const char* Player_file = nullptr;
std::string Silence_reason;
// The selector's first screen also tells how the timer thread is scheduled, unless it
// tells why no sound comes.
bool First_screen = true;
// The playlist of the command line's FILEs (whole paths) and the place in it of the song
// playing (-1: none).
std::vector<std::string> Playlist;
int Place = -1;

} // namespace

std::string smf98play_destination() {
    if (Midi_IF == 1) return platform::midi_sink_destination();
    if (Uarts != 0) return "serial: " + platform::midi_sink_destination();
    return "none (no MIDI board answered)";
}

namespace {

// On the first screen, when the terminal shows only part of the 25 rows: which part.
std::string cut_note() {
    const platform::Screen_shown v = platform::console_screen_shown();
    const bool rows_cut = v.first_row != 1 || v.last_row != platform::screen_rows;
    if (!First_screen || (!rows_cut && v.cols >= platform::screen_cols)) return "";
    std::string part;
    if (v.last_row < v.first_row) {
        part = "none of the screen's rows";
    } else {
        part = "rows " + std::to_string(v.first_row) + "-" + std::to_string(v.last_row);
        if (v.cols < platform::screen_cols)
            part += ", columns " + std::to_string(v.first_col) + "-" +
                    std::to_string(v.first_col + v.cols - 1);
        part += " of the screen";
    }
    return "this terminal shows " + part + "; 80 x 26 shows it all\n";
}

std::string destination() {
    return smf98play_destination();
}

void show_status() {
    // A sink that failed while playing ("log: No space left on device") stops the music, and
    // the failure stands where the destination was.
    const std::string failure = platform::midi_sink_failure();
    if (!failure.empty()) smf98play_stop_playback();
    // On the first screen the hint why no sound comes, and what part of the screen the
    // terminal shows, stand whole above the status line (over the screen's last rows when
    // the terminal has none below them).
    const std::string hint =
        cut_note() + (Silence_reason.empty() ? "" : "no sound: " + Silence_reason + "\n");
    const std::string timing = First_screen && Silence_reason.empty() ? timing_status() : "";
    // The line is laid out for the terminal's width, up to the old screen's 80 columns.
    const int cols = std::min(Status_cols, platform::console_cols());
    if (Player_file == nullptr) {
        platform::console_set_status(
            hint + selector_status_line(current_folder(), highlighted_name(), timing, cols));
        return;
    }
    std::string marks;
    if (Place >= 0)
        marks += "  " + std::to_string(Place + 1) + "/" + std::to_string(Playlist.size());
    if (Loop_song) marks += "  loop";
    platform::console_set_status(
        hint + player_status_line(real_name(Player_file), song_status(),
                                  failure.empty() ? destination() : failure, "", marks, cols));
}

// Between keys: the player's watch, then the status line.
void idle() {
    if (Player_file != nullptr) player_watch();
    show_status();
}

// The suspension of the process (Ctrl-Z) and its end.
void suspend_player() {
    transport_suspend();
    platform::midi_sink_flush(); // the notes' ends reach the sink before the process stops
}

void resume_player() {
    transport_resume();
    show_status();
}

// Run on exit and on a termination signal: nothing may go on sounding or ticking.
void shutdown_player() {
    smf98play_stop_playback();
    platform::machine_stop();
}

// A name as karaoke files have it: *.kar, in any case.
bool is_karaoke_name(const char* name) {
    std::string ext = std::filesystem::path(name).extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".kar";
}

// Loads the file and runs the player's key loop on it, playing from the start at once
// when asked. False when the load failed (its message stands on row 1).
bool play_file(const char* name, bool at_once) {
    message_line_start(); // the loader's message stays on row 1, clear of the grid
    if (load_play_file(name) != 0) return false;
    // A track whose event runs past its end plays up to that event: said on row 1, in
    // fewer words than on standard error so that it fits the screen's 80 columns.
    if (const cli::Cut_event cut = cli::song_cut_event(loaded_song()); cut.track != 0) {
        platform::printf("track %d: the event at byte %llu runs past the track (%llu bytes not "
                         "played)",
                         cut.track, static_cast<unsigned long long>(cut.at),
                         static_cast<unsigned long long>(cut.left));
    }
    Karaoke_named = is_karaoke_name(name);
    song_status_forget();
    Player_file = name;
    if (at_once) {
        restart_play();
    } else {
        park_timer(); // stopped in the player: nothing wakes the machine
    }
    show_status();
    on_play();
    smf98play_stop_playback();
    Player_file = nullptr;
    Silence_reason.clear();
    First_screen = false;
    return true;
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
            platform::printf("%s can't open", platform::shown(target).c_str());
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

// The song step entries from name in the selector's last listing (folders passed
// over), or null at either end.
const char* folder_neighbour(const char* name, int step) {
    const int count = static_cast<int>(File_name.size());
    int at = -1;
    for (int i = 0; i < count && at < 0; ++i) {
        if (std::strcmp(File_name[i].data(), name) == 0) at = i;
    }
    if (at < 0) return nullptr;
    for (int i = at + step; i >= 0 && i < count; i += step) {
        if (File_name[i][17] == 0) return File_name[i].data();
    }
    return nullptr;
}

// A WAV output whose file is the soundfont it is made with would replace the soundfont:
// refused (given: the option or variable as the user gave it). True when refused.
bool refuses_soundfont_target(const std::string& value, const std::string& given) {
    if (value.rfind("wav:", 0) != 0) return false;
    const std::string font = platform::midi_sink_find_soundfont();
    if (font.empty() || !is_sink_file(font.c_str(), value)) return false;
    cli::report(Program, given + " writes " + sink_file(value) + ", the soundfont: refused");
    return true;
}

} // namespace

void smf98play_reset() {
    Player_file = nullptr;
    Karaoke_named = false;
    Silence_reason.clear();
    Playlist.clear();
    Place = -1;
}

void smf98play_stop_playback() {
    restore_timer(); // ends playback first when it runs
    notes_off();
}

void smf98play_cycle(const char* start, const std::string& just_played) {
    bool played = start != nullptr && start_at(start);
    // The selector comes back with its highlight on the file just played.
    std::string last = played ? platform::dos_name_of(std::filesystem::path(start).filename()) : "";
    if (!just_played.empty()) {
        played = true;
        last = just_played;
    }
    for (;;) {
        if (played) platform::clrscr(); // no dump left standing around the grid
        show_status();
        F_name = select_file_at("*.std", "*.mid", last.empty() ? nullptr : last.c_str());
        if (F_name == nullptr) return;
        Silence_reason.clear();
        First_screen = false;
        played = play_file(F_name, false); // a failed load goes back to the selector
        // > and < go on through the folder's songs, in the selector's order.
        while (played &&
               (On_play_exit == Player_exit::next || On_play_exit == Player_exit::previous)) {
            const char* next = folder_neighbour(F_name, On_play_exit == Player_exit::next ? 1 : -1);
            if (next == nullptr) break;
            F_name = const_cast<char*>(next);
            platform::clrscr();
            played = play_file(F_name, true);
        }
        last = F_name;
    }
}

std::string smf98play_playlist(const std::vector<std::string>& files) {
    Playlist.clear();
    std::error_code error;
    for (const std::string& name : files) {
        const std::filesystem::path whole = std::filesystem::absolute(name, error);
        Playlist.push_back(error ? name : whole.string());
    }
    Advance_at_end = true;
    size_t i = 0;
    bool played = false;
    std::string last; // the DOS name of the song played last, in the current folder
    while (i < Playlist.size()) {
        Place = static_cast<int>(i);
        if (played) platform::clrscr();
        played = start_at(Playlist[i].c_str());
        if (played) last = platform::dos_name_of(std::filesystem::path(Playlist[i]).filename());
        // A file that cannot be played is passed over, its message left on row 1.
        const Player_exit exit = played ? On_play_exit : Player_exit::song_end;
        if (exit == Player_exit::leave) break;
        if (exit == Player_exit::previous) {
            i = i == 0 ? 0 : i - 1;
        } else {
            ++i;
        }
    }
    Place = -1;
    Advance_at_end = false;
    Playlist.clear();
    return last;
}

int smf98play_run(int argc, char** argv, platform::Presenter presenter) {
    const std::string after_options = After_options + timing_help();
    Command_line line;
    if (const int status = parse_command_line(argc, argv, &line); status > 0) return status;
    // A log or WAV that cannot be written is told as every other output is.
    platform::midi_sink_file_phrase(cli::write_failure);
    // smf98play's player, true to the file unless asked otherwise.
    Send_sysex = !line.no_sysex;
    Exact_timer = line.exact_timer;
    if (line.tempo != 100 && !Exact_timer) {
        return cli::usage_error(Program, "--tempo holds over the file's tempo with --timer exact "
                                         "only, not with pc98");
    }
    Tempo_percent = static_cast<unsigned>(line.tempo);
    if (line.info == Info::help) {
        print_help(About, after_options.c_str());
        return platform::finish_stdout(Program);
    }
    if (line.info == Info::version) {
        print_version(Program);
        return platform::finish_stdout(Program);
    }
    if (line.list_ports) {
        std::string listing, error;
        if (platform::midi_sink_list_ports(&listing, &error) != 0) {
            cli::report(Program, "-l", error);
            return 1;
        }
        platform::put_stdout(listing.c_str());
        return platform::finish_stdout(Program);
    }
    // What the command line chooses holds over the environment.
    if (!line.output.empty()) {
        if (line.render != nullptr) {
            return cli::usage_error(Program,
                                    "--render chooses the output: not with " + line.output_option);
        }
        // The environment is changed before any thread starts.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::setenv("SMF98_MIDI_OUT", line.output.c_str(), 1);
        platform::midi_sink_given_by(line.output_option, line.output_option == "-p" ? "alsa:" : "");
    }
    if (!line.soundfont.empty()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::setenv("SMF98_SOUNDFONT", line.soundfont.c_str(), 1);
    }
    platform::midi_sink_set_gain_db(line.gain_db);
    ::Transpose = static_cast<int>(line.transpose);
    if (line.render != nullptr) {
        if (line.target == nullptr) {
            return cli::usage_error(Program, "--render needs a FILE to play");
        }
        if (!line.files.empty()) {
            return cli::usage_error(Program, "--render plays one FILE");
        }
        if (is_sink_file(line.target, line.render)) {
            cli::report(Program, "--render writes " + sink_file(line.render) +
                                     ", the song to play: refused");
            return 2;
        }
        if (refuses_soundfont_target(line.render, "--render")) return 2;
        return smf98play_render(line.render, line.serial, line.target);
    }
    // Every song named (one FILE, or each of a playlist) is checked before anything starts.
    std::vector<std::string> songs = line.files;
    if (songs.empty() && line.target != nullptr) songs.emplace_back(line.target);
    for (const std::string& song : songs) {
        if (is_sink_file(song.c_str())) {
            const std::string given =
                line.output.empty() ? "SMF98_MIDI_OUT" : line.output_option + " " + line.output;
            cli::report(Program, given + " writes " + sink_file() + ", the song to play: refused");
            return 2;
        }
    }
    if (const char* value = std::getenv("SMF98_MIDI_OUT"); // NOLINT(concurrency-mt-unsafe)
        value != nullptr &&
        refuses_soundfont_target(
            value, line.output.empty() ? "SMF98_MIDI_OUT" : line.output_option + " " + line.output))
        return 2;
    // Without a terminal on standard output, or with the song on standard input (where
    // the screen takes its keys from), the FILEs play without the screen.
    const bool stdin_song = std::any_of(songs.begin(), songs.end(),
                                        [](const std::string& n) { return names_stdin(n); });
    const bool implicit = presenter == platform::Presenter::terminal && !songs.empty() &&
                          (::isatty(STDOUT_FILENO) != 1 || stdin_song);
    if (line.no_screen || implicit) {
        if (songs.empty()) return cli::usage_error(Program, "--no-screen needs a FILE to play");
        std::error_code error;
        for (const std::string& song : songs) {
            if (!names_stdin(song) && std::filesystem::is_directory(song, error) &&
                !named_like_a_song(song) && (line.no_screen || songs.size() > 1)) {
                return cli::usage_error(Program, song + " is a folder: --no-screen plays FILEs");
            }
        }
        if (line.no_screen || !std::filesystem::is_directory(songs[0], error) ||
            named_like_a_song(songs[0])) {
            return smf98play_no_screen(songs, No_screen_options{line.serial, line.quiet});
        }
    }
    // A FILE that cannot be read is named on standard error, before the screen starts, and
    // left out; the others play, and the status is 1 at the end. With none left, the
    // selector never opens.
    int unplayable = 0;
    std::vector<std::string> playable;
    if (!songs.empty() && !is_folder_target(line)) {
        if (alloc_buffers(Program) != 0) return 1;
        for (const std::string& song : songs) {
            if (const Song& loaded = load_for_play(song.c_str()); loaded.loaded()) {
                playable.push_back(song);
                // A track whose event runs past its end plays up to that event: said here,
                // before the screen starts.
                if (const std::string cut = cli::cut_event_line(loaded, "played"); !cut.empty())
                    cli::report(Program, song, cut);
            } else {
                cli::report(Program, song, cli::load_failure());
                unplayable = 1;
            }
        }
        smf_reset(); // no track left pointing into the buffers
        free_buffers();
        if (playable.empty()) return 1;
    }
    platform::console_set_any_size(true); // smf98play fits any terminal
    const int status = program_start_on(line.serial, "smf98play", presenter);
    if (status != 0) return status;
    platform::at_shutdown(shutdown_player);
    Silence_reason = platform::midi_sink_fallback_reason();
    First_screen = true;
    platform::console_set_idle(idle);
    platform::at_suspend(suspend_player, resume_player);
    if (playable.size() > 1) {
        const std::string last = smf98play_playlist(playable);
        smf98play_cycle(nullptr, last);
    } else {
        smf98play_cycle(playable.empty() ? line.target : playable[0].c_str());
    }
    platform::console_set_idle(nullptr);
    platform::console_set_status("");
    smf98play_stop_playback();
    const int stopped = program_stop(Program);
    return stopped != 0 ? stopped : unplayable;
}

int smf98play_main(int argc, char** argv) {
    return smf98play_run(argc, argv, platform::Presenter::terminal);
}
