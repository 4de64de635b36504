// The tick handler: the routine of the timer interrupt while playing. Every eighth
// interrupt is a tick; each track whose delay runs out has its due events interpreted.
#include <iterator>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "player/channels.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

// The track has ended, or its data ends before the event or delta time is whole: it is
// finished and never read again.
Step finish(track_state& t, Step result = Step{}) {
    t.pointer = nullptr;
    return result;
}

// Steps over the data of a meta or 0xF7 event, from p to at most end. The track finishes
// when the data runs past its end.
Step skip(track_state& t, unsigned char* p, const unsigned char* end, uint32_t length,
          Step result = Step{}) {
    if (static_cast<size_t>(end - p) < length) return finish(t);
    t.pointer = p + length;
    return result;
}

} // namespace

void tempo_event(const unsigned char* data) {
    const uint32_t quarter_us = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
    // No ticks per quarter note, no tick length: the event is passed over.
    if (Division == 0) return;
    // Division widened with its sign: an SMPTE division gives a huge divisor and TEMPO 0.
    TEMPO = quarter_us / static_cast<uint32_t>(static_cast<int32_t>(Division));
    set_interbul(TEMPO);
}

Step step_event(track_state& t, const unsigned char* end) {
    unsigned char* p = t.pointer;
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
            // Its length is not checked: three bytes are taken, even when the skip after
            // them then finishes the track.
            const Step tempo{Step_kind::tempo, 0, p, 3};
            if (static_cast<size_t>(end - p) < length.value) return finish(t, tempo);
            return skip(t, p, end, length.value, tempo);
        }
        const bool text = ivent >= 0x01 && ivent <= 0x07;
        return skip(t, p, end, length.value,
                    text ? Step{Step_kind::text, ivent, p, length.value} : Step{});
    }
    if (first == 0xF0) {
        // Scanned for its closing 0xF7, the length bytes with the rest; nothing is sent.
        while (p < end && *p != 0xF7)
            ++p;
        if (p == end) return finish(t);
        t.pointer = p + 1;
        return Step{};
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
    t.pointer = p + data_bytes;
    return Step{Step_kind::channel, status, p, static_cast<uint32_t>(data_bytes)};
}

bool step_delta(track_state& t, const unsigned char* end) {
    unsigned char* p = t.pointer;
    if (p == nullptr) return false;
    if (p >= end) {
        finish(t);
        return false;
    }
    uint32_t time = 0;
    // Not read_vlq: the handler's own rule, at most three bytes with bit 7 set and the byte
    // after them added whole, bit 7 included, as the player always timed its events.
    for (int n = 0; n < 3 && (*p & 0x80); ++n) {
        time = time * 128 + (*p & 0x7F);
        if (++p == end) {
            finish(t);
            return false;
        }
    }
    time = time * 128 + *p++;
    t.pointer = p;
    if (time == 0) return true; // also 0x80 0x00: due at once, like a single 0
    t.time = time;
    return false;
}

namespace {

// Sends a channel message whole, status byte first; a muted channel's note-ons stay out.
void send_channel(const Step& e) {
    const uint8_t d2 = e.length == 2 ? e.data[1] : 0;
    if (!channel_sent(e.status, e.data[0], d2)) return;
    midi_out(e.status);
    midi_out(e.data[0]);
    if (e.length == 2) midi_out(e.data[1]);
}

void due_track(int i) {
    track_state& t = Midi[i];
    do {
        const Step e = step_event(t, Midi_end[i]);
        if (e.kind == Step_kind::channel) {
            send_channel(e);
        } else if (e.kind == Step_kind::tempo) {
            tempo_event(e.data);
        } else if (e.kind == Step_kind::text) {
            text_seen(e.status, e.data, e.length);
        }
    } while (step_delta(t, Midi_end[i]));
}

} // namespace

void timer_int() {
    platform::disable();
    // Paused: the interrupts pass by, the count and the tracks hold.
    if (Paused) {
        platform::outp(platform::pic_command_port, platform::pic_eoi);
        platform::enable();
        return;
    }
    // A count that does not come down to a tick (also one never primed) goes on.
    if (--Cnt > 0) {
        platform::outp(platform::pic_command_port, platform::pic_eoi);
        platform::enable();
        return;
    }
    Cnt = interrupts_per_tick;
    ++Played_ticks;
    for (int i = 0; i < static_cast<int>(std::size(Midi)); ++i) {
        track_state& t = Midi[i];
        if (t.pointer == nullptr) continue;
        if (--t.time != 0) continue;
        due_track(i);
    }
    platform::outp(platform::pic_command_port, platform::pic_eoi);
    platform::enable();
}
