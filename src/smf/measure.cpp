// Event measurement under one running status: the size of an event, its size with the
// delta time that follows it, the value of that delta time, and the step to the next
// event. Every read is bounded by the end of the data being walked.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "smf/smf.h"

unsigned char Status = 0;
System_rule System_status_rule = System_rule::pc98;

namespace {

// The bytes from an event pointer to the end of its data. A byte at or past the end
// reads as 0, so a cut-off event or delta time measures as if zeros followed it.
struct Event_bytes {
    const unsigned char* ptr;
    size_t avail;

    Event_bytes(const unsigned char* p, const unsigned char* end)
        : ptr(p), avail(p != nullptr && p < end ? static_cast<size_t>(end - p) : 0) {}

    unsigned at(size_t i) const { return i < avail ? ptr[i] : 0; }
};

// The variable-length quantity at byte `at` of the event's bytes.
Vlq vlq_at(const Event_bytes& ev, size_t at, int max_bytes) {
    Vlq q{0, 0, false};
    for (;;) {
        const unsigned b = ev.at(at + q.length);
        q.value = q.value * 128 + (b & 0x7F);
        ++q.length;
        if (b < 0x80 || q.length >= static_cast<size_t>(max_bytes)) break;
    }
    q.whole = at + q.length <= ev.avail;
    return q;
}

// The size of the event alone. Sets Status when the event carries a channel or other
// status byte; meta, system exclusive, escape and F4/F5 events leave it as it was.
// Their lengths are variable-length quantities of up to four bytes, so the largest size
// is 2 + 4 + 2^28 - 1, which an int holds.
int event_size(const Event_bytes& ev) {
    const unsigned b0 = ev.at(0);
    if (b0 == 0xFF || b0 == 0xF0 || b0 == 0xF7) {
        const size_t at = b0 == 0xFF ? 2 : 1; // the length follows the type byte of a meta
        const Vlq length = vlq_at(ev, at, 4);
        return static_cast<int>(at + length.length + length.value);
    }
    if (System_status_rule == System_rule::wire) {
        // Running status after F1-F3 (or F6) takes that message's data bytes again; a
        // data byte under a status that has none is an event of its own, one byte long.
        const unsigned status = b0 >= 0x80 ? b0 : Status;
        if (is_system_status(status)) {
            const int data = status == 0xF2 ? 2 : status == 0xF1 || status == 0xF3 ? 1 : 0;
            if (b0 < 0x80) return std::max(data, 1);
            if (b0 <= 0xF6 && b0 != 0xF4 && b0 != 0xF5) Status = static_cast<unsigned char>(b0);
            return 1 + data;
        }
    } else if (b0 == 0xF4 || b0 == 0xF5) {
        return 3;
    }
    int size = 0;
    if (b0 >= 0x80) {
        Status = static_cast<unsigned char>(b0);
        size = 1;
    }
    // Program change and channel pressure have one data byte; every other status, and
    // a status still 0, has two.
    return size + (Status >= 0xC0 && Status < 0xE0 ? 1 : 2);
}

} // namespace

int size_of_data(const unsigned char* ptr, const unsigned char* end) {
    return event_size(Event_bytes(ptr, end));
}

int size_of_ptr(const unsigned char* ptr, const unsigned char* end) {
    const Event_bytes ev(ptr, end);
    const int size = event_size(ev);
    return size + static_cast<int>(vlq_at(ev, static_cast<size_t>(size), 4).length);
}

uint32_t st_of_ptr(const unsigned char* ptr, const unsigned char* end) {
    uint32_t delta = 0;
    int size = 0;
    measure_event(ptr, end, &size, &delta);
    return delta;
}

// The next event, or end when the event or its delta time reaches past the data: a
// walk that compares with end then stops there.
const unsigned char* inc_ptr(const unsigned char* ptr, const unsigned char* end) {
    uint32_t delta = 0;
    int size = 0;
    return measure_event(ptr, end, &size, &delta);
}

const unsigned char* measure_event(const unsigned char* ptr, const unsigned char* end, int* size,
                                   uint32_t* delta) {
    const Event_bytes ev(ptr, end);
    *size = event_size(ev);
    const size_t at = static_cast<size_t>(*size);
    const Vlq time = vlq_at(ev, at, 4);
    *delta = time.value;
    if (ev.avail == 0) {
        return ptr;
    }
    const size_t step = at + time.length;
    return step < ev.avail ? ptr + step : end;
}

Vlq read_vlq(const unsigned char* p, const unsigned char* end, int max_bytes) {
    return vlq_at(Event_bytes(p, end), 0, max_bytes);
}

Vlq read_first_delta(const unsigned char* top, const unsigned char* end) {
    return read_vlq(top, end, Vlq_unbounded);
}

int vlq_length(uint32_t v, int max_bytes) {
    int n = 1;
    while (n < max_bytes && n < Vlq_first_bytes && v >> (7 * n) != 0)
        ++n;
    return n;
}

int put_vlq(uint32_t v, unsigned char* out, int max_bytes) {
    const int n = vlq_length(v, max_bytes);
    for (int i = 0; i < n; ++i) {
        const unsigned char bits = static_cast<unsigned char>(v >> (7 * (n - 1 - i)) & 0x7F);
        out[i] = i < n - 1 ? static_cast<unsigned char>(0x80 | bits) : bits;
    }
    return n;
}

bool is_end_of_track(const unsigned char* ptr, const unsigned char* end) {
    const Event_bytes ev(ptr, end);
    return ev.avail >= 3 && ev.at(0) == End_of_track[0] && ev.at(1) == End_of_track[1] &&
           ev.at(2) == End_of_track[2];
}

Track_walk::Track_walk(const unsigned char* top, const unsigned char* end, unsigned char status)
    : at_(end), end_(end), status_(status) {
    const Vlq first = read_first_delta(top, end);
    if (top != nullptr && first.whole) {
        at_ = top + first.length;
        time_ = first.value;
        started_ = true;
    }
    stopped_ = !started_;
}

bool Track_walk::next(Walk_event* ev) {
    if (stopped_) return false;
    if (at_ >= end_ || is_end_of_track(at_, end_)) {
        ended_ = at_ < end_;
        stopped_ = true;
        return false;
    }
    const unsigned char kept = Status;
    Status = status_;
    int size = 0;
    uint32_t delta = 0;
    const unsigned char* const next = measure_event(at_, end_, &size, &delta);
    status_ = Status;
    Status = kept;
    if (size > end_ - at_) {
        stopped_ = true; // the event is cut off by the end of the data
        cut_off_ = true;
        return false;
    }
    *ev = Walk_event{at_, static_cast<uint32_t>(size), time_, status_};
    time_ += delta;
    at_ = next;
    return true;
}
