// smf98split: the batch converter. Splits format 0 and format 1 Standard MIDI Files by
// channel into format 1 files with sixteen tracks (seventeen with the tempo map in a
// track of its own), with the loader and converter of smf98, so that for a format 0 file
// the bytes written are the ones smf98 writes; or merges them into one format 0 track.
// No screen, no MIDI machine.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/messages.h"
#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "platform/files/output_file.h"
#include "platform/host/stdout_check.h"
#include "platform/text/shown.h"
#include "smf/smf.h"
#include "smf98split/conversion.h"
#include "smf98split/split_writer.h"

namespace {

constexpr char Program[] = "smf98split";

constexpr char Usage[] =
    "Usage: smf98split [--format 0|1] [--conductor] [--omit-empty] [-v] IN OUT\n"
    "       smf98split [--format 0|1] [--conductor] [--omit-empty] [-v] -d DIR IN...\n"
    "Splits a format 0 or format 1 Standard MIDI File into a format 1 file with sixteen\n"
    "tracks, one per MIDI channel; a format 0 file byte for byte as smf98 does. A format 1\n"
    "file's tracks are first merged by time (events of one tick in track order); each of\n"
    "its tracks' names (track and instrument name) goes to the track of that track's first\n"
    "channel message. Other meta and sysex events go to the track of the latest channel\n"
    "message; the track where the input's end-of-track falls ends at its time, so the song\n"
    "keeps its length. Any bytes before the header chunk are kept; a format 0 file's track\n"
    "chunks after its first are ignored. Format 2 (independent patterns) is refused.\n"
    "System common and real-time status bytes (F1-FE) are read with their length on the\n"
    "MIDI wire, and a line says how many a file held.\n"
    "\n"
    "  --format 1   split by channel (the default)\n"
    "  --format 0   merge every track into one: a format 0 file of one track, each event at\n"
    "               its time, events of one tick in track order, every meta and sysex kept,\n"
    "               one end-of-track at the latest track's end\n"
    "  --conductor  split into seventeen tracks: the first holds the tempo map (tempo, time\n"
    "               and key signatures, SMPTE offset, markers), the next sixteen channels 1\n"
    "               to 16; other metas go with the channels as without it (a format 1\n"
    "               file's first track's names go to the first track)\n"
    "  --omit-empty write only the tracks that hold a channel message (and the conductor\n"
    "               track); the default writes all sixteen, as smf98 does\n"
    "  -v           one line per file: the channel messages of each channel (ch1 120 ...),\n"
    "               the conductor track's events, the chunks passed over, and with\n"
    "               --omit-empty the channel of each track written\n"
    "  -d DIR       write each output into DIR, under its input's file name\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "A track whose length runs past the end of the file is converted as far as it goes,\n"
    "and a line says how many bytes are missing.\n"
    "IN may be - for standard input, OUT - for standard output (refused on a terminal).\n"
    "Names are the exact host names given. An input is never replaced: an output that is\n"
    "the same file as an input (under any name or link) is refused.\n"
    "An output is written to a temporary file and renamed over its target only once it is\n"
    "complete and on disk. A link to a regular file is written through to that file; a\n"
    "dangling link, or a target that is not a regular file, is refused.\n"
    "Limits: files up to 67108864 bytes (64 MiB), a track up to 4294967295 bytes. smf98\n"
    "itself loads at most 122880 bytes, with 65535 bytes a track and 131072 for all tracks.\n"
    "Exit status: 0 when every file was converted, 1 when any failed, 2 for a usage error,\n"
    "128 + N when ended by signal N (its temporary file removed).\n";

enum class Mode { pair, directory, help, version, usage_error };

struct Request {
    Mode mode = Mode::usage_error;
    Convert_options convert; // the layout asked for
    bool verbose = false;    // -v: one line of figures per file
    std::string dir;
    std::vector<std::string> files;
    std::string problem;
};

// The options, short and long; getopt_long permutes them before the names, and "--" ends
// them.
constexpr char Short_options[] = ":vd:";
enum Long_option { Format = cli::Long_only, Conductor, Omit_empty, Help, Version };
constexpr option Long_options[] = {
    {"format", required_argument, nullptr, Format},
    {"conductor", no_argument, nullptr, Conductor},
    {"omit-empty", no_argument, nullptr, Omit_empty},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

Request parse(int argc, char** argv) {
    Request r;
    bool have_dir = false;
    for (bool first = true;; first = false) {
        const int c = cli::next_option(argc, argv, Short_options, Long_options, first);
        if (c == -1) break;
        switch (c) {
        case Help:
            r.mode = Mode::help;
            return r;
        case Version:
            r.mode = Mode::version;
            return r;
        case Format:
            if (std::strcmp(optarg, "0") != 0 && std::strcmp(optarg, "1") != 0) {
                r.problem = std::string("--format takes 0 or 1, not ") + optarg;
                return r;
            }
            r.convert.format = optarg[0] == '0' ? 0 : 1;
            break;
        case Conductor:
            r.convert.conductor = true;
            break;
        case Omit_empty:
            r.convert.omit_empty = true;
            break;
        case 'v':
            r.verbose = true;
            break;
        case 'd':
            if (have_dir) {
                r.problem = "-d given twice";
                return r;
            }
            have_dir = true;
            r.dir = optarg;
            break;
        case ':':
            r.problem = optopt == Format ? "--format needs 0 or 1" : "-d needs a directory";
            return r;
        default:
            r.problem = cli::refusal(argv, Long_options);
            return r;
        }
    }
    for (int i = optind; i < argc; ++i)
        r.files.emplace_back(argv[i]);
    if (r.convert.conductor && r.convert.format == 0) {
        r.problem = "--conductor splits: not with --format 0";
    } else if (r.convert.omit_empty && r.convert.format == 0) {
        r.problem = "--omit-empty splits: not with --format 0";
    } else if (have_dir && std::find(r.files.begin(), r.files.end(), "-") != r.files.end()) {
        r.problem = "-d takes no - (standard input has no file name)";
    } else if (have_dir && !r.files.empty()) {
        r.mode = Mode::directory;
    } else if (!have_dir && r.files.size() == 2) {
        r.mode = Mode::pair;
    } else {
        r.problem = have_dir ? "no input file" : "expected IN OUT";
    }
    return r;
}

// smf98's limits are those of the old machine's memory; this program has no such memory
// to fit. A file of up to 64 MiB is loaded (Split_read_limit), and a track may grow as
// long as a chunk length can say. The walk is the same for every event.

// Identity of a file on disk: the same device and inode are the same file under any
// name, through links too.
using File_id = std::pair<dev_t, ino_t>;

bool file_id(const std::string& path, File_id* id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    *id = File_id(st.st_dev, st.st_ino);
    return true;
}

// An input as messages name it: "-" is standard input.
std::string input_name(const std::string& in) {
    return in == "-" ? "on standard input" : in;
}

// One line on standard error about one input.
void report(const std::string& in, const std::string& text) {
    cli::report(Program, in, text);
}

// Where an output name writes: a link followed to the file it names, then the identity of
// that file's directory and its name there. Two names of one key are one target, without
// a look at what else the directory holds.
using Target_key = std::tuple<dev_t, ino_t, std::string>;

bool target_key(const std::string& out, Target_key* key) {
    std::filesystem::path p = out;
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(out.c_str(), nullptr);
        if (real == nullptr) {
            return false;
        }
        p = real;
        std::free(real);
    }
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
    if (::stat(dir.c_str(), &st) != 0) {
        return false;
    }
    *key = Target_key(st.st_dev, st.st_ino, p.filename().string());
    return true;
}

// The inputs and what has been written, by file identity and by target.
struct Batch {
    std::map<File_id, std::string> inputs;        // every input that exists
    std::map<Target_key, std::string> written;    // each output written, with its input
    std::map<std::string, std::string> output_of; // input of each output name written
};

// Loads one input: the file, or standard input for "-". The song, with the words of its
// failure in *error when it did not load.
const Song& load(const std::string& in, std::string* error) {
    const Load_limits limits = split_load_limits();
    const Song* song = nullptr;
    if (in == "-") {
        platform::Stream* stream = platform::fdopen(STDIN_FILENO, "rb");
        song = &load_smf_stream(stream, limits);
        platform::fclose(stream);
    } else {
        song = &load_smf(in.c_str(), limits);
    }
    if (!song->loaded()) *error = cli::load_failure(song->failure, song->reason);
    return *song;
}

int convert_one(const std::string& in, const std::string& out, const Request& r, Batch* batch) {
    std::string error;
    File_id target;
    const bool to_stdout = out == "-";
    const bool exists = !to_stdout && file_id(out, &target);
    if (to_stdout && ::isatty(STDOUT_FILENO)) {
        report(in, "standard output is a terminal: nothing written");
        return -1;
    }
    struct stat out_st {};
    if (to_stdout && ::fstat(STDOUT_FILENO, &out_st) == 0) {
        // Open for writing, appending or both, it would replace or grow the input.
        const auto input = batch->inputs.find(File_id(out_st.st_dev, out_st.st_ino));
        if (input != batch->inputs.end()) {
            report(in, "standard output is the input " + input_name(input->second) +
                           ", never replaced: nothing written");
            return -1;
        }
    }
    if (exists) {
        // A format 0 original cannot be rebuilt from its conversion: no input is replaced.
        const auto input = batch->inputs.find(target);
        if (input != batch->inputs.end()) {
            report(in, out + " is the input " + input_name(input->second) +
                           ", never replaced: nothing written");
            return -1;
        }
    }
    // The target before any work: one that cannot be written is refused at once.
    platform::OutputTarget checked;
    if (!to_stdout && !platform::output_check(out, &checked, &error)) {
        report(in, cli::write_failure(out, error));
        return -1;
    }
    Target_key key;
    const bool keyed = !to_stdout && target_key(out, &key);
    if (keyed) {
        const auto earlier = batch->written.find(key);
        if (earlier != batch->written.end()) {
            report(in, out + " is already written from " + earlier->second + ": nothing written");
            return -1;
        }
    }
    Convert_options options = r.convert;
    options.host_limits = true;
    options.release_source = true; // each input is converted once
    Converted converted;
    // Memory that runs out for one file's conversion ends that file alone: what it
    // allocated goes with the exception, and the next file starts afresh.
    int converted_ok = -1;
    try {
        converted_ok = load(in, &error).loaded() ? convert_loaded(options, &converted, &error) : -1;
    } catch (const std::bad_alloc&) {
        converted = Converted{};
        error = cli::memory_failure();
    }
    if (converted_ok != 0) {
        report(in, error);
        return -1;
    }
    platform::Stream* output =
        to_stdout ? platform::fdopen(STDOUT_FILENO, "wb") : split_writer_open(out, &error);
    if (output == nullptr ||
        write_chunks_to(converted, output, to_stdout ? "standard output" : out.c_str(), &error) !=
            0) {
        report(in, error);
        return -1;
    }
    if (keyed) {
        batch->written.emplace(key, in);
    }
    batch->output_of[out] = in;
    if (converted.damaged_track != 0) {
        report(in, damage_message(converted));
    }
    if (converted.cut_track != 0) {
        report(in, cut_message(converted));
    }
    if (converted.system_statuses != 0) {
        report(in, system_status_message(converted));
    }
    if (converted.gap_fillers != 0) {
        report(in, gap_message(converted));
    }
    const long ignored = converted.ignored_tracks;
    if (ignored > 0) {
        report(in, std::to_string(ignored) + (ignored == 1 ? " track chunk" : " track chunks") +
                       " after the first ignored: only the first is converted");
    }
    if (r.verbose) {
        report(in, converted_summary(converted));
    }
    return 0;
}

int run(const Request& r) {
    Batch batch;
    // Every input is known before the first output is written, so that no output replaces
    // an input given later.
    for (const std::string& in : r.files) {
        File_id id;
        struct stat st {};
        if (in != "-" && file_id(in, &id)) {
            batch.inputs.emplace(id, in);
        } else if (in == "-" && ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            batch.inputs.emplace(File_id(st.st_dev, st.st_ino), in); // a file given as < FILE
        }
        if (r.mode == Mode::pair) {
            break; // OUT is no input
        }
    }
    int status = 0;
    if (r.mode == Mode::pair) {
        status = convert_one(r.files[0], r.files[1], r, &batch) == 0 ? 0 : 1;
    } else {
        for (const std::string& in : r.files) {
            const std::string out =
                (std::filesystem::path(r.dir) / std::filesystem::path(in).filename()).string();
            if (convert_one(in, out, r, &batch) != 0) {
                status = 1;
            }
        }
    }
    // Outputs whose sync or rename failed after their input's turn, then the renames on
    // disk before the exit status says so.
    for (const WriteFailure& f : split_writer_finish()) {
        report(batch.output_of[f.name], cli::write_failure(f.name, f.reason));
        status = 1;
    }
    std::string sync_error;
    if (split_writer_sync_directories(&sync_error) != 0) {
        cli::report(Program, "can't sync the output directory: " + sync_error);
        status = 1;
    }
    return status;
}

// A termination signal removes the temporary file of the output being written and ends
// the program with 128 + the signal.
void on_termination(int sig) {
    platform::dos_remove_temporaries();
    _exit(128 + sig);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(sig, &sa, nullptr);
    }
}

// The load buffer (room for the largest file and one byte more) and the work buffer
// (smf98's size at first, larger when a file needs it). 0, or -1 with a message.
int alloc_buffers() {
    smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Split_read_limit + 1)),
                    Split_read_limit + 1);
    F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    Buffer = Buffer_top;
    if (Buffer_top == nullptr || F_buff == nullptr) {
        cli::report(Program, "not enough memory for the buffers");
        return -1;
    }
    return 0;
}

void free_buffers() {
    platform::farfree(F_buff);
    smf_free_buffer();
    F_buff = Buffer = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    const Request r = parse(argc, argv);
    switch (r.mode) {
    case Mode::help:
        platform::put_stdout(Usage);
        return platform::finish_stdout(Program);
    case Mode::version:
        platform::put_stdout((std::string(Program) + " " + SMF98_VERSION + "\n").c_str());
        return platform::finish_stdout(Program);
    case Mode::usage_error:
        return cli::usage_error(Program, r.problem);
    case Mode::pair:
    case Mode::directory:
        break;
    }
    install_signal_handlers();
    // Names are the host's own.
    platform::dos_use_host_names(true);
    // A status byte of a system common or real-time message in a track is read with its
    // length on the wire, as the sequencers and players that read the outputs read it.
    System_status_rule = System_rule::wire;
    // With -d each output's sync to disk and rename go on while the next file is converted.
    split_writer_background(r.mode == Mode::directory);
    if (alloc_buffers() != 0) {
        free_buffers();
        return 1;
    }
    int status = 1;
    try {
        status = run(r);
    } catch (const std::bad_alloc&) {
        // Memory ran out outside one file's conversion (each of those is caught there).
        cli::report(Program, cli::memory_failure());
    }
    free_buffers();
    return status;
}
