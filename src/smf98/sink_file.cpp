/*
 * Takes the file name out of a wav: or log: output value and tells whether another name reaches
 * that same file; the forms without a value read SMF98_MIDI_OUT on each call.
 */
#include "smf98/sink_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

std::string output_value() {
    const char* value = std::getenv("SMF98_MIDI_OUT");
    return value == nullptr ? "" : value;
}

} // namespace

std::string sink_file(const std::string& value) {
    // "wav:a.wav" gives "a.wav"; "synth", "WAV:a.wav" and a bare "log:" give an empty string.
    if (value.rfind("wav:", 0) == 0 || value.rfind("log:", 0) == 0) return value.substr(4);
    return "";
}

std::string sink_file() {
    return sink_file(output_value());
}

bool is_sink_file(const char* name, const std::string& value) {
    const std::string file = sink_file(value);
    struct stat a {};
    struct stat b {};
    // A file that does not exist yet fails stat, so it matches nothing.
    return !file.empty() && name != nullptr && ::stat(file.c_str(), &a) == 0 &&
           ::stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_sink_file(const char* name) {
    return is_sink_file(name, output_value());
}
