/*
 * Plays and makes MIDI files without the system's own parser, so that tests have an independent
 * answer to compare with. reference_play walks the chunks, read_track turns each track into Keyed
 * messages with absolute ticks, and a sort merges them into playing order; reference_bytes then
 * flattens the result. make_song goes the other way, drawing its random choices from one seeded
 * Random, so a shape gives the same bytes each time and reordering the draws changes the song.
 */
#include "support/smf_reference.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

uint32_t be32_at(const Bytes& b, size_t p) {
    return uint32_t{b[p]} << 24 | uint32_t{b[p + 1]} << 16 | uint32_t{b[p + 2]} << 8 | b[p + 3];
}

// A variable-length quantity at p; p moves past it.
uint64_t vlq_at(const Bytes& b, size_t& p, size_t end) {
    uint64_t v = 0;
    for (;;) {
        if (p >= end) throw std::runtime_error("quantity cut off");
        const uint8_t c = b[p++];
        // Seven bits a byte, high group first: 83 60 gives 3, then 3 * 128 + 96 = 480.
        v = v << 7 | (c & 0x7F);
        if (!(c & 0x80)) return v;
    }
}

// A message with its sort key: order counts messages within one track, so no two keys are equal.
struct Keyed {
    uint64_t tick;
    size_t track;
    size_t order;
    Bytes bytes;
};

void read_track(const Bytes& b, size_t p, size_t end, size_t track, std::vector<Keyed>& out) {
    uint64_t tick = 0;
    uint8_t status = 0x90; // a player's status before any message
    bool first = true;
    size_t order = 0;
    while (p < end) {
        uint64_t delta = vlq_at(b, p, end);
        // Only the first event is moved: deltas 0, 0, 5 fall on ticks 1, 1 and 6, just as 1, 0, 5
        // do.
        if (first && delta == 0) delta = 1;
        first = false;
        tick += delta;
        if (p >= end) throw std::runtime_error("event cut off");
        // Only looked at here: under running status this byte is data and must stay for the
        // message.
        const uint8_t c = b[p];
        if (c == 0xFF) {
            const uint8_t type = b[p + 1];
            p += 2;
            const uint64_t length = vlq_at(b, p, end);
            if (type == 0x2F) return;
            p += length;
        } else if (c == 0xF0 || c == 0xF7) {
            ++p;
            p += vlq_at(b, p, end);
        } else {
            if (c & 0x80) {
                status = c;
                ++p;
            }
            // Program change and channel pressure carry one data byte, the other channel messages
            // two. status outlives meta and sysex events, so running status works across them.
            const size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            Bytes message{status};
            message.insert(message.end(), b.begin() + long(p), b.begin() + long(p + n));
            p += n;
            out.push_back(Keyed{tick, track, order++, message});
        }
    }
}

} // namespace

std::vector<Reference_message> reference_play(const Bytes& file) {
    if (file.size() < 14 || std::memcmp(file.data(), "MThd", 4) != 0)
        throw std::runtime_error("no header at the start");
    std::vector<Keyed> all;
    // The declared header length is followed: 6 puts the first chunk at 14, and a longer header is
    // skipped whole.
    size_t p = 8 + be32_at(file, 4);
    size_t track = 0;
    while (p + 8 <= file.size()) {
        const size_t length = be32_at(file, p + 4);
        const size_t data = p + 8;
        // Other chunks are stepped over without using up a track number.
        if (std::memcmp(&file[p], "MTrk", 4) == 0)
            read_track(file, data, std::min(data + length, file.size()), track++, all);
        p = data + length;
    }
    std::stable_sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.track != b.track) return a.track < b.track;
        return a.order < b.order;
    });
    std::vector<Reference_message> out;
    for (Keyed& k : all)
        out.push_back(Reference_message{k.tick, std::move(k.bytes)});
    return out;
}

Bytes reference_bytes(const std::vector<Reference_message>& messages) {
    Bytes out;
    for (const Reference_message& m : messages)
        append(out, m.bytes);
    return out;
}

namespace {

// A small generator of its own, so that every platform makes the same songs.
struct Random {
    uint32_t state;
    uint32_t next(uint32_t n) {
        // Relies on unsigned wrap-around. The low 8 bits, the least random of such a generator,
        // are dropped; n must not be 0.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

// Text, system exclusive and escape events of about `bytes` bytes in all, each after a
// delta time of 0.
Bytes padding_events(size_t bytes, Random& r) {
    Bytes out;
    // Event headers count too, so the last event can overshoot: 1 byte asked for gives 4 or 5.
    while (out.size() < bytes) {
        const size_t left = bytes - out.size();
        size_t n = std::min<size_t>(left, 1 + r.next(16383));
        // A player skips system exclusive by looking for its 0xF7: no length byte is one.
        if (n >> 7 == 0x77) n = 0x76 << 7;
        const uint8_t data = static_cast<uint8_t>(0x20 + r.next(0x5F)); // never 0xF7
        switch (r.next(3)) {
        case 0:
            append(out, Bytes{0x00, 0xFF, 0x01});
            break;
        case 1:
            append(out, Bytes{0x00, 0xF0});
            break;
        default:
            append(out, Bytes{0x00, 0xF7});
            break;
        }
        // Read before the length goes in, while the last byte is still the event's kind.
        const bool sysex = out[out.size() - 1] == 0xF0;
        append(out, vlq(static_cast<uint32_t>(n)));
        out.insert(out.end(), n, data);
        if (sysex) out.back() = 0xF7; // closed by its last byte
    }
    return out;
}

} // namespace

Bytes make_song(const Song_shape& shape) {
    Random r{shape.seed * 2654435761u + 1};
    Bytes file = mthd(shape.format, static_cast<uint16_t>(shape.tracks), shape.division);
    for (int t = 0; t < shape.tracks; ++t) {
        Bytes data;
        // Taken from the track index alone, so tracks 0 and 16 share channel 0.
        const uint8_t channel = static_cast<uint8_t>(t % 16);
        append(data, vlq(1 + r.next(4)));
        append(data,
               Bytes{static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(r.next(128))});
        for (int n = 0; n < shape.notes; ++n) {
            const uint8_t key = static_cast<uint8_t>(36 + r.next(48));
            append(data, vlq(r.next(6)));
            append(data, Bytes{static_cast<uint8_t>(0x90 | channel), key, 0x40});
            // Put between the first note on and its running-status note off, so a reader must
            // carry the status across these events.
            if (n == 0) append(data, padding_events(shape.padding, r));
            append(data, vlq(1 + r.next(10)));
            // Every other note off by running status, as a note on of velocity 0.
            if (n % 2 == 0) {
                append(data, Bytes{key, 0x00});
            } else {
                append(data, Bytes{static_cast<uint8_t>(0x80 | channel), key, 0x00});
            }
            append(data, vlq(r.next(3)));
            append(data, Bytes{static_cast<uint8_t>(0xB0 | channel), 0x07,
                               static_cast<uint8_t>(r.next(128))});
        }
        append(data, end_of_track());
        append(file, mtrk(data));
    }
    return file;
}

} // namespace testsupport
