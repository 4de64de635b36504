// The tick handler: the routine of the timer interrupt while playing. Every eighth
// interrupt is a tick; each track whose delay runs out has its due events interpreted.
#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

// The track has ended, or its data ends before the event or delta time is whole: it is
// finished and never read again. Returns false, for the callers' "go on" result.
bool finish(track_state& t) {
    t.pointer = nullptr;
    return false;
}

// Steps over the data of a meta or 0xF7 event, from p to at most end. Returns false when
// the data runs past the track's end.
bool skip(track_state& t, unsigned char* p, unsigned char* end, uint32_t length) {
    if (static_cast<size_t>(end - p) < length) return finish(t);
    t.pointer = p + length;
    return true;
}

void tempo_event(const unsigned char* data) {
    const uint32_t quarter_us = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
    // No ticks per quarter note, no tick length: the event is passed over.
    if (Division == 0) return;
    // Division widened with its sign: an SMPTE division gives a huge divisor and TEMPO 0.
    TEMPO = quarter_us / static_cast<uint32_t>(static_cast<int32_t>(Division));
    set_interbul(TEMPO);
}

// Interprets the event at the track's pointer. Returns false when the track finished.
bool event(int i) {
    track_state& t = Midi[i];
    unsigned char* p = t.pointer;
    unsigned char* const end = Midi_end[i];
    if (p >= end) return finish(t);
    const uint8_t first = *p;
    if (first == 0xFF) {
        if (end - p < 3) return finish(t);
        const uint8_t ivent = p[1];
        // The length is a variable-length quantity of up to four bytes, as in a conversion.
        const Vlq length = read_vlq(p + 2, end, 4);
        if (!length.whole) return finish(t);
        p += 2 + length.length;
        // Type 0x2F ends the track whatever its length byte says (a conversion wants FF 2F 00):
        // the player has always stopped a track there.
        if (ivent == 0x2F) return finish(t);
        if (ivent == 0x51) {
            if (end - p < 3) return finish(t);
            tempo_event(p); // its length is not checked: three bytes are taken
        }
        return skip(t, p, end, length.value);
    }
    if (first == 0xF0) {
        // Scanned for its closing 0xF7, the length bytes with the rest; nothing is sent.
        while (p < end && *p != 0xF7)
            ++p;
        if (p == end) return finish(t);
        t.pointer = p + 1;
        return true;
    }
    if (first == 0xF7) {
        const Vlq length = read_vlq(p + 1, end, 4);
        if (!length.whole) return finish(t);
        return skip(t, p + 1 + length.length, end, length.value);
    }
    // A channel message, or its data bytes under running status. The status byte goes out
    // with every message, so the output never relies on running status.
    uint8_t status = t.status;
    if (first >= 0x80) {
        status = first;
        ++p;
    }
    const int data_bytes = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
    // A message cut off by the end of the data is not sent in part.
    if (end - p < data_bytes) return finish(t);
    t.status = status;
    midi_out(status);
    midi_out(*p++);
    if (data_bytes == 2) midi_out(*p++);
    t.pointer = p;
    return true;
}

// Reads the delta time after an event. Returns true when the next event is due in this
// same tick; otherwise the delta is in time, or the track finished.
bool delta(int i) {
    track_state& t = Midi[i];
    unsigned char* p = t.pointer;
    unsigned char* const end = Midi_end[i];
    if (p >= end) return finish(t);
    uint32_t time = 0;
    // Not read_vlq: the handler's own rule, at most three bytes with bit 7 set and the byte
    // after them added whole, bit 7 included, as the player always timed its events.
    for (int n = 0; n < 3 && (*p & 0x80); ++n) {
        time = time * 128 + (*p & 0x7F);
        if (++p == end) return finish(t);
    }
    time = time * 128 + *p++;
    t.pointer = p;
    if (time == 0) return true; // also 0x80 0x00: due at once, like a single 0
    t.time = time;
    return false;
}

void due_track(int i) {
    while (event(i) && delta(i)) {
    }
}

} // namespace

void timer_int() {
    platform::disable();
    // A count that does not come down to a tick (also one never primed) goes on.
    if (--Cnt > 0) {
        platform::outp(platform::pic_command_port, platform::pic_eoi);
        platform::enable();
        return;
    }
    Cnt = interrupts_per_tick;
    for (int i = 0; i < 16; ++i) {
        track_state& t = Midi[i];
        if (t.pointer == nullptr) continue;
        if (--t.time != 0) continue;
        due_track(i);
    }
    platform::outp(platform::pic_command_port, platform::pic_eoi);
    platform::enable();
}
