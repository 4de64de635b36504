// The channel split: walks the loaded file's first track event by event and appends
// each event, with a delta time counted from its track's previous event, to the track
// buffer of its MIDI channel. The sixteen buffers lie back to back in the work buffer
// and grow by 1024-byte blocks, moving the later tracks up; once the 128 blocks are all
// in use, the tracks are packed so that the blocks' unused ends serve too.
#include <cstddef>
#include <cstring>
#include <string>

#include "convert/convert.h"
#include "platform/machine/cpu.h"
#include "smf/smf.h"

namespace {

// The work buffer's blocks (128 of 1024 bytes for smf98).
long usable_bytes(const Split* s) {
    return s->limits.max_blocks * s->limits.block_size;
}

// One past the last byte reserved for track k: the start of the next track, or for
// track 15 the end of its blocks (of the usable space, once the tracks are packed).
const unsigned char* reserved_end(const Split* s, int k) {
    if (k < 15) {
        return s->data[k + 1].dptr;
    }
    return s->packed ? F_buff + usable_bytes(s)
                     : s->data[15].dptr + s->data[15].block * s->limits.block_size;
}

long free_space(const Split* s, int k) {
    const bk& t = s->data[k];
    return static_cast<long>(reserved_end(s, k) - (t.dptr + t.width));
}

int blocks_in_use(const Split* s) {
    int blocks = 0;
    for (const bk& t : s->data) {
        blocks += t.block;
    }
    return blocks;
}

// Gives track k one more block: every later track's whole reserved space moves one
// block (1024 bytes) up, into room that is still inside the work buffer's blocks. False,
// with nothing moved, when those blocks are all in use.
bool grow(Split* s, int k) {
    if (blocks_in_use(s) >= s->limits.max_blocks) {
        return false;
    }
    // Each later track's reserved space moves up by a block, the last first; only the
    // bytes in use are copied, the rest of a reservation holds nothing yet. (The same
    // tracks as moving whole reservations, without writing memory no track uses.)
    for (int j = 15; j > k; --j) {
        bk& t = s->data[j];
        std::memmove(t.dptr + s->limits.block_size, t.dptr, t.width);
        t.dptr += s->limits.block_size;
    }
    ++s->data[k].block;
    return true;
}

// When the blocks are all in use, the unused ends of the blocks may still hold what
// the tracks need: the tracks are then packed, back to back in channel order, each with
// room for its end-of-track and an even share of what is left, and track k with `room`
// bytes (its end-of-track included). From then on the space between two tracks is all
// a track has. False, with nothing moved, when that does not fit into the usable space.
bool pack(Split* s, int k, long room) {
    constexpr long Eot = static_cast<long>(sizeof Closing_end_of_track);
    long used = room - Eot;
    for (const bk& t : s->data) {
        used += t.width + Eot;
    }
    if (used > usable_bytes(s)) {
        return false;
    }
    const long share = (usable_bytes(s) - used) / 16;
    unsigned char* to[16];
    unsigned char* at = F_buff;
    for (int j = 0; j < 16; ++j) {
        to[j] = at;
        at += s->data[j].width + (j == k ? room : Eot) + share;
    }
    // The order of the tracks stays, so those that move down are moved first, lowest
    // first, and then those that move up, highest first: no move overwrites data that
    // is still to be moved.
    for (int j = 0; j < 16; ++j) {
        if (to[j] <= s->data[j].dptr) {
            std::memmove(to[j], s->data[j].dptr, s->data[j].width);
            s->data[j].dptr = to[j];
        }
    }
    for (int j = 15; j >= 0; --j) {
        if (to[j] > s->data[j].dptr) {
            std::memmove(to[j], s->data[j].dptr, s->data[j].width);
            s->data[j].dptr = to[j];
        }
    }
    s->packed = true;
    return true;
}

// Room for `need` more bytes in track k, and for its end-of-track after them when
// `then_eot`: more blocks while there are any, else packing. Sets *grown when the
// tracks were rearranged. False when the work buffer cannot hold it.
bool make_room(Split* s, int k, long need, bool then_eot, bool* grown) {
    while (free_space(s, k) < need) {
        const long eot = then_eot ? static_cast<long>(sizeof Closing_end_of_track) : 0;
        if ((!s->packed && grow(s, k)) || pack(s, k, need + eot)) {
            *grown = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

Convert_check convert_check() {
    if (Header == nullptr) {
        return Convert_check::nothing_loaded;
    }
    if (Format != 0) {
        return Convert_check::not_format_0;
    }
    if (Src_top[0] == nullptr) {
        return Convert_check::no_track;
    }
    return Convert_check::ready;
}

void split_start(Split* s, const Split_limits& limits) {
    split_start_at(s, limits, Src_top[0], Src_end[0]);
}

void split_start_at(Split* s, const Split_limits& limits, const unsigned char* top,
                    const unsigned char* end) {
    // Every conversion measures from the same running status, so that the result
    // depends on the file alone and not on what was measured before it.
    Status = 0;
    s->limits = limits;
    for (int k = 0; k < 16; ++k) {
        s->data[k] = bk{0, F_buff + k * limits.block_size, 0, 1};
    }
    s->top = top;
    s->end = end;
    // The first event keeps its time in the source, so that a song that starts with a
    // rest keeps it: every event of every track stands at its source time. The walk steps
    // over the first delta time whatever its number of bytes.
    s->walk = Track_walk(top, end);
    s->sptr = s->walk.position();
    s->tstep = static_cast<uint32_t>(s->walk.time());
    s->status = 0;
    s->track = 0;
    s->full_track = -1;
    s->grown_at = 0;
    s->packed = false;
    s->source_ended = false;
    s->conductor = nullptr;
    s->placements = nullptr;
    s->placements_left = 0;
    s->fillers = 0;
}

Split_step split_event(Split* s) {
    Walk_event ev{};
    const bool walked = s->walk.next(&ev);
    // The measurement's running status is the split's, as smf98's dump then finds it.
    Status = s->walk.status();
    if (!walked) {
        // The end of the data, an event cut off by it, or the source's end-of-track.
        s->source_ended = s->walk.at_end_of_track();
        return Split_step::end;
    }
    const unsigned char* e = ev.at;
    const size_t size = ev.size;
    // Times count in 32 bits, as the track's delta times add up.
    const uint32_t after = static_cast<uint32_t>(s->walk.time());
    const unsigned char* const next = s->walk.position();
    if (e[0] >= 0x80) {
        s->status = e[0];
    }
    // Meta, sysex and other system events go to the track of the last channel message.
    if (s->status < 0xF0) {
        s->track = static_cast<int16_t>(s->status & 0x0F);
    }
    int16_t track = s->track;
    const size_t offset = static_cast<size_t>(e - s->top);
    while (s->placements_left > 0 && s->placements->offset < offset) {
        ++s->placements;
        --s->placements_left;
    }
    if (s->placements_left > 0 && s->placements->offset == offset) {
        track = s->placements->track;
        ++s->placements;
        --s->placements_left;
        if (track == Conductor_track) {
            if (s->conductor == nullptr) {
                track = s->track;
            } else {
                conductor_put(s->conductor, e, size, s->tstep);
                s->tstep = after;
                s->sptr = next;
                return Split_step::next;
            }
        }
    }
    if (s->conductor != nullptr && conductor_take(s->conductor, e, size, s->tstep)) {
        s->tstep = after;
        s->sptr = next;
        return Split_step::next;
    }
    bk& t = s->data[track];
    const uint32_t st = s->tstep - t.step;
    const long need = gap_length(st) + static_cast<long>(size);
    if (t.width + need + static_cast<long>(sizeof Closing_end_of_track) >
        s->limits.max_track_bytes) {
        s->full_track = track;
        return Split_step::track_full;
    }
    // Only a long sysex or meta event can need more than the free space: grow first.
    bool grown = false;
    if (free_space(s, track) < need && !make_room(s, track, need, true, &grown)) {
        return Split_step::buffer_full;
    }
    t.step = s->tstep;
    s->tstep = after;
    unsigned char* to = t.dptr + t.width;
    to += put_gap(st, to);
    s->fillers += gap_fillers(st);
    std::memcpy(to, e, size);
    t.width = static_cast<uint32_t>(t.width + need);
    // Keep room for the next event while there are blocks; after that an event that does
    // not fit makes its room.
    if (!s->packed && free_space(s, track) < Track_reserve && grow(s, track)) {
        grown = true;
    }
    s->sptr = next;
    if (!grown) {
        return Split_step::next;
    }
    s->grown_at = static_cast<long>(e - s->top);
    return Split_step::grown;
}

int split_finish(Split* s) {
    // The end-of-track of the track where the source's own falls: its delta time reaches
    // the source's end-of-track time. Every other track ends at its last event.
    // A gap of 32 bits takes 16 fillers at the most.
    unsigned char last[16 * Gap_filler_bytes + Vlq_max_bytes + sizeof End_of_track];
    const int last_track = s->source_ended ? s->track : -1;
    long last_size = 0;
    if (last_track >= 0) {
        const uint32_t gap = s->tstep - s->data[last_track].step;
        last_size = put_gap(gap, last);
        s->fillers += gap_fillers(gap);
        std::memcpy(last + last_size, End_of_track, sizeof End_of_track);
        last_size += static_cast<long>(sizeof End_of_track);
        if (s->data[last_track].width + last_size > s->limits.max_track_bytes) {
            s->full_track = last_track;
            return -1;
        }
    }
    // The longer end-of-track's room is made last: a packing for it leaves every other
    // track the four bytes of its own.
    for (int k = 0; k < 16; ++k) {
        bool grown = false;
        if (k != last_track &&
            !make_room(s, k, static_cast<long>(sizeof Closing_end_of_track), false, &grown)) {
            return -1;
        }
    }
    bool grown = false;
    if (last_track >= 0 && !make_room(s, last_track, last_size, false, &grown)) {
        return -1;
    }
    unsigned char* top[16];
    unsigned char* end[16];
    for (int k = 0; k < 16; ++k) {
        bk& t = s->data[k];
        const unsigned char* eot = k == last_track ? last : Closing_end_of_track;
        const size_t size =
            k == last_track ? static_cast<size_t>(last_size) : sizeof Closing_end_of_track;
        std::memcpy(t.dptr + t.width, eot, size);
        t.width = static_cast<uint32_t>(t.width + size);
        top[k] = t.dptr;
        end[k] = t.dptr + t.width;
    }
    use_tracks(top, end, 16);
    return 0;
}

void split_abandon() {
    use_loaded_tracks();
}

long split_walked(const Split* s) {
    return s->grown_at;
}

std::string split_message(Split_step step, const Split* s) {
    switch (step) {
    case Split_step::track_full:
        return "track " + std::to_string(s->full_track + 1) + " is over " +
               std::to_string(s->limits.max_track_bytes) + " bytes: nothing written";
    case Split_step::buffer_full:
        return "tracks need over " + std::to_string(usable_bytes(s)) + " bytes: nothing written";
    default:
        return "";
    }
}

Split_step split_walk(Split* s) {
    Split_step step;
    do {
        step = split_event(s);
    } while (step == Split_step::next || step == Split_step::grown);
    return step;
}

Split_step split_close(Split* s, Split_step step) {
    if (step == Split_step::end && split_finish(s) != 0) {
        step = s->full_track >= 0 ? Split_step::track_full : Split_step::buffer_full;
    }
    if (step != Split_step::end) {
        split_abandon();
    }
    return step;
}

std::string convert_refusal(Convert_check check) {
    switch (check) {
    case Convert_check::nothing_loaded:
        return "no file loaded: nothing to convert";
    case Convert_check::not_format_0:
        return "format " + std::to_string(Format) + ", not format 0: nothing written";
    case Convert_check::no_track:
        return "no track to convert";
    case Convert_check::ready:
        break;
    }
    return "";
}

namespace {

// The check and the split for convert_to_file and convert_to_stream: 0 with the converted
// tracks in place, or -1 with the reason.
int split_loaded(Split* s, const Split_limits& limits, std::string* error) {
    const Convert_check check = convert_check();
    if (check != Convert_check::ready) {
        *error = convert_refusal(check);
        return -1;
    }
    split_start(s, limits);
    const Split_step step = split_close(s, split_walk(s));
    if (step != Split_step::end) {
        *error = split_message(step, s);
        return -1;
    }
    return 0;
}

} // namespace

int convert_to_file(const char* name, std::string* error, const Split_limits& limits) {
    Split s;
    if (split_loaded(&s, limits, error) != 0) {
        return -1;
    }
    return write_converted(&s, name, error);
}

int convert_to_stream(platform::Stream* fp, const char* name, std::string* error,
                      const Split_limits& limits) {
    Split s;
    if (split_loaded(&s, limits, error) != 0) {
        platform::fdiscard(fp);
        return -1;
    }
    return write_converted_to(&s, fp, name, error);
}
