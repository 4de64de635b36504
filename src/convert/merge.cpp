// The merge of several tracks into one, by absolute time: a stable merge, so that the
// events of one tick keep the order of their tracks, and within a track their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/merge.h"
#include "smf/smf.h"

namespace {

// One source track being merged: its walk and the event it stands on.
struct Cursor {
    Track_walk walk;
    Walk_event event{};
    bool has = false;  // event holds the track's next event
    uint64_t last = 0; // the time of the track's latest event
};

// Steps the cursor on to its track's next event. Once the track is done, *end takes its
// end: the time of its end-of-track event, else of its last event.
void advance(Cursor* c, uint64_t* end) {
    if (c->has) c->last = c->event.time;
    c->has = c->walk.next(&c->event);
    if (!c->has) {
        *end = std::max(*end, c->walk.at_end_of_track() ? c->walk.time() : c->last);
    }
}

// The shortest form, as the split writes it. The first delta time may be as long as a
// source track's first (of any length, up to 32 bits as read); a later one holds at most
// Max_delta, as a source track's delta time after an event does, and a longer gap (the
// next event is another track's, the first of its track, or its end) is carried on by
// put_gap. Returns the number of empty text events put in.
long put_delta(uint64_t delta, bool first, std::vector<unsigned char>* out) {
    unsigned char bytes[Vlq_first_bytes];
    if (first && delta <= UINT32_MAX) {
        out->insert(out->end(), bytes,
                    bytes + put_vlq(static_cast<uint32_t>(delta), bytes, Vlq_first_bytes));
        return 0;
    }
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(gap_length(delta)));
    put_gap(delta, out->data() + at);
    return static_cast<long>(gap_fillers(delta));
}

} // namespace

int16_t first_channel(const Source_track& track) {
    Track_walk walk(track.top, track.end);
    Walk_event ev{};
    while (walk.next(&ev)) {
        const int channel = event_channel(ev);
        if (channel >= 0) return static_cast<int16_t>(channel);
    }
    return No_route;
}

long merge_tracks(const Source_track* tracks, size_t count, std::vector<unsigned char>* out,
                  long* channel_events, Name_routes* names) {
    const size_t base = out->size();
    // The tracks are walked side by side, each from its first delta time, and the next
    // event written is always the earliest of the events the walks stand on, the first
    // track's at a tie: a stable merge, with no copy of the events. The output is about
    // as long as its sources (a status byte more where running status changes hands).
    std::vector<Cursor> cursors;
    cursors.reserve(count);
    size_t source_bytes = 0;
    uint64_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        cursors.push_back(Cursor{Track_walk(tracks[i].top, tracks[i].end)});
        advance(&cursors.back(), &end);
        source_bytes += static_cast<size_t>(tracks[i].end - tracks[i].top);
    }
    out->reserve(out->size() + source_bytes + source_bytes / 8 + 16);
    const size_t start = out->size(); // where the track's first delta time goes
    // The tracks that still have events, the earliest on top (the lower track at a tie).
    auto later = [&cursors](size_t a, size_t b) {
        const uint64_t ta = cursors[a].event.time;
        const uint64_t tb = cursors[b].event.time;
        return ta != tb ? ta > tb : a > b;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < count; ++i) {
        if (cursors[i].has) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    uint64_t now = 0;
    // The running status a reader of the output has: meta, sysex and F4/F5 events leave
    // it as it was, as every walk measures them. After one of them the next message still
    // gets its status byte, as readers disagree on running status there.
    unsigned reader = 0;
    bool restate = false;
    long fillers = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t from = heap.back();
        Cursor& c = cursors[from];
        const Walk_event ev = c.event;
        advance(&c, &end);
        if (c.has) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
        const unsigned b0 = ev.at[0];
        const bool running = b0 < 0x80;
        // Data bytes before any status byte in their track have no message to belong to:
        // once a status stands before them in the output they would read as its message
        // (and take its number of data bytes), so they are left out then.
        if (running && ev.status == 0 && reader != 0) continue;
        const long filled = put_delta(ev.time - now, out->size() == start, out);
        if (filled > 0) restate = true; // the gap ended on a meta
        fillers += filled;
        now = ev.time;
        if (running && ev.status != 0 && (ev.status != reader || restate)) {
            out->push_back(ev.status);
            reader = ev.status;
            restate = false;
        }
        const bool name = b0 == 0xFF && ev.size >= 2 && (ev.at[1] == 0x03 || ev.at[1] == 0x04);
        if (names != nullptr && name && names->track_of[from] != No_route) {
            names->placements.push_back({out->size() - base, names->track_of[from]});
        }
        out->insert(out->end(), ev.at, ev.at + ev.size);
        const bool system = b0 == 0xFF || b0 == 0xF0 || b0 == 0xF7 || b0 == 0xF4 || b0 == 0xF5;
        if (system) {
            restate = true;
        } else if (!running) {
            reader = b0;
            restate = false;
        }
        const int channel = event_channel(ev);
        if (channel >= 0) ++channel_events[channel];
    }
    fillers += put_delta(end > now ? end - now : 0, out->size() == start, out);
    out->insert(out->end(), End_of_track, End_of_track + sizeof End_of_track);
    return fillers;
}
