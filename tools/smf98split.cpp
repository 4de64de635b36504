// smf98split: the batch converter. Splits format 0 Standard MIDI Files into format 1
// files with sixteen tracks, with the loader and converter of smf98, so that the bytes
// written are the ones smf98 writes. No screen, no MIDI machine.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "convert/convert.h"
#include "driver/startup.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

namespace {

constexpr char Program[] = "smf98split";

constexpr char Usage[] =
    "Usage: smf98split IN OUT\n"
    "       smf98split -d DIR IN...\n"
    "Splits a format 0 Standard MIDI File into a format 1 file with sixteen tracks, one per\n"
    "MIDI channel, byte for byte as smf98 does. Any bytes before the header chunk are kept.\n"
    "\n"
    "  -d DIR     write each output into DIR, under its input's file name\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "An existing output file is replaced only once the new one is completely written.\n"
    "Exit status: 0 when every file was converted, 1 when any failed, 2 for a usage error.\n";

enum class Mode { pair, directory, help, version, usage_error };

struct Request {
    // Starts as an error so that parse() can return early with only problem filled in.
    Mode mode = Mode::usage_error;
    std::string dir;
    std::vector<std::string> files;
    std::string problem;
};

// Arguments are taken left to right and the first decisive one wins: --help before a bad option
// shows the help, after it the error is reported. The choice between pair and directory waits
// until all operands are collected.
Request parse(int argc, char** argv) {
    Request r;
    bool options = true;
    bool have_dir = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--help") {
            r.mode = Mode::help;
            return r;
        }
        if (options && arg == "--version") {
            r.mode = Mode::version;
            return r;
        }
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "-d") {
            if (have_dir || i + 1 >= argc) {
                r.problem = have_dir ? "-d given twice" : "-d needs a directory";
                return r;
            }
            have_dir = true;
            // Takes the next argument as it stands, even if it begins with a dash, and steps past
            // it so it isn't read as an option or input.
            r.dir = argv[++i];
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            r.problem = "unknown option " + arg;
            return r;
        } else {
            // Also reached by a lone "-", which is too short to count as an option, and by
            // everything after "--".
            r.files.push_back(arg);
        }
    }
    // With -d one input or more will do; without it exactly two operands are needed, so three
    // files and no -d is a usage error.
    if (have_dir && !r.files.empty()) {
        r.mode = Mode::directory;
    } else if (!have_dir && r.files.size() == 2) {
        r.mode = Mode::pair;
    } else {
        r.problem = have_dir ? "no input file" : "expected IN OUT";
    }
    return r;
}

// Loads one input. The loader's own messages go to the screen, which this program does
// not have, so the reason is found out again here for standard error.
int load(const std::string& in, std::string* error) {
    // The loaded file is kept in state shared with the converter, which is why convert_to_file()
    // is given only the output name.
    if (get_file(in.c_str()) == 0) {
        return 0;
    }
    // Opening the file again tells one that can't be read from one that was refused for its size
    // or content.
    platform::Stream* probe = platform::fopen(in.c_str(), "rb");
    if (probe == nullptr) {
        *error = "can't read: " + platform::dos_error();
        return -1;
    }
    platform::fclose(probe);
    std::error_code ec;
    const auto size = std::filesystem::file_size(in, ec);
    // If the size can't be found out, the missing header is reported instead.
    if (!ec && size > static_cast<uintmax_t>(Read_limit)) {
        *error = "larger than " + std::to_string(Read_limit) + " bytes: nothing written";
    } else {
        *error = "no MThd header found: nothing written";
    }
    return -1;
}

int convert_one(const std::string& in, const std::string& out) {
    std::string error;
    // The order matters: conversion runs only after a successful load, and whichever step fails
    // leaves its reason in error.
    if (load(in, &error) != 0 || convert_to_file(out.c_str(), &error) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", Program, in.c_str(), error.c_str());
        return -1;
    }
    return 0;
}

int run(const Request& r) {
    if (r.mode == Mode::pair) {
        return convert_one(r.files[0], r.files[1]) == 0 ? 0 : 1;
    }
    int status = 0;
    // Two inputs of the same name would write the same output: the later one is refused
    // rather than replacing the earlier one's result.
    std::map<std::string, std::string> written;
    for (const std::string& in : r.files) {
        // Only the file name is kept, so a/x.mid and b/x.mid both map to x.mid inside DIR.
        const std::string out =
            (std::filesystem::path(r.dir) / std::filesystem::path(in).filename()).string();
        // emplace leaves an existing entry alone, so on a clash the iterator still points at the
        // first input, which the message names.
        const auto [it, fresh] = written.emplace(out, in);
        if (!fresh) {
            std::fprintf(stderr, "%s: %s: %s is already written from %s: nothing written\n",
                         Program, in.c_str(), out.c_str(), it->second.c_str());
            status = 1;
            continue;
        }
        // A failure marks the whole run as failed but the remaining inputs are still tried; status
        // never returns to 0.
        if (convert_one(in, out) != 0) {
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const Request r = parse(argc, argv);
    switch (r.mode) {
    case Mode::help:
        std::fputs(Usage, stdout);
        return 0;
    case Mode::version:
        std::printf("%s %s\n", Program, SMF98_VERSION);
        return 0;
    case Mode::usage_error:
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", Program, r.problem.c_str(), Program);
        return 2;
    case Mode::pair:
    case Mode::directory:
        break;
    }
    // Buffers are needed only for converting, so help, version and usage errors have already
    // returned. They are allocated once, reused for every input in run() and freed after it.
    if (alloc_buffers(Program) != 0) {
        return 1;
    }
    const int status = run(r);
    free_buffers();
    return status;
}
