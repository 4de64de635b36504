// The merge of several tracks into one, by absolute time: a stable merge, so that the
// events of one tick keep the order of their tracks, and within a track their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/layout.h"
#include "smf/smf.h"

namespace {

// One event of a source track.
struct Timed_event {
    uint64_t time;           // absolute time in ticks
    const unsigned char* at; // its bytes in the source track
    uint32_t size;           // their number, without the following delta time
    unsigned char status;    // the running status it is read under (0 before any)
};

// The events of one track, in order, appended to *events. Returns the track's end: the
// time of its end-of-track event, else of its last event. The walk is the converter's:
// the measuring rules of every walk, bounded by the track's data, stopping at FF 2F 00
// or at an event cut off by the end of the data. Each track starts with no status.
uint64_t walk_track(const Source_track& t, std::vector<Timed_event>* events) {
    const Vlq first = read_vlq(t.top, t.end, 4);
    if (!first.whole) return 0;
    uint64_t time = first.value;
    uint64_t last = 0;
    const unsigned char* e = t.top + first.length;
    Status = 0;
    while (e < t.end) {
        if (is_end_of_track(e, t.end)) return time;
        int size = 0;
        uint32_t delta = 0;
        const unsigned char* const next = measure_event(e, t.end, &size, &delta);
        if (size > t.end - e) break;
        events->push_back({time, e, static_cast<uint32_t>(size), Status});
        last = time;
        time += delta;
        e = next;
    }
    return last;
}

void put_delta(uint64_t delta, std::vector<unsigned char>* out) {
    // No gap between two merged events is longer than one of a source track's delta
    // times, which are at most four bytes: the shortest form, as the split writes it.
    const uint32_t st = static_cast<uint32_t>(delta);
    const int n = st < 0x80 ? 1 : st < 0x4000 ? 2 : st < 0x200000 ? 3 : 4;
    for (int i = n - 1; i >= 0; --i) {
        const unsigned char bits = static_cast<unsigned char>(st >> (7 * i) & 0x7F);
        out->push_back(i > 0 ? static_cast<unsigned char>(0x80 | bits) : bits);
    }
}

} // namespace

void merge_tracks(const Source_track* tracks, size_t count, std::vector<unsigned char>* out,
                  long* channel_events) {
    const unsigned char kept = Status;
    std::vector<Timed_event> events;
    uint64_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        end = std::max(end, walk_track(tracks[i], &events));
    }
    Status = kept;
    // Each track's events are in order already, and tracks follow one another: one
    // track needs no sort.
    if (count > 1)
        std::stable_sort(
            events.begin(), events.end(),
            [](const Timed_event& a, const Timed_event& b) { return a.time < b.time; });
    out->reserve(out->size() + events.size() * 5 + 4);
    uint64_t now = 0;
    // The running status a reader of the output has: meta, sysex and F4/F5 events leave
    // it as it was, as every walk measures them. After one of them the next message still
    // gets its status byte, as readers disagree on running status there.
    unsigned reader = 0;
    bool restate = false;
    for (const Timed_event& ev : events) {
        const unsigned b0 = ev.at[0];
        const bool running = b0 < 0x80;
        // Data bytes before any status byte in their track have no message to belong to:
        // once a status stands before them in the output they would read as its message
        // (and take its number of data bytes), so they are left out then.
        if (running && ev.status == 0 && reader != 0) continue;
        put_delta(ev.time - now, out);
        now = ev.time;
        if (running && ev.status != 0 && (ev.status != reader || restate)) {
            out->push_back(ev.status);
            reader = ev.status;
            restate = false;
        }
        const size_t at = out->size();
        out->resize(at + ev.size);
        std::memcpy(out->data() + at, ev.at, ev.size);
        const bool system = b0 == 0xFF || b0 == 0xF0 || b0 == 0xF7 || b0 == 0xF4 || b0 == 0xF5;
        if (system) {
            restate = true;
        } else if (!running) {
            reader = b0;
            restate = false;
        }
        const unsigned status = running ? ev.status : b0;
        if (status >= 0x80 && status < 0xF0) {
            ++channel_events[status & 0x0F];
        }
    }
    put_delta(end > now ? end - now : 0, out);
    out->insert(out->end(), {0xFF, 0x2F, 0x00});
}
