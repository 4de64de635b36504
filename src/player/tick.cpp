// The tick handler: the routine of the timer interrupt while playing. Every eighth
// interrupt is a tick; each track whose delay runs out has its due events interpreted.
#include <cstring>
#include <iterator>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "player/channels.h"
#include "player/player.h"
#include "player/song_map.h"
#include "player/transport.h"
#include "smf/smf.h"

Event_step step_event(const unsigned char* p, const unsigned char* end, uint8_t status) {
    Event_step e{Event_kind::cut, status, 0, nullptr, nullptr};
    const uint8_t first = *p;
    if (first == 0xFF) {
        if (end - p < 3) return e;
        const uint8_t ivent = p[1];
        // The length is a variable-length quantity of up to four bytes, as in a conversion.
        const Vlq length = read_vlq(p + 2, end, 4);
        if (!length.whole) return e;
        p += 2 + length.length;
        // Type 0x2F ends the track whatever its length byte says (a conversion wants FF 2F 00):
        // the player has always stopped a track there.
        if (ivent == 0x2F) {
            e.kind = Event_kind::end_of_track;
            return e;
        }
        // A tempo event's length is not checked: three bytes are taken, and the tempo
        // holds even when its length then runs past the track's end (next stays null).
        if (ivent == 0x51 && end - p < 3) return e;
        const bool within = static_cast<size_t>(end - p) >= length.value;
        if (ivent != 0x51 && !within) return e;
        e.kind = ivent == 0x51 ? Event_kind::tempo : Event_kind::skipped;
        e.status = ivent; // a meta event: its type
        e.data = p;
        e.data_bytes = static_cast<int>(length.value);
        e.next = within ? p + length.value : nullptr;
        return e;
    }
    if ((first == 0xF0 || first == 0xF7) && Send_sysex) {
        // Read by its length, as the file writes it: an 0xF0 event's data normally ends
        // with its 0xF7; one that does not is continued by 0xF7 escapes.
        const Vlq length = read_vlq(p + 1, end, 4);
        p += 1 + length.length;
        if (!length.whole || static_cast<size_t>(end - p) < length.value) return e;
        e.kind = Event_kind::sysex;
        e.status = first;
        e.data = p;
        e.data_bytes = static_cast<int>(length.value);
        e.next = p + length.value;
        return e;
    }
    if (first == 0xF0) {
        // Scanned for its closing 0xF7, the length bytes with the rest; nothing is sent.
        const auto* f7 = static_cast<const unsigned char*>(std::memchr(p, 0xF7, end - p));
        if (f7 == nullptr) return e;
        e.kind = Event_kind::skipped;
        e.next = f7 + 1;
        return e;
    }
    if (first == 0xF7) {
        const Vlq length = read_vlq(p + 1, end, 4);
        p += 1 + length.length;
        if (!length.whole || static_cast<size_t>(end - p) < length.value) return e;
        e.kind = Event_kind::skipped;
        e.next = p + length.value;
        return e;
    }
    // A channel message, or its data bytes under running status.
    if (first >= 0x80) {
        status = first;
        ++p;
    }
    const int data_bytes = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
    // A message cut off by the end of the data is not sent in part.
    if (end - p < data_bytes) return e;
    e.kind = Event_kind::channel;
    e.status = status;
    e.data_bytes = data_bytes;
    e.data = p;
    e.next = p + data_bytes;
    return e;
}

Delta_step step_delta(const unsigned char* p, const unsigned char* end) {
    Delta_step d{false, 0, p};
    if (p >= end) return d;
    uint32_t time = 0;
    // Not read_vlq: the handler's own rule, at most three bytes with bit 7 set and the byte
    // after them added whole, bit 7 included, as the player always timed its events.
    for (int n = 0; n < 3 && (*p & 0x80); ++n) {
        time = time * 128 + (*p & 0x7F);
        if (++p == end) return d;
    }
    time = time * 128 + *p++;
    d.whole = true;
    d.ticks = time; // also 0x80 0x00: due at once, like a single 0
    d.next = p;
    return d;
}

Delta_step step_first_delta(const unsigned char* p, const unsigned char* end) {
    // Any number of bytes, unlike the handler's later delta times: the start of playback
    // has always read the first one so.
    const Vlq first = read_vlq(p, end, Vlq_unbounded);
    if (!first.whole) return Delta_step{false, 0, p};
    // The exact timer has a tick 0 (the first interrupt's); the old one is due on the first
    // tick at delta 0, like delta 1.
    const uint32_t ticks = Exact_timer || first.value != 0 ? first.value : 1;
    return Delta_step{true, ticks, p + first.length};
}

void tempo_event(const unsigned char* data) {
    tempo_event(data, platform::cpu_in_interrupt() ? Retime::at_tick : Retime::from_next_period);
}

void tempo_event(const unsigned char* data, Retime how) {
    // No ticks per quarter note, no tick length: the event is passed over.
    if (Division == 0) return;
    const uint32_t quarter_us = tempo_quarter_us(data);
    Quarter_us = quarter_us;
    TEMPO = tempo_of_quarter(quarter_us);
    if (Exact_timer) {
        timer_retime(how);
        return;
    }
    set_interbul(TEMPO);
}

void sysex_send(const Event_step& e) {
    if (e.status == 0xF0) midi_out(0xF0);
    for (int i = 0; i < e.data_bytes; ++i)
        midi_out(e.data[i]);
}

Event_step track_event(track_state& t, const unsigned char* end) {
    if (t.pointer >= end) {
        t.pointer = nullptr;
        return Event_step{Event_kind::cut, t.status, 0, nullptr, nullptr};
    }
    const Event_step e = step_event(t.pointer, end, t.status);
    if (e.kind == Event_kind::channel) t.status = e.status;
    // The track has ended, or its data ends before the event is whole: it is finished and
    // never read again.
    t.pointer = const_cast<unsigned char*>(e.next);
    return e;
}

bool track_delta(track_state& t, const unsigned char* end) {
    if (t.pointer == nullptr) return false;
    const Delta_step d = step_delta(t.pointer, end);
    if (!d.whole) {
        t.pointer = nullptr;
        return false;
    }
    t.pointer = const_cast<unsigned char*>(d.next);
    if (d.ticks == 0) return true;
    t.time = d.ticks;
    return false;
}

namespace {

// Sends a channel message whole: the status byte goes out with every message, so the
// output never relies on running status. A muted channel's note-ons stay out; a note
// moved by --transpose goes out at its new key.
void send_channel(const Event_step& e) {
    const uint8_t d2 = e.data_bytes == 2 ? e.data[1] : 0;
    uint8_t d1 = e.data[0];
    if (!channel_transposed(e.status, &d1)) return;
    if (!channel_sent(e.status, d1, d2)) return;
    midi_out(e.status);
    midi_out(d1);
    if (e.data_bytes == 2) midi_out(e.data[1]);
}

// Interprets the events of a due track until one is followed by a delay, or it finishes.
void due_track(track_state& t, const unsigned char* end) {
    do {
        const Event_step e = track_event(t, end);
        if (e.kind == Event_kind::channel) {
            send_channel(e);
        } else if (e.kind == Event_kind::sysex) {
            sysex_send(e);
        } else if (e.kind == Event_kind::tempo) {
            tempo_event(e.data);
        } else if (e.kind == Event_kind::skipped && is_text(e)) {
            text_seen(e.status, e.data, static_cast<uint32_t>(e.data_bytes));
        }
    } while (track_delta(t, end));
}

} // namespace

namespace {

void end_of_interrupt() {
    platform::outp(platform::pic_command_port, platform::pic_eoi);
    platform::enable();
}

// Writes the schedule's next period to counter 0 without a control word: counter 0 takes
// it when the running period ends. Unchanged counts are not written again.
void write_next_period() {
    const Count_period p = next_period(Schedule);
    Schedule = p.next;
    if (p.count == Written_count) return;
    Written_count = p.count;
    const uint32_t loaded = p.count & 0xFFFF; // 65,536 is loaded as 0
    platform::outp(platform::pit_counter0_port, loaded & 0xFF);
    platform::outp(platform::pit_counter0_port, loaded >> 8);
}

// The tick handler under the exact timer. The first tick is the song's tick 0, in the
// second interrupt after play: the tracks due at delta 0 play there and no delay counts
// down. Every interrupt writes the count of the period after the next one, so a tempo
// event of this tick is timed from the period that follows the running one.
void exact_timer_int() {
    if (Request_before_play) {
        // A request left from before play (raised while IRQ0 was masked) ends no period of
        // the song's schedule.
        Request_before_play = false;
        end_of_interrupt();
        return;
    }
    if (--Cnt <= 0) {
        // Ticks shorter than 2 counts come several to an interrupt: until a tempo event
        // restarts counter 0 at its tick, or no track is left.
        Tick_restarted = false;
        bool playing = true;
        for (uint32_t n = 0; n < Schedule.ticks && playing && !Tick_restarted; ++n) {
            const bool tick_zero = Tick_zero;
            Tick_zero = false;
            if (!tick_zero) ++Played_ticks;
            playing = false;
            const size_t tracks = std::size(Midi);
            for (size_t i = 0; i < tracks; ++i) {
                track_state& t = Midi[i];
                if (t.pointer == nullptr) continue;
                if (tick_zero ? t.time != 0 : --t.time != 0) {
                    playing = true;
                    continue;
                }
                due_track(t, Midi_end[i]);
                playing = playing || t.pointer != nullptr;
            }
        }
        // After the tracks: a tempo event here may have changed the tick's interrupts.
        Cnt = Tick_interrupts;
    }
    write_next_period();
    end_of_interrupt();
}

} // namespace

void timer_int() {
    platform::disable();
    // A seek asked for is applied first, also while paused. Of a song that goes on from
    // it, this interrupt counts as the first after a seek between interrupts would; the
    // foreground lets the next ones count once it knows the seek is done.
    const bool sought = transport_take_requests();
    // Paused: the interrupts pass by, the count and the tracks hold.
    if (Paused && !sought) {
        platform::outp(platform::pic_command_port, platform::pic_eoi);
        platform::enable();
        return;
    }
    if (Exact_timer) {
        exact_timer_int();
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
    // Within a tick, the tracks in chunk order; within a track, its events in file order.
    const size_t tracks = std::size(Midi);
    for (size_t i = 0; i < tracks; ++i) {
        track_state& t = Midi[i];
        if (t.pointer == nullptr) continue;
        if (--t.time != 0) continue;
        due_track(t, Midi_end[i]);
    }
    platform::outp(platform::pic_command_port, platform::pic_eoi);
    platform::enable();
}
