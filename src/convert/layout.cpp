// One conversion of smf98split from the loaded file to the chunks it writes, and the
// writing of those chunks.
#include <cstddef>
#include <cstring>
#include <string>

#include "cli/messages.h"
#include "convert/layout.h"
#include "smf/smf.h"

namespace {

// The events of one converted track, its end-of-track not counted.
long count_events(const unsigned char* top, const unsigned char* end) {
    Track_walk walk(top, end);
    Walk_event ev{};
    long events = 0;
    while (walk.next(&ev)) {
        ++events;
    }
    return events;
}

// Why a file of this format is not converted; empty for formats 0 and 1.
std::string format_refusal() {
    if (Format == 0 || Format == 1) return "";
    if (Format == 2) {
        return "format 2: its tracks are independent patterns, neither merged nor split: "
               "nothing written";
    }
    return "format " + std::to_string(Format) + " is no Standard MIDI File format: nothing written";
}

// The split of the source track from top to end, with the tempo map in a track of its
// own when asked. The chunks point at the tracks in the work buffer.
int split_source(const Convert_options& options, const unsigned char* top, const unsigned char* end,
                 Converted* out, std::string* error) {
    Split_limits limits;
    if (options.host_limits && split_buffer_for(end - top, &limits, error) != 0) {
        return -1;
    }
    Split s;
    split_start_at(&s, limits, top, end);
    if (options.conductor) {
        s.conductor = &out->conductor;
    }
    const Split_step step = split_close(&s, split_walk(&s));
    if (step != Split_step::end) {
        *error = split_message(step, &s);
        return -1;
    }
    out->format = 1;
    if (options.conductor) {
        out->conductor.data.insert(out->conductor.data.end(), Closing_end_of_track,
                                   Closing_end_of_track + sizeof Closing_end_of_track);
        out->chunks.push_back({out->conductor.data.data(), out->conductor.data.size()});
    }
    for (int k = 0; k < 16; ++k) {
        const bk& t = s.data[k];
        out->chunks.push_back({t.dptr, t.width});
    }
    return 0;
}

} // namespace

Load_limits split_load_limits(long read_limit) {
    Load_limits limits{read_limit, Any_tracks};
    limits.other_chunks = true;
    return limits;
}

int convert_loaded(const Convert_options& options, Converted* out, std::string* error) {
    const std::string refusal = format_refusal();
    if (!refusal.empty()) {
        *error = refusal;
        return -1;
    }
    // Every track chunk the loader located: smf98split loads with chunks of other types
    // stepped over, as smf98play does, so that both take the same tracks.
    const Song& layout = loaded_song();
    if (layout.tracks.empty()) {
        *error = convert_refusal(Convert_check::no_track);
        return -1;
    }
    // A format 0 file has one track: any after it are not the song's.
    const size_t used = Format == 0 ? 1 : layout.tracks.size();
    out->ignored_tracks = static_cast<long>(layout.tracks.size() - used);
    out->ignored_chunks = layout.other_chunks + out->ignored_tracks;
    for (size_t i = 0; i < used; ++i) {
        const Song_track& t = layout.tracks[i];
        if (t.missing > 0 && out->damaged_track == 0) {
            out->damaged_track = static_cast<int>(i + 1);
            out->missing = t.missing;
        }
        // An event cut off by the end of a track that the file holds whole: its length
        // is wrong, and the walk ends there.
        if (t.missing == 0 && out->cut_track == 0) {
            Track_walk walk(t.top, t.end);
            Walk_event ev{};
            while (walk.next(&ev)) {
            }
            if (walk.cut_off()) {
                out->cut_track = static_cast<int>(i + 1);
                out->cut_at = static_cast<uint64_t>(walk.position() - t.top);
                out->cut_left = static_cast<uint64_t>(t.end - walk.position());
            }
        }
    }
    if (options.format == 0) {
        merge_tracks(layout.tracks.data(), used, &out->merged, out->channel_events);
        out->format = 0;
        out->chunks.push_back({out->merged.data(), out->merged.size()});
        return 0;
    }
    if (Format == 0) {
        return split_source(options, layout.tracks[0].top, layout.tracks[0].end, out, error);
    }
    long unused[16] = {};
    merge_tracks(layout.tracks.data(), used, &out->merged, unused);
    return split_source(options, out->merged.data(), out->merged.data() + out->merged.size(), out,
                        error);
}

int write_chunks_to(const Converted& c, platform::Stream* fp, const char* name,
                    std::string* error) {
    const size_t prefix = static_cast<size_t>(Header - Buffer_top);
    if (platform::fwrite(Buffer_top, 1, prefix, fp) != prefix) {
        *error = cli::write_failure(name, platform::dos_error());
        platform::fdiscard(fp);
        return -1;
    }
    write_header_chunk(fp, c.format, static_cast<int>(c.chunks.size()));
    for (const Converted::Chunk& chunk : c.chunks) {
        save_data(fp, chunk.data, static_cast<uint32_t>(chunk.size));
    }
    // The stream remembers a failed write; the close reports it and leaves any existing
    // file of that name as it was.
    if (platform::fclose(fp) != 0) {
        *error = cli::write_failure(name, platform::dos_error());
        return -1;
    }
    return 0;
}

int write_chunks(const Converted& c, const char* name, std::string* error) {
    platform::Stream* fp = platform::fopen(name, "wb");
    if (fp == nullptr) {
        *error = cli::write_failure(name, platform::dos_error());
        return -1;
    }
    return write_chunks_to(c, fp, name, error);
}

std::string converted_summary(const Converted& c) {
    std::string line = "events per channel";
    // A split's channel tracks, the last sixteen chunks, are counted here, when asked; a
    // merge counts as it goes.
    const Converted::Chunk* channels =
        c.format == 1 && c.chunks.size() >= 16 ? &c.chunks[c.chunks.size() - 16] : nullptr;
    for (int k = 0; k < 16; ++k) {
        const long n = channels == nullptr
                           ? c.channel_events[k]
                           : count_events(channels[k].data, channels[k].data + channels[k].size);
        line += ' ' + std::to_string(n);
    }
    line += ", in the conductor track " + std::to_string(c.conductor.events);
    line += ", chunks ignored " + std::to_string(c.ignored_chunks);
    return line;
}

std::string cut_message(const Converted& c) {
    if (c.cut_track == 0) return "";
    return "track " + std::to_string(c.cut_track) + ": the event at byte " +
           std::to_string(c.cut_at) + " runs past the end of the track, its last " +
           std::to_string(c.cut_left) + (c.cut_left == 1 ? " byte" : " bytes") + " not converted";
}

std::string damage_message(const Converted& c) {
    if (c.damaged_track == 0) return "";
    return "track " + std::to_string(c.damaged_track) + " runs past the end of the file, " +
           std::to_string(c.missing) + (c.missing == 1 ? " byte" : " bytes") +
           " missing: converted what it holds";
}
