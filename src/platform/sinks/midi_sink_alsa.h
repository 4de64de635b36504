// The ALSA sequencer sink: an output port named smf98, connected to CLIENT:PORT if given,
// and a queue of its own. Every message is scheduled on the queue at its stamp plus one
// constant delay (the kernel's timer plays it, not a woken thread), a withdrawal removes
// from the queue what is stamped after it, and closing waits until the queue has played.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/sinks/midi_sink_stream.h"

namespace platform {

// Fills *ev with the sequencer event for one parsed message (source, destination and
// timing left to the caller). False for a message that has no event (none are dropped
// today but undefined ones, which the parser never delivers).
bool midi_sink_alsa_event(const MidiMessage& m, snd_seq_event_t* ev);
// Checks the text after "alsa:": CLIENT:PORT, CLIENT a number or a name, PORT a number.
bool midi_sink_alsa_address_ok(const std::string& arg);

// One removal from the queue: our output events tagged tag whose time is from_ns or later.
struct AlsaRemoval {
    unsigned char tag = 0;
    uint64_t from_ns = 0;
};
// What a withdrawal does to the queue: the removals, then events to queue again (messages
// stamped before it that a removal took because the wire had put them after others).
struct AlsaWithdrawal {
    std::vector<AlsaRemoval> removals;
    std::vector<snd_seq_event_t> again; // point into the schedule's record
};

// Where on the queue each message goes. A message goes at its stamp plus delay_us, counted
// from the clock's time at the queue's start.
//
// A system exclusive message is one event where every receiver can take it whole, else
// pieces of piece_bytes (in_pieces). The sequencer copies an event into 28-byte cells of
// the sender's pool and then, for a program, of the receiver's input pool (200 cells
// unless it asked for more; what does not fit there at once is lost to it), and its bridge
// to a cable (a kernel client's port) drops what does not fit that port's 4 KiB buffer. So
// up to piece_bytes always goes whole; up to whole_bytes (148 cells of a receiver's 200)
// goes whole when no receiver is a kernel client's port (set_to_cable); longer goes in
// pieces, each due when the wire has carried the bytes before it, so that neither a cable's
// buffer nor a receiver's pool takes more at once than it can. What comes after pieces
// waits until the wire is free, as on the cable: each message held so goes when the wire
// has carried the one before it.
//
// Events at their own time are tagged 0: a withdrawal removes those after its time. Events
// the wire holds back (a long sysex's pieces, the messages behind them) are tagged held_tag
// and kept in a record, in the order placed, with their stamps: a withdrawal removes those
// from the first held message stamped after it, and queues again the ones among them
// stamped before it, at their times. So exactly what is stamped after a withdrawal goes.
class AlsaSchedule {
  public:
    // Over the worst hand-over from the wire to the sink's thread measured on a busy machine
    // (16.7 ms at load 45 on 15 cores; 99.9% within 2.4 ms). A message later than that
    // still goes, at once, in the order of the times.
    static constexpr uint64_t delay_us = 20'000;
    static constexpr size_t piece_bytes = 256;
    static constexpr size_t whole_bytes = 4096;
    // Whether a sysex of size bytes goes in pieces, to_cable when a receiver is a kernel
    // client's port (or the receivers are not known).
    static bool in_pieces(size_t size, bool to_cable);
    static constexpr uint64_t byte_us = 320; // one byte at 31,250 baud
    static constexpr unsigned char held_tag = 1;
    // A held message due this soon after the clock's time is on its way: a withdrawal
    // leaves it (taking it off and queueing it again could race with its delivery).
    static constexpr uint64_t on_its_way_us = 5'000;

    // Events go from port to the port's subscribers on queue, whose time 0 is base_us on
    // the clock.
    void start(uint64_t base_us, int queue, int port);
    // Appends the events of m, due at stamp_us, to *out, each scheduled at its real time
    // on the queue. A sysex event points into m, or into the record when held.
    void place(const MidiMessage& m, uint64_t stamp_us, std::vector<snd_seq_event_t>* out);
    // Forgets the held messages the wire has carried by now_us on the clock.
    void forget_played(uint64_t now_us);
    // For a withdrawal of what is stamped after after_us, made when the clock read now_us.
    AlsaWithdrawal withdraw(uint64_t after_us, uint64_t now_us);
    // Whether a kernel client's port is among the receivers (at first: yes).
    void set_to_cable(bool to_cable) { to_cable_ = to_cable; }
    // The held messages in the record.
    size_t held() const { return held_.size(); }

  private:
    struct Held {
        uint64_t stamp_us = 0;
        uint64_t first_us = 0; // its first event's time on the queue
        uint64_t end_us = 0;   // when the wire has carried it
        std::vector<snd_seq_event_t> events;
        std::vector<uint8_t> sysex; // a sysex's bytes, which its events point into
    };
    uint64_t queue_us(uint64_t stamp_us) const;
    uint64_t base_us_ = 0;
    int queue_ = 0, port_ = 0;
    bool to_cable_ = true;
    uint64_t wire_free_us_ = 0; // queue time when the last held message has gone
    std::deque<Held> held_;
};

// The queue's timer: the high-resolution timer when hrtimer (else the one the sequencer
// chose), at its finest rate (the sequencer takes 10 to 6250 ticks a second).
constexpr unsigned midi_sink_alsa_timer_hz = 6250;
void midi_sink_alsa_timer_request(snd_seq_queue_timer_t* timer, bool hrtimer);
// One removal of a withdrawal: output events on queue with its tag from its time on.
void midi_sink_alsa_removal(snd_seq_remove_events_t* remove, int queue, const AlsaRemoval& what);
// The output pool the sink asks for, in cells (the sequencer's most for a client).
constexpr size_t midi_sink_alsa_pool_cells = 2000;

// ---- For tests ----

// The sequencer calls the sink makes, one table, so that a machine without a sequencer
// can check them. Each returns a negative error code as libasound does.
struct AlsaSeqCalls {
    int (*open)(snd_seq_t** seq); // output only, not blocking
    int (*create_port)(snd_seq_t* seq, const char* name);
    int (*connect)(snd_seq_t* seq, int port, const char* address);
    int (*alloc_queue)(snd_seq_t* seq, const char* name);
    int (*set_output_pool)(snd_seq_t* seq, size_t cells);
    int (*get_queue_timer)(snd_seq_t* seq, int queue, snd_seq_queue_timer_t* timer);
    int (*set_queue_timer)(snd_seq_t* seq, int queue, snd_seq_queue_timer_t* timer);
    int (*start_queue)(snd_seq_t* seq, int queue); // and sent on its way
    int (*queue_time)(snd_seq_t* seq, int queue, uint64_t* ns);
    int (*output)(snd_seq_t* seq, snd_seq_event_t* ev); // to the sequencer at once
    int (*remove)(snd_seq_t* seq, snd_seq_remove_events_t* remove);
    int (*drain)(snd_seq_t* seq);
    int (*sync)(snd_seq_t* seq); // waits until the queue has played what it holds
    int (*close)(snd_seq_t* seq);
    // How many of the ports subscribed to port are a kernel client's (a bridge to a cable).
    int (*kernel_receivers)(snd_seq_t* seq, int port);
};
// libasound's, the table in use unless a test put its own.
extern const AlsaSeqCalls midi_sink_alsa_libasound;
// The table the sink uses from its next open on; null for libasound's.
void midi_sink_alsa_use_calls(const AlsaSeqCalls* calls);

} // namespace platform
