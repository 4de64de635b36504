// What the benchmarks share: writing a Standard MIDI File's numbers (a delta time's
// variable-length quantity, a big-endian field) and a track's events, and the process's CPU
// time.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

inline void put_vlq(Bytes& out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = v & 0x7F;
        v >>= 7;
    } while (v != 0);
    while (n > 1)
        out.push_back(tmp[--n] | 0x80);
    out.push_back(tmp[0]);
}

inline void put_be(Bytes& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Event {
    uint32_t tick;
    Bytes bytes; // as written in the file: status and data, or a meta event
};

// A track's data: the events in the order of their ticks (as given within a tick), each
// message that repeats the status before it under running status, and the end of the track
// end_after ticks after the last event.
inline Bytes track_data(std::vector<Event> events, uint32_t end_after) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
    Bytes data;
    uint32_t now = 0;
    uint8_t running = 0;
    for (const Event& e : events) {
        put_vlq(data, e.tick - now);
        now = e.tick;
        const uint8_t status = e.bytes[0];
        const bool channel = status < 0xF0;
        // A meta event ends running status here, so no reader has to guess about it.
        auto from = e.bytes.begin() + (channel && status == running ? 1 : 0);
        data.insert(data.end(), from, e.bytes.end());
        running = channel ? status : 0;
    }
    put_vlq(data, end_after);
    data.insert(data.end(), {0xFF, 0x2F, 0x00});
    return data;
}

// A track chunk of data at the end of file.
inline void put_track_chunk(Bytes& file, const Bytes& data) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put_be(file, static_cast<uint32_t>(data.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
}

// The dense bench piece's timing: 480 ticks a quarter note, and its tempo changed about
// every two seconds through 500,000, 480,000 and 520,000 us a quarter note (ticks of 1041,
// 1000 and 1083 us), from tick 0 to before end_tick; the events go to events.
constexpr int dense_division = 480;
constexpr uint32_t dense_tempos[] = {500'000, 480'000, 520'000};
inline void add_dense_tempo_map(std::vector<Event>& events, uint32_t end_tick) {
    uint32_t tick = 0;
    for (int k = 0; tick < end_tick; ++k) {
        const uint32_t t = dense_tempos[k % 3];
        events.push_back({tick,
                          {0xFF, 0x51, 0x03, static_cast<uint8_t>(t >> 16),
                           static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)}});
        tick += 2 * dense_division * 1'000'000 / t; // about two seconds
    }
}

// User and system time of the whole process (every thread), or of its waited-for children.
inline int64_t rusage_cpu_ns(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1'000'000'000 +
           (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1'000;
}

inline int64_t process_cpu_ns() {
    return rusage_cpu_ns(RUSAGE_SELF);
}

} // namespace bench
