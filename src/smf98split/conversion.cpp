// One conversion of smf98split from the loaded file to the chunks it writes, and the
// writing of those chunks.
#include <cstddef>
#include <cstring>
#include <string>

#include "cli/messages.h"
#include "smf/smf.h"
#include "smf98split/conversion.h"

namespace {

// The status bytes of system common and real-time messages (F1-F6, F8-FE) in a track.
long count_system_statuses(const Source_track& track) {
    Track_walk walk(track.top, track.end);
    Walk_event ev{};
    long found = 0;
    while (walk.next(&ev)) {
        if (is_system_status(ev.at[0])) ++found;
    }
    return found;
}

// Why a file of this format is not converted; empty for formats 0 and 1.
std::string format_refusal(int format) {
    if (format == 0 || format == 1) return "";
    if (format == 2) {
        return "format 2: its tracks are independent patterns, neither merged nor split: "
               "nothing written";
    }
    return "format " + std::to_string(format) + " is no Standard MIDI File format: nothing written";
}

// The channel messages of each channel in the track from top to end, into counts[16].
void count_channels(const unsigned char* top, const unsigned char* end, long* counts) {
    Track_walk walk(top, end);
    Walk_event ev{};
    while (walk.next(&ev)) {
        const int channel = event_channel(ev);
        if (channel >= 0) ++counts[channel];
    }
}

// The split of the source track from top to end, with the tempo map in a track of its
// own when asked, and the names placed as routes says. The chunks point at the tracks in
// the work buffer.
int split_source(const Convert_options& options, const unsigned char* top, const unsigned char* end,
                 const Name_routes* routes, Converted* out, std::string* error) {
    Split_limits limits;
    if (options.host_limits && split_buffer_for(end - top, &limits, error) != 0) {
        return -1;
    }
    count_channels(top, end, out->channel_events);
    // The channels whose tracks are written. Events before the first channel message go
    // to the first of them, as they go to channel 1's track when all sixteen are written.
    // A song without any channel message keeps channel 1's track, which holds its events.
    bool kept[16];
    int first_kept = -1;
    for (int k = 0; k < 16; ++k) {
        kept[k] = !options.omit_empty || out->channel_events[k] > 0;
        if (kept[k] && first_kept < 0) first_kept = k;
    }
    if (first_kept < 0) {
        kept[0] = true;
        first_kept = 0;
    }
    Split s;
    split_start_at(&s, limits, top, end);
    s.track = static_cast<int16_t>(first_kept);
    if (routes != nullptr) {
        s.placements = routes->placements.data();
        s.placements_left = routes->placements.size();
    }
    if (options.conductor) {
        s.conductor = &out->conductor;
    }
    const Split_step step = split_close(&s, split_walk(&s));
    out->gap_fillers += s.fillers + out->conductor.fillers;
    if (step != Split_step::end) {
        *error = split_message(step, &s);
        return -1;
    }
    out->format = 1;
    if (options.conductor) {
        out->conductor.data.insert(out->conductor.data.end(), Closing_end_of_track,
                                   Closing_end_of_track + sizeof Closing_end_of_track);
        out->chunks.push_back({out->conductor.data.data(), out->conductor.data.size()});
        out->chunk_channels.push_back(-1);
    }
    for (int k = 0; k < 16; ++k) {
        if (!kept[k]) continue;
        const bk& t = s.data[k];
        out->chunks.push_back({t.dptr, t.width});
        out->chunk_channels.push_back(k);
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
    // Every track chunk the loader located: smf98split loads with chunks of other types
    // stepped over, as smf98play does, so that both take the same tracks.
    const Song& layout = loaded_song();
    const std::string refusal = format_refusal(layout.format);
    if (!refusal.empty()) {
        *error = refusal;
        return -1;
    }
    if (layout.tracks.empty()) {
        *error = convert_refusal(Convert_check::no_track);
        return -1;
    }
    // A format 0 file has one track: any after it are not the song's.
    const size_t used = layout.format == 0 ? 1 : layout.tracks.size();
    out->ignored_tracks = static_cast<long>(layout.tracks.size() - used);
    out->ignored_chunks = layout.other_chunks + out->ignored_tracks;
    // An event cut off by the end of a track that the file holds whole: its length is
    // wrong, and the walk ends there (the player says it the same way).
    const cli::Cut_event cut = cli::find_cut_event(layout.tracks, used);
    out->cut_track = cut.track;
    out->cut_at = cut.at;
    out->cut_left = cut.left;
    for (size_t i = 0; i < used; ++i) {
        const Song_track& t = layout.tracks[i];
        if (t.missing > 0 && out->damaged_track == 0) {
            out->damaged_track = static_cast<int>(i + 1);
            out->missing = t.missing;
        }
        out->system_statuses += count_system_statuses(layout.tracks[i]);
    }
    if (options.format == 0) {
        out->gap_fillers =
            merge_tracks(layout.tracks.data(), used, &out->merged, out->channel_events);
        out->format = 0;
        out->chunks.push_back({out->merged.data(), out->merged.size()});
        out->chunk_channels.push_back(-1);
        return 0;
    }
    if (layout.format == 0) {
        return split_source(options, layout.tracks[0].top, layout.tracks[0].end, nullptr, out,
                            error);
    }
    // A format 1 file's tracks each name an instrument or a part: a track's names go with
    // it, to the track of its first channel message (the first track's to the conductor
    // track when there is one), where the latest channel message of the merge would put
    // them on the track before their own.
    Name_routes routes;
    routes.track_of.reserve(used);
    for (size_t i = 0; i < used; ++i) {
        routes.track_of.push_back(i == 0 && options.conductor ? Conductor_track
                                                              : first_channel(layout.tracks[i]));
    }
    long unused[16] = {};
    out->gap_fillers = merge_tracks(layout.tracks.data(), used, &out->merged, unused, &routes);
    if (options.release_source) {
        // Only the prefix before the header is read again, when the file is written.
        unsigned char* const top = layout.buffer.data();
        platform::far_release(top + (layout.header - top) + 14, top + layout.size);
    }
    return split_source(options, out->merged.data(), out->merged.data() + out->merged.size(),
                        &routes, out, error);
}

int write_chunks_to(const Converted& c, platform::Stream* fp, const char* name,
                    std::string* error) {
    const Song& song = loaded_song();
    return write_track_chunks_to(fp, name, song.data(),
                                 static_cast<size_t>(song.header - song.data()), c.format,
                                 c.chunks.data(), c.chunks.size(), error);
}

int write_chunks(const Converted& c, const char* name, std::string* error) {
    platform::Stream* fp = open_converted(name, error);
    return fp == nullptr ? -1 : write_chunks_to(c, fp, name, error);
}

std::string converted_summary(const Converted& c) {
    std::string line;
    for (int k = 0; k < 16; ++k) {
        if (c.channel_events[k] == 0) continue;
        if (!line.empty()) line += ' ';
        line += "ch" + std::to_string(k + 1) + ' ' + std::to_string(c.channel_events[k]);
    }
    if (line.empty()) line = "no channel message";
    line += ", conductor " + std::to_string(c.conductor.events);
    line += ", chunks passed over " + std::to_string(c.ignored_chunks);
    // Where tracks were left out, which channel each written track holds, from track 1.
    if (c.format == 1 && c.chunks.size() < (c.conductor.data.empty() ? 16u : 17u)) {
        line += ", tracks";
        for (size_t i = 0; i < c.chunk_channels.size(); ++i) {
            const int ch = c.chunk_channels[i];
            line += (i == 0 ? " " : ", ") + std::to_string(i + 1) + ' ' +
                    (ch < 0 ? std::string("conductor") : "ch" + std::to_string(ch + 1));
        }
    }
    return line;
}

std::string cut_message(const Converted& c) {
    if (c.cut_track == 0) return "";
    return cli::cut_event_message({c.cut_track, c.cut_at, c.cut_left}, "converted");
}

std::string system_status_message(const Converted& c) {
    if (c.system_statuses == 0) return "";
    return std::to_string(c.system_statuses) +
           (c.system_statuses == 1 ? " system common or real-time status byte (F1-FE)"
                                   : " system common or real-time status bytes (F1-FE)") +
           " in its tracks, each read with its length on the MIDI wire";
}

std::string damage_message(const Converted& c) {
    if (c.damaged_track == 0) return "";
    return "track " + std::to_string(c.damaged_track) + " runs past the end of the file, " +
           std::to_string(c.missing) + (c.missing == 1 ? " byte" : " bytes") +
           " missing: converted what it holds";
}

std::string gap_message(const Converted& c) {
    if (c.gap_fillers == 0) return "";
    return "a gap between two events is longer than a delta time holds (268,435,455 ticks): " +
           std::to_string(c.gap_fillers) +
           (c.gap_fillers == 1 ? " empty text event (FF 01 00) carries it on"
                               : " empty text events (FF 01 00) carry it on") +
           ", every event at its time";
}
