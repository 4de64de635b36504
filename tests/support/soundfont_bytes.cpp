/*
 * Writes a minimal SoundFont with silent sample data and mostly zero records. chunk prefixes data
 * with its id and size, so nesting works from the inside out: records into sub-chunks, those into
 * LIST chunks, and these into the RIFF body, each size measured from finished data. write_cut_copy
 * stands apart from this and makes shortened copies of existing files.
 */
#include "support/soundfont_bytes.h"

#include <cstring>
#include <fstream>
#include <string>

namespace testsupport {
namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, uint32_t v) {
    // Low byte first, unlike the MIDI builders' be32.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A chunk: its four-character id, its size (little-endian), its data.
Bytes chunk(const char* id, const Bytes& data) {
    Bytes out(id, id + 4);
    put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes list(const char* type, const Bytes& chunks) {
    Bytes data(type, type + 4);
    data.insert(data.end(), chunks.begin(), chunks.end());
    return chunk("LIST", data);
}

} // namespace

std::vector<unsigned char> soundfont_bytes(int presets, size_t sample_bytes) {
    Bytes info = chunk("ifil", {2, 0, 1, 0});
    const Bytes sdta = list("sdta", chunk("smpl", Bytes(sample_bytes, 0)));
    struct Sub {
        const char* id;
        size_t record;
        int records;
    };
    // Counts include one closing record: presets + 1 headers, and 2 for the single instrument.
    const Sub subs[] = {{"phdr", 38, presets + 1},
                        {"pbag", 4, presets + 1},
                        {"pmod", 10, 1},
                        {"pgen", 4, 1},
                        {"inst", 22, 2},
                        {"ibag", 4, 2},
                        {"imod", 10, 1},
                        {"igen", 4, 1},
                        {"shdr", 46, 1}};
    Bytes pdta;
    for (const Sub& s : subs) {
        Bytes records(s.record * static_cast<size_t>(s.records), 0);
        // Each preset and the instrument own one bag; their closing records point past them.
        const size_t bag_field = std::strcmp(s.id, "phdr") == 0   ? 24
                                 : std::strcmp(s.id, "inst") == 0 ? 20
                                                                  : 0;
        // With 2 presets, phdr's bytes 24, 62 and 100 get 0, 1 and 2. Only the low byte of the
        // field is set, so presets must stay below 256. Offset 0 means no such field.
        for (int i = 0; bag_field != 0 && i < s.records; ++i)
            records[static_cast<size_t>(i) * s.record + bag_field] = static_cast<unsigned char>(i);
        const Bytes c = chunk(s.id, records);
        pdta.insert(pdta.end(), c.begin(), c.end());
    }
    Bytes body(reinterpret_cast<const unsigned char*>("sfbk"),
               reinterpret_cast<const unsigned char*>("sfbk") + 4);
    for (const Bytes& part : {list("INFO", info), sdta, list("pdta", pdta)})
        body.insert(body.end(), part.begin(), part.end());
    return chunk("RIFF", body);
}

bool write_cut_copy(const std::string& from, const std::string& to, size_t bytes) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<char> head(bytes);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // gcount, not bytes: asking for 100 bytes of a 60-byte file copies 60, without the zeros
    // behind them in head.
    std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
    return true;
}

} // namespace testsupport
