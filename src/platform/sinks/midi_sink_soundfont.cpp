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

#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "platform/text/error_text.h"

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

// The preset data's sub-chunks, in the order a SoundFont 2 file holds them, with their
// record sizes. Each ends with a closing record.
struct PdtaChunk {
    const char* id;
    uint32_t record;
};
constexpr PdtaChunk pdta_chunks[] = {{"phdr", 38}, {"pbag", 4},  {"pmod", 10},
                                     {"pgen", 4},  {"inst", 22}, {"ibag", 4},
                                     {"imod", 10}, {"igen", 4},  {"shdr", 46}};
enum Pdta { phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr, pdta_count };

struct Found {
    uint64_t offset = 0; // of the chunk's data
    uint32_t records = 0;
};

// A chain of indices: the records of `from` hold, at byte `field`, the index of their first
// record in `to`. The synthesizer refuses a file whose indices go back, or whose closing
// record does not point at the closing record of `to`.
struct Chain {
    Pdta from;
    uint32_t field;
    Pdta to;
};
constexpr Chain chains[] = {{phdr, 24, pbag}, {pbag, 0, pgen}, {pbag, 2, pmod},
                            {inst, 20, ibag}, {ibag, 0, igen}, {ibag, 2, imod}};

std::string check_chain(std::FILE* f, const Found (&found)[pdta_count], const Chain& c) {
    const uint32_t record = pdta_chunks[c.from].record;
    std::vector<unsigned char> data(size_t{found[c.from].records} * record);
    if (!read_at(f, found[c.from].offset, data.data(), data.size())) return "it cannot be read";
    uint32_t last = 0;
    for (uint32_t i = 0; i < found[c.from].records; ++i) {
        const unsigned char* p = data.data() + size_t{i} * record + c.field;
        const uint32_t index = uint32_t{p[0]} | uint32_t{p[1]} << 8;
        if (index < last) break;
        last = index;
        if (i + 1 == found[c.from].records && index + 1 == found[c.to].records) return "";
    }
    return std::string("its ") + pdta_chunks[c.from].id + " chunk does not match its " +
           pdta_chunks[c.to].id + " chunk";
}

// Checks the preset data list from offset to end: "" when every sub-chunk is there with a
// whole number of records, their indices agree, and a preset stands before the closing one.
std::string check_pdta(std::FILE* f, uint64_t offset, uint64_t end) {
    Found found[pdta_count];
    for (int i = 0; i < pdta_count; ++i) {
        const PdtaChunk& c = pdta_chunks[i];
        unsigned char head[8];
        if (offset + 8 > end || !read_at(f, offset, head, 8))
            return std::string("its preset data ends before the ") + c.id + " chunk";
        if (std::memcmp(head, c.id, 4) != 0)
            return std::string("its preset data has no ") + c.id + " chunk where one belongs";
        const uint32_t size = le32(head + 4);
        if (size == 0 || size % c.record != 0 || offset + 8 + size > end)
            return std::string("its ") + c.id + " chunk is damaged";
        found[i] = {offset + 8, size / c.record};
        offset += 8 + size;
    }
    if (found[phdr].records < 2) return "it holds no preset";
    for (const Chain& c : chains) {
        std::string why = check_chain(f, found, c);
        if (!why.empty()) return why;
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
    if (fseeko(f, 0, SEEK_END) != 0) return platform::error_text(errno);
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
            std::string why = check_pdta(f, offset + 12, end);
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
    if (f == nullptr) return platform::error_text(errno);
    std::string why = check_riff(f);
    std::fclose(f);
    return why;
}

} // namespace platform
