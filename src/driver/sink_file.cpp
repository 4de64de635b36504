/*
 * Reads the environment afresh on each call and compares files through stat, so a file that does
 * not exist matches nothing.
 */
#include "driver/sink_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

std::string sink_file() {
    const char* value = std::getenv("SMF98_MIDI_OUT");
    if (value == nullptr) return "";
    const std::string v = value;
    // Both prefixes are four characters long: "log:a.txt" gives "a.txt", a bare "wav:" the empty
    // name.
    if (v.rfind("wav:", 0) == 0 || v.rfind("log:", 0) == 0) return v.substr(4);
    return "";
}

bool is_sink_file(const char* name) {
    const std::string file = sink_file();
    struct stat a {};
    struct stat b {};
    return !file.empty() && name != nullptr && ::stat(file.c_str(), &a) == 0 &&
           ::stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
