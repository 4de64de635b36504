// The smf98 program: start-up, then select, load and convert until the selector is left.
#include "smf98/driver.h"

#include "cli/messages.h"
#include "convert/convert.h"
#include "file_sel/file_sel.h"
#include "platform/host/stdout_check.h"
#include "platform/sinks/midi_sink.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "ui/status_line.h"

char* F_name = nullptr;

namespace {

// The help before and after the SMF98_MIDI_OUT values.
constexpr char About[] =
    "Usage: smf98 [r]\n"
    "Splits a format 0 Standard MIDI File into a format 1 file with one track per MIDI\n"
    "channel. Choose a *.std or *.mid file of the current directory in the selector\n"
    "(cursor keys move, RETURN chooses or enters a directory, ESC or q ends the program)\n"
    "and type the new file's name.\n"
    "Limits: a file of up to 122880 bytes; a converted track of up to 65535 bytes, and\n"
    "131072 bytes for all sixteen. The new file replaces an existing one only once it is\n"
    "completely written; typing the loaded file's own name replaces it. A link to a\n"
    "regular file writes that file; any other link, or a name that is no regular file, is\n"
    "refused. (smf98split converts larger files and never replaces its inputs.)\n"
    "\n"
    "  r...       MIDI interface: the serial port (a first argument beginning with r);\n"
    "             anything else, or nothing, selects the MPU-401 board\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n";
constexpr char After_options[] = "\n";

// The status line: the folder and the selector's keys, whatever is on the screen.
void show_folder() {
    platform::console_set_status(selector_status_line(current_folder(), highlighted_name()));
}

} // namespace

void smf98_cycle() {
    for (;;) {
        F_name = select_file("*.std", "*.mid");
        if (F_name == nullptr) {
            return;
        }
        message_line_start();
        if (load_file(F_name) == 0) {
            format_convert();
        }
    }
}

int smf98_run(int argc, char** argv, platform::Presenter presenter) {
    if (answer_info_option(argc, argv, "smf98", About, After_options)) {
        return platform::finish_stdout("smf98");
    }
    // A log or WAV (SMF98_MIDI_OUT) that cannot be written is told as smf98play tells it.
    platform::midi_sink_file_phrase(cli::write_failure);
    const int status = program_start(argc, argv, "smf98", presenter);
    if (status != 0) {
        return status;
    }
    platform::console_set_idle(show_folder);
    smf98_cycle();
    platform::console_set_idle(nullptr);
    platform::console_set_status("");
    return program_stop("smf98");
}

int smf98_main(int argc, char** argv) {
    return smf98_run(argc, argv, platform::Presenter::terminal);
}
