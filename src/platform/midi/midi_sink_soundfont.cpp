// The soundfont: where it is looked for, and the check that a file is one.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/types.h>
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

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads n bytes at offset; false at the end of the file or on an error.
bool read_at(std::FILE* f, uint64_t offset, unsigned char* out, size_t n) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// The record sizes of the preset data's sub-chunks, in the order a SoundFont 2 file holds
// them: a size that is no multiple of its record leaves the synthesizer nothing to load.
struct PdtaChunk {
    const char* id;
    uint32_t record;
};
constexpr PdtaChunk pdta_chunks[] = {{"phdr", 38}, {"pbag", 4},  {"pmod", 10},
                                     {"pgen", 4},  {"inst", 22}, {"ibag", 4},
                                     {"imod", 10}, {"igen", 4},  {"shdr", 46}};
constexpr uint32_t phdr_record = 38;

// Walks the preset data list from offset to end: "" when every sub-chunk is there with a
// whole number of records and at least one preset stands before the closing record.
std::string check_pdta(std::FILE* f, uint64_t offset, uint64_t end) {
    for (const PdtaChunk& c : pdta_chunks) {
        unsigned char head[8];
        if (offset + 8 > end || !read_at(f, offset, head, 8))
            return std::string("its preset data ends before the ") + c.id + " chunk";
        if (std::memcmp(head, c.id, 4) != 0)
            return std::string("its preset data has no ") + c.id + " chunk where one belongs";
        const uint32_t size = le32(head + 4);
        if (size % c.record != 0 || offset + 8 + size > end)
            return std::string("its ") + c.id + " chunk is damaged";
        if (std::strcmp(c.id, "phdr") == 0 && size < 2 * phdr_record) return "it holds no preset";
        offset += 8 + size;
    }
    return "";
}

// The structure a synthesizer needs before it can load a soundfont: a RIFF file of form
// "sfbk" as long as its header says (a cut copy is shorter), whose lists lie inside it,
// with preset data that holds a preset. "" when it does, else what is wrong.
std::string check_riff(std::FILE* f) {
    unsigned char head[12] = {};
    if (!read_at(f, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "sfbk", 4) != 0)
        return "not a SoundFont 2 file";
    if (fseeko(f, 0, SEEK_END) != 0) return std::strerror(errno);
    const uint64_t file_size = static_cast<uint64_t>(ftello(f));
    const uint64_t riff_end = uint64_t{le32(head + 4)} + 8;
    if (riff_end != file_size)
        return "cut short or damaged: its header gives " + std::to_string(riff_end) +
               " bytes, the file has " + std::to_string(file_size);
    bool has_presets = false;
    for (uint64_t offset = 12; offset + 12 <= riff_end;) {
        unsigned char chunk[12];
        if (!read_at(f, offset, chunk, sizeof chunk)) return "it cannot be read";
        const uint64_t end = offset + 8 + le32(chunk + 4);
        if (end > riff_end) return "a chunk runs past its end";
        if (std::memcmp(chunk, "LIST", 4) == 0 && std::memcmp(chunk + 8, "pdta", 4) == 0) {
            const std::string why = check_pdta(f, offset + 12, end);
            if (!why.empty()) return why;
            has_presets = true;
        }
        offset = end + (end & 1); // chunks are padded to an even length
    }
    return has_presets ? "" : "it holds no preset data";
}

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
    const std::string why = check_riff(f);
    std::fclose(f);
    return why;
}

} // namespace platform
