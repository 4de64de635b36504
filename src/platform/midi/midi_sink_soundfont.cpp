// The soundfont: where it is looked for, and the check that a file is one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/midi/midi_sink.h"
#include "platform/midi/midi_sink_internal.h"
#include "platform/midi/midi_sink_test_hooks.h"

namespace platform {
namespace {

const std::vector<std::string> usual_soundfont_places = {
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2",
    "/usr/share/soundfonts",
};
std::vector<std::string> soundfont_places = usual_soundfont_places;

} // namespace

std::string midi_sink_find_soundfont() {
    const char* chosen = std::getenv("SMF98_SOUNDFONT");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    namespace fs = std::filesystem;
    for (const std::string& place : soundfont_places) {
        std::error_code ec;
        if (fs::is_directory(place, ec)) {
            std::vector<std::string> found;
            for (const auto& entry : fs::directory_iterator(place, ec)) {
                if (entry.path().extension() == ".sf2") found.push_back(entry.path().string());
            }
            std::sort(found.begin(), found.end());
            for (const std::string& path : found) {
                if (midi_sink_check_soundfont(path).empty()) return path;
            }
        } else if (midi_sink_check_soundfont(place).empty()) {
            return place;
        }
    }
    return "";
}

void midi_sink_set_soundfont_search(const std::vector<std::string>& places) {
    soundfont_places = places.empty() ? usual_soundfont_places : places;
}

std::string midi_sink_check_soundfont(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    unsigned char head[12] = {};
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A SoundFont 2 file is a RIFF file of form "sfbk".
    if (got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "sfbk", 4) != 0)
        return "not a SoundFont 2 file";
    return "";
}

} // namespace platform
