// The smf98play program: start-up as smf98, then select a file, load it and run the
// player's key loop on it, until the selector is left with ESC or q.
#include "driver/smf98play.h"

#include <iterator>

#include "driver/driver.h"
#include "driver/startup.h"
#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/machine/machine.h"
#include "platform/process.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

// The help before and after the options both programs take.
constexpr char About[] =
    "Usage: smf98play [r]\n"
    "Plays Standard MIDI Files and shows hex dumps of their header and tracks. Choose a\n"
    "*.std or *.mid file of the current directory in the selector (cursor keys move,\n"
    "RETURN chooses or enters a directory, ESC or q ends the program), then:\n"
    "\n"
    "  s          play from the start          z  stop\n"
    "  ]          one percent faster           :  one percent slower\n"
    "  p          convert the file, as smf98 does\n"
    "  @          dump the header              0-9, a-f  dump track 0 to 15\n"
    "  q, ESC     stop and go back to the selector\n"
    "Limits: a file of up to 122880 bytes and sixteen tracks; p converts as smf98 does,\n"
    "with its limits.\n"
    "\n";
constexpr char After_options[] =
    " Without it the built-in\n"
    "synthesizer plays where a soundfont and an audio device are found.\n";

constexpr char Selector_keys[] = "smf98play  cursor keys move  RETURN choose  ESC or q end";
// The legend after the file's name: the first that fits beside it in 80 columns (the
// last one does for every 8.3 name).
constexpr const char* Player_keys[] = {
    "s play z stop ] faster : slower p convert @ header 0-9 a-f tracks q back",
    "s play z stop ] faster : slower p convert @ header 0-f track q back",
    "s play z stop ] fast : slow p convert @ header 0-f track q back",
};

// Run on exit and on a termination signal: nothing may go on sounding or ticking.
void shutdown_player() {
    smf98play_stop_playback();
    platform::machine_stop();
}

} // namespace

std::string smf98play_status(const char* file_name) {
    if (file_name == nullptr) return Selector_keys;
    const std::string name = file_name;
    for (const char* keys : Player_keys) {
        const std::string line = name + "  " + keys;
        if (line.size() <= static_cast<size_t>(platform::screen_cols)) return line;
    }
    return name + "  " + Player_keys[std::size(Player_keys) - 1];
}

void smf98play_stop_playback() {
    restore_timer(); // ends playback first when it runs
    notes_off();
}

void smf98play_cycle() {
    bool played = false;
    for (;;) {
        if (played) platform::clrscr(); // no dump left standing around the grid
        platform::console_set_status(smf98play_status(nullptr));
        F_name = select_file("*.std", "*.mid");
        if (F_name == nullptr) return;
        played = false;
        message_line_start(); // the loader's message stays on row 1, clear of the grid
        if (load_file(F_name) != 0) continue; // back to the selector, as smf98 does
        platform::console_set_status(smf98play_status(F_name));
        on_play();
        smf98play_stop_playback();
        played = true;
    }
}

int smf98play_run(int argc, char** argv, platform::Presenter presenter) {
    if (answer_info_option(argc, argv, "smf98play", About, After_options)) return 0;
    const int status = program_start(argc, argv, "smf98play", presenter);
    if (status != 0) return status;
    platform::at_shutdown(shutdown_player);
    smf98play_cycle();
    platform::console_set_status("");
    smf98play_stop_playback();
    return program_stop("smf98play");
}

int smf98play_main(int argc, char** argv) {
    return smf98play_run(argc, argv, platform::Presenter::terminal);
}
