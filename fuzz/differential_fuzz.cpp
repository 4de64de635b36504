// Paths that must agree, on arbitrary bytes:
// - the bytes as the track of a format 0 file, split, and as the one track of a format 1
//   file, split (merged first): the same sixteen tracks, event for event as a reader
//   reads them, and their ends at the same times;
// - that format 0 file merged into one track: its own events, each at its own time, as a
//   reader reads them (status bytes of running status may be written out);
// - the bytes as a whole file: the tracks smf98play's load locates are the tracks
//   smf98split's load locates, and every track walk stays inside its track.
// Any difference aborts the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_memory.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "smf98split/conversion.h"

#include "../tests/support/reset.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* in_name = "FUZZ-IN.MID";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "differential_fuzz: %s\n", what);
    std::abort();
}

// One event as a reader takes it: its absolute time and its bytes with the status byte
// written out for a message under running status.
struct Heard {
    uint64_t time;
    Bytes bytes;
    bool operator==(const Heard&) const = default;
};

std::vector<Heard> heard(const unsigned char* top, const unsigned char* end, uint64_t* eot) {
    std::vector<Heard> out;
    Track_walk walk(top, end);
    Walk_event ev{};
    while (walk.next(&ev)) {
        if (ev.at < top || ev.at + ev.size > end) fail("a walk left its track");
        Heard h{ev.time, {}};
        if (ev.at[0] < 0x80 && ev.status != 0) h.bytes.push_back(ev.status);
        h.bytes.insert(h.bytes.end(), ev.at, ev.at + ev.size);
        out.push_back(std::move(h));
    }
    *eot = walk.at_end_of_track() ? walk.time() : ~uint64_t{0};
    return out;
}

Bytes file_of(int format, const uint8_t* track, size_t size) {
    Bytes f = {'M', 'T', 'h', 'd', 0,   0,   0,   6,  0, static_cast<unsigned char>(format),
               0,   1,   0,   96,  'M', 'T', 'r', 'k'};
    for (int i = 3; i >= 0; --i)
        f.push_back(static_cast<unsigned char>(size >> (8 * i) & 0xFF));
    f.insert(f.end(), track, track + size);
    return f;
}

bool load_bytes(const Bytes& file, const Load_limits& limits) {
    platform::dos_memory_file(in_name, file.data(), file.size());
    testsupport::reset_file_globals();
    return load_smf(in_name, limits).loaded();
}

// The converted file's chunks, copied out of the work buffer before the next conversion.
std::vector<Bytes> convert(const Convert_options& options) {
    Converted c;
    std::string error;
    if (convert_loaded(options, &c, &error) != 0) return {};
    std::vector<Bytes> chunks;
    for (const Converted::Chunk& chunk : c.chunks)
        chunks.emplace_back(chunk.data, chunk.data + chunk.size);
    return chunks;
}

// The split of the bytes as the track of a file of that format; *tracks the track chunks
// the loader located (the bytes may hold tags of their own that it finds).
std::vector<Bytes> split_as(int format, const uint8_t* data, size_t size, size_t* tracks) {
    if (!load_bytes(file_of(format, data, size), split_load_limits(Read_limit))) {
        fail("a plain file did not load");
    }
    *tracks = loaded_song().tracks.size();
    Convert_options options;
    options.host_limits = true;
    return convert(options);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
    F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    if (Buffer_top == nullptr || F_buff == nullptr) fail("no buffers");
    Buffer = Buffer_top;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size + 22 >= static_cast<size_t>(Read_limit)) return 0;
    // The bytes as one track: split as format 0 and as format 1.
    size_t tracks0 = 0, tracks1 = 0;
    const std::vector<Bytes> split0 = split_as(0, data, size, &tracks0);
    const std::vector<Bytes> split1 = split_as(1, data, size, &tracks1);
    if (split0.size() != 16 || split1.size() != 16) fail("a split of a plain track failed");
    if (tracks0 != tracks1) fail("the format word changed the tracks located");
    // Format 0 converts its first track only: the format 1 file compares while it has one,
    // and while the track names nothing (a format 1 track's names go to the track of its
    // first channel message, a format 0 file's to that of the latest).
    bool names = false;
    for (const std::vector<Bytes>* split : {&split0, &split1}) {
        for (const Bytes& t : *split) {
            uint64_t eot = 0;
            for (const Heard& h : heard(t.data(), t.data() + t.size(), &eot)) {
                names |= h.bytes.size() >= 2 && h.bytes[0] == 0xFF &&
                         (h.bytes[1] == 0x03 || h.bytes[1] == 0x04);
            }
        }
    }
    for (size_t k = 0; k < 16 && tracks1 == 1 && !names; ++k) {
        uint64_t eot0 = 0, eot1 = 0;
        const std::vector<Heard> a =
            heard(split0[k].data(), split0[k].data() + split0[k].size(), &eot0);
        const std::vector<Heard> b =
            heard(split1[k].data(), split1[k].data() + split1[k].size(), &eot1);
        if (a != b || eot0 != eot1) {
            if (std::getenv("FUZZ_SHOW") != nullptr) {
                for (const Bytes* t : {&split0[k], &split1[k]}) {
                    std::fprintf(stderr, "track %zu:", k);
                    for (unsigned char c : *t)
                        std::fprintf(stderr, " %02x", c);
                    std::fprintf(stderr, "\n");
                }
            }
            fail("format 0 and one-track format 1 split differently");
        }
    }

    // The format 0 file merged: its own events at their own times.
    if (!load_bytes(file_of(0, data, size), split_load_limits(Read_limit))) fail("no load");
    uint64_t source_eot = 0;
    const Song_track first = loaded_song().tracks.at(0);
    const std::vector<Heard> source = heard(first.top, first.end, &source_eot);
    Convert_options merge;
    merge.format = 0;
    const std::vector<Bytes> merged = convert(merge);
    if (merged.size() != 1) fail("a merge of a plain track failed");
    uint64_t merged_eot = 0;
    const std::vector<Heard> back =
        heard(merged[0].data(), merged[0].data() + merged[0].size(), &merged_eot);
    if (back != source) fail("the merge did not give the track's events back");
    const uint64_t last = source.empty() ? 0 : source.back().time;
    if (merged_eot != (source_eot != ~uint64_t{0} ? source_eot : last)) {
        fail("the merge's end-of-track is not the track's end");
    }

    // The bytes as a whole file: the tracks both programs take.
    const Bytes whole(data, data + size);
    if (!load_bytes(whole, split_load_limits(Read_limit))) return 0;
    std::vector<std::pair<long, long>> split_tracks;
    for (const Song_track& t : loaded_song().tracks)
        split_tracks.emplace_back(t.top - Buffer_top, t.end - Buffer_top);
    Load_limits play = play_load_limits();
    play.read_limit = Read_limit;
    play.grow = false;
    if (!load_bytes(whole, play)) fail("smf98play's load failed where smf98split's did not");
    std::vector<std::pair<long, long>> play_tracks;
    for (size_t i = 0; i < Ch_top.size() && Ch_top[i] != nullptr; ++i)
        play_tracks.emplace_back(Ch_top[i] - Buffer_top, Ch_end[i] - Buffer_top);
    if (play_tracks != split_tracks) fail("smf98play and smf98split took different tracks");
    for (const auto& [top, end] : play_tracks) {
        if (top < 0 || end < top || end > Loaded_size) fail("a track outside the loaded data");
        uint64_t eot = 0;
        heard(Buffer_top + top, Buffer_top + end, &eot);
    }
    return 0;
}
