// Every track chunk of the loaded file. The loader finds them, with its own rules for
// lengths that are wrong (smf98's sixteen, or every one); the chunks after the last it
// found are read here by tag and length, every read bounded by the loaded data.
#include <cstring>

#include "convert/layout.h"
#include "smf/smf.h"

namespace {

// Four printable ASCII letters, as every chunk type is named. Anything else is no chunk:
// the walk stops there rather than take stray bytes for a length.
bool chunk_tag(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    }
    return true;
}

// The bytes that a track's declared length runs past end, 0 when it ends inside.
uint64_t missing_bytes(const unsigned char* top, uint32_t declared, const unsigned char* end) {
    const uint64_t held = static_cast<uint64_t>(end - top);
    return declared > held ? declared - held : 0;
}

} // namespace

void locate_source(Source_layout* layout) {
    layout->tracks.clear();
    layout->other_chunks = 0;
    const unsigned char* const end = Buffer_top + Loaded_size;
    int found = 0;
    // Every track the loader located (all of them when it was asked for every one).
    while (static_cast<size_t>(found) < Src_top.size() && Src_top[found] != nullptr) {
        const unsigned char* top = Src_top[found];
        // A track whose data runs to the end of the file may have been declared longer.
        const uint64_t missing =
            Src_end[found] == end ? missing_bytes(top, read_be32(top - 4), end) : 0;
        layout->tracks.push_back({top, Src_end[found], missing});
        ++found;
    }
    // Where the chunks after the loader's tracks begin: at the tag it found after its
    // last one, else where the last one's declared length ends, else after the header.
    const unsigned char* p = end;
    if (found > 0) {
        const Source_track& last = layout->tracks.back();
        const uint64_t declared = read_be32(last.top - 4);
        if (last.end != end) {
            p = last.end;
        } else if (declared + 8 <= static_cast<uint64_t>(end - last.top) &&
                   chunk_tag(last.top + declared)) {
            // A chunk of another type where the length points: the track ends there. A
            // length that points at anything else is not trusted, and the track keeps
            // the rest of the file, as the loader gave it.
            p = last.top + declared;
            layout->tracks.back().end = p;
        }
    } else if (Header != nullptr && end - Header >= 8) {
        const uint64_t declared = read_be32(Header + 4);
        const uint64_t room = static_cast<uint64_t>(end - (Header + 8));
        p = Header + 8 + (declared < room ? declared : room);
    }
    while (end - p >= 8 && chunk_tag(p)) {
        const unsigned char* const top = p + 8;
        const uint32_t declared = read_be32(p + 4);
        const uint64_t held = static_cast<uint64_t>(end - top);
        const unsigned char* const stop = declared < held ? top + declared : end;
        if (std::memcmp(p, "MTrk", 4) == 0) {
            layout->tracks.push_back({top, stop, missing_bytes(top, declared, end)});
        } else {
            ++layout->other_chunks;
        }
        p = stop;
    }
}
