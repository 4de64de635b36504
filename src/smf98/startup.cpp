/*
 * Takes a program from its arguments to a running machine and back down again, and loads songs in
 * between. Start-up goes through buffers, machine, console and interface in that order, and a step
 * that fails undoes the ones before it. The loaders read into the song's buffer allocated at
 * start-up, so they come after it, and they set the tick length only when a load succeeded.
 * Shutdown stops the console and the machine before it frees the buffers.
 */
#include "smf98/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/dos/dos.h"
#include "platform/host/process.h"
#include "platform/host/stdout_check.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/text/shown.h"
#include "player/player.h"
#include "smf/smf.h"
#include "smf98/sink_file.h"

namespace {

// What both programs hand on to the machine.
constexpr char Environment_help[] =
    "SMF98_MIDI_OUT chooses what the interface is connected to: synth, synth:SOUNDFONT,\n"
    "wav:FILE, alsa, alsa:CLIENT:PORT, log:FILE, none or absent.";

} // namespace

// Looks at every argument up to "--", so "r --help" still prints the help, and the first of the
// two options wins. True means the answer is printed and the caller should finish without starting
// the machine.
bool answer_info_option(int argc, char** argv, const char* program, const char* about,
                        const char* after_options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break; // what follows names files
        if (std::strcmp(argv[i], "--help") == 0) {
            print_help(about, after_options);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            print_version(program);
            return true;
        }
    }
    return false;
}

void print_help(const char* about, const char* after_options) {
    platform::put_stdout(about);
    platform::put_stdout(Environment_help);
    platform::put_stdout(after_options);
}

void print_version(const char* program) {
    platform::put_stdout((std::string(program) + " " + SMF98_VERSION + "\n").c_str());
}

int alloc_buffers(const char* program) {
    // The load buffer is the song's from here on (a load of an earlier pair may have
    // grown the old one: the new one is smf98's size again).
    smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
    // Buffer copies Buffer_top, so this must follow smf_take_buffer, which changes it.
    Buffer = Buffer_top;
    F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    // Either block may be the one that failed; both are given up, so a failure leaves no half pair
    // behind.
    if (Buffer_top == nullptr || F_buff == nullptr) {
        free_buffers();
        std::fprintf(stderr, "%s: not enough memory for two buffers of %ld bytes\n", program,
                     Buffer_size);
        return -1;
    }
    return 0;
}

// F_buff is freed directly, but the load buffer only through the song that owns it. Buffer merely
// points into that block, so it is cleared, not freed.
void free_buffers() {
    platform::farfree(F_buff);
    F_buff = nullptr;
    smf_free_buffer();
    Buffer = nullptr;
}

// Only the first letter counts, in lower case: "rs" selects the serial port, "R" does not.
void set_interface(int argc, char** argv) {
    choose_interface(argc > 1 && argv[1][0] == 'r');
}

void choose_interface(bool serial) {
    if (serial) {
        Midi_IF = 0;
        Uartd = platform::usart_data_port;
        Uartc = platform::usart_control_port;
        Uarts = platform::usart_control_port;
        set_rs232c();
        return;
    }
    // When this returns nonzero, Midi_IF and the three ports keep their earlier values and nothing
    // is printed.
    if (set_midi_boad() == 0) {
        Midi_IF = 1;
        platform::printf("MPU OK");
        Uartd = platform::mpu_data_port;
        Uartc = platform::mpu_command_port;
        Uarts = platform::mpu_command_port;
    }
}

namespace {

// The MIDI output's own file would be overwritten by the music it plays: refused with a
// message at the cursor.
bool refused_as_sink(const char* file_name) {
    if (!is_sink_file(file_name)) return false;
    platform::printf("%s is the file of SMF98_MIDI_OUT, not loaded",
                     platform::shown(file_name).c_str());
    return true;
}

} // namespace

// The sink check comes before the load, so a refused file leaves the current song as it was.
// get_file has already printed its message when it fails.
int load_file(const char* file_name) {
    if (refused_as_sink(file_name)) return -1;
    if (get_file(file_name) != 0) {
        return -1;
    }
    tempo_after_load();
    return 0;
}

bool names_stdin(const std::string& name) {
    return name == "-" || name == "/dev/stdin";
}

// Prints nothing; the caller checks loaded() on the result. That is the one current song, so the
// next load changes what the reference shows.
const Song& load_for_play(const char* file_name) {
    const Load_limits limits = play_load_limits();
    if (!names_stdin(file_name)) {
        const Song& song = load_smf(file_name, limits);
        if (song.loaded()) tempo_after_load();
        return song;
    }
    // The stream gets a duplicate of the descriptor, so the fclose below leaves standard input
    // itself open.
    platform::Stream* stream = platform::fdopen(::dup(STDIN_FILENO), "rb");
    if (stream == nullptr) return load_smf(file_name, limits); // the system's reason
    const Song& song = load_smf_stream(stream, limits);
    platform::fclose(stream);
    if (song.loaded()) tempo_after_load();
    return song;
}

int load_play_file(const char* file_name) {
    if (refused_as_sink(file_name)) return -1;
    // Asked for again here only to word the message; load_for_play gets its own copy.
    const Load_limits limits = play_load_limits();
    const Song& song = load_for_play(file_name);
    if (!song.loaded()) {
        std::string message =
            load_message(song.failure, platform::shown(file_name).c_str(), limits);
        // smf98's words, then the system's reason for a file that cannot be read.
        if (song.failure == Load_error::cant_open) message += ": " + song.reason;
        platform::printf("%s", message.c_str());
        return -1;
    }
    return 0;
}

void message_line_start() {
    platform::gotoxy(1, 1);
    // An empty string padded to the screen's width blanks the row; the cursor then has to go back
    // to its start.
    platform::printf("%*s", platform::screen_cols, "");
    platform::gotoxy(1, 1);
}

int program_start(int argc, char** argv, const char* program, platform::Presenter presenter) {
    return program_start_on(argc > 1 && argv[1][0] == 'r', program, presenter);
}

// Returns 0 when running, 1 when the buffers or the terminal console fail, and 2 when the machine
// does not start.
int program_start_on(bool serial, const char* program, platform::Presenter presenter) {
    if (alloc_buffers(program) != 0) {
        return 1;
    }
    std::string error;
    if (platform::machine_start(&error) != 0) {
        std::fprintf(stderr, "%s: %s\n", program, platform::shown(error).c_str());
        free_buffers();
        return 2;
    }
    // A termination signal still closes the sink cleanly.
    platform::at_shutdown(platform::machine_stop);
    if (presenter == platform::Presenter::terminal) {
        platform::install_signal_handlers();
        if (platform::console_start_terminal() != 0) {
            std::fprintf(stderr, "%s: %s\n", program,
                         platform::shown(platform::console_error()).c_str());
            platform::midi_sink_drop_output(); // nothing played: an old log or WAV stays
            platform::machine_stop();
            free_buffers();
            return 1;
        }
    } else if (platform::console_presenter() != platform::Presenter::headless) {
        // A console that is already headless is kept as it stands, not started again.
        platform::console_start_headless();
    }
    // Last, because it may print "MPU OK" on the console started above.
    choose_interface(serial);
    return 0;
}

int program_stop(const char* program) {
    platform::console_stop();
    platform::machine_stop(); // the timer stopped before the buffers it plays from go
    free_buffers();
    // Read after machine_stop, so that an error met while stopping also turns the exit status into
    // 2.
    const std::string error = platform::machine_stop_error();
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", program, platform::shown(error).c_str());
    return 2;
}
