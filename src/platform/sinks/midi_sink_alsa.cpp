/*
 * Plays MIDI through the ALSA sequencer as events timed on a queue. Bytes come from the worker to
 * alsa_send, where the parser joins them into messages, AlsaSchedule gives each a time on the
 * queue and alsa_output hands the events over. A withdrawal takes queued events back by time and
 * tag, then queues again those that were to stay. The sequencer is reached through a table of
 * calls, which can be swapped between opens. Opening starts the queue, then reads its time for the
 * schedule, and starts the worker last; closing stops the worker first.
 */
#include "platform/sinks/midi_sink_alsa.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_worker.h"

namespace platform {
namespace {

// Replaces libasound's handler, which prints to stderr. Nothing is lost to the code here, which
// goes by the calls' return values.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// ---- libasound's calls ----

int lib_open(snd_seq_t** seq) {
    // Non-blocking, so that a full pool comes back as -EAGAIN, which alsa_output turns into a wait
    // with a limit.
    return snd_seq_open(seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
}
int lib_create_port(snd_seq_t* seq, const char* name) {
    snd_seq_set_client_name(seq, name);
    // The two capabilities let other clients read from the port and subscribe to it themselves,
    // which is how it gets a listener when no address was given.
    return snd_seq_create_simple_port(seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                          SND_SEQ_PORT_TYPE_APPLICATION);
}
int lib_connect(snd_seq_t* seq, int port, const char* address) {
    snd_seq_addr_t dest;
    // Needs the open sequencer because the client part of the address may be a name to look up.
    const int err = snd_seq_parse_address(seq, &dest, address);
    return err < 0 ? err : snd_seq_connect_to(seq, port, dest.client, dest.port);
}
int lib_set_output_pool(snd_seq_t* seq, size_t cells) {
    return snd_seq_set_client_pool_output(seq, cells);
}
int lib_start_queue(snd_seq_t* seq, int queue) {
    const int err = snd_seq_start_queue(seq, queue, nullptr);
    if (err < 0) return err;
    // Starting a queue only puts an event into the output buffer; the drain sends it. What the
    // drain returns when it succeeds is a count of bytes left, made 0 here so that callers see 0
    // or an error.
    const int left = snd_seq_drain_output(seq);
    return left < 0 ? left : 0;
}
int lib_queue_time(snd_seq_t* seq, int queue, uint64_t* ns) {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    const int err = snd_seq_get_queue_status(seq, queue, status);
    if (err < 0) return err;
    // The seconds are widened before they are multiplied: in 32 bits the nanoseconds would wrap
    // after about 4.29 s. On an error *ns stays as the caller set it.
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    *ns = uint64_t{t->tv_sec} * 1'000'000'000 + t->tv_nsec;
    return 0;
}
int lib_drain(snd_seq_t* seq) {
    const int left = snd_seq_drain_output(seq);
    return left < 0 ? left : 0;
}

// Counts the port's subscribers that are kernel clients, such as a driver's MIDI port, or returns
// a negative error. alsa_send takes anything but 0 as a cable, so an error also makes piece_bytes
// the limit for splitting.
int lib_kernel_receivers(snd_seq_t* seq, int port) {
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca(&info);
    snd_seq_addr_t root{static_cast<unsigned char>(snd_seq_client_id(seq)),
                        static_cast<unsigned char>(port)};
    snd_seq_query_subscribe_set_root(query, &root);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    int kernel = 0;
    for (int index = 0;; ++index) {
        snd_seq_query_subscribe_set_index(query, index);
        // The list has no length to ask for: the first index without a subscriber makes the query
        // fail, and that ends the walk.
        if (snd_seq_query_port_subscribers(seq, query) < 0) return kernel; // no more
        const snd_seq_addr_t* to = snd_seq_query_subscribe_get_addr(query);
        const int err = snd_seq_get_any_client_info(seq, to->client, info);
        if (err < 0) return err;
        if (snd_seq_client_info_get_type(info) == SND_SEQ_KERNEL_CLIENT) ++kernel;
    }
}

// The state of the one ALSA output, with no lock of its own. alsa_open fills it before the worker
// starts and alsa_close_now clears it after the worker stops; in between the worker's callbacks
// use it. A change to either order would let two threads at it at once.
struct Alsa {
    const AlsaSeqCalls* calls = &midi_sink_alsa_libasound;
    // Kept apart from calls so that a swap leaves an open sequencer alone: it is closed through
    // the same table that opened it.
    const AlsaSeqCalls* next_calls = nullptr; // a test's, from the next open on
    snd_seq_t* seq = nullptr;
    int port = -1;
    int queue = -1;
    bool started = false; // the queue runs: closing waits until it has played
    AlsaSchedule schedule;
    MidiStreamParser parser;
    std::vector<snd_seq_event_t> events; // of the message being sent
    MidiSinkWorker worker;
} alsa;

// How long an event waits for room in the sequencer's pool, which frees as the queue plays
// (a long sysex fills it), before it is given up.
constexpr int pool_wait_ms = 2000;

// On the sink's thread. A failed event is as lost as on a cut cable; the failure is said at
// once.
void alsa_output(snd_seq_event_t* ev) {
    // Each round that finds the pool full sleeps at least 1 ms, so an event is given up after
    // 2,000 sleeps, on the 2,001st try. An error other than -EAGAIN ends it at the first try.
    for (int waited_ms = 0;; ++waited_ms) {
        const int sent = alsa.calls->output(alsa.seq, ev);
        if (sent >= 0) return;
        if (sent != -EAGAIN || waited_ms >= pool_wait_ms) {
            midi_sink_report_failure(std::string("alsa: ") + snd_strerror(sent));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A message goes on the queue when its last byte comes, at that byte's stamp (a receiver
// on a cable acts on a message once it is whole).
void alsa_send(uint8_t byte, uint64_t stamp_us) {
    MidiMessage m;
    if (!alsa.parser.feed(byte, &m)) return;
    // Done before placing, so that the records and their sysex copies do not pile up over a long
    // run.
    alsa.schedule.forget_played(clock_now_us());
    // Who receives a long sysex decides its pieces; subscribers come and go meanwhile.
    if (m.kind == MidiMessageKind::sysex && m.sysex_size > AlsaSchedule::piece_bytes)
        alsa.schedule.set_to_cable(alsa.calls->kernel_receivers(alsa.seq, alsa.port) != 0);
    alsa.events.clear();
    alsa.schedule.place(m, stamp_us, &alsa.events);
    for (snd_seq_event_t& ev : alsa.events)
        alsa_output(&ev);
}

// Asks the schedule what has to go, removes it, then outputs again the held messages that the
// removal swept up although they were to stay. The removals must come first: the events sent again
// have the same tag and may lie in the same span of time, so a later removal would take them too.
void alsa_withdrawn(uint64_t after_us) {
    snd_seq_remove_events_t* remove = nullptr;
    // One stack buffer serves each removal in turn, as midi_sink_alsa_removal sets the conditions,
    // queue, tag and time afresh.
    snd_seq_remove_events_alloca(&remove);
    AlsaWithdrawal w = alsa.schedule.withdraw(after_us, clock_now_us());
    for (const AlsaRemoval& what : w.removals) {
        midi_sink_alsa_removal(remove, alsa.queue, what);
        const int err = alsa.calls->remove(alsa.seq, remove);
        if (err < 0) midi_sink_report_failure(std::string("alsa: ") + snd_strerror(err));
    }
    for (snd_seq_event_t& ev : w.again)
        alsa_output(&ev);
}

// Also the way out of an open that failed halfway, hence the tests of seq and started. The worker
// stops first so that no event is added while the queue plays out. Closing the client gives its
// port and queue back, so their numbers are merely forgotten.
void alsa_close_now() {
    alsa.worker.stop();
    if (alsa.seq) {
        if (alsa.started) {
            alsa.calls->drain(alsa.seq);
            alsa.calls->sync(alsa.seq); // until the queue has played what it holds
        }
        alsa.calls->close(alsa.seq);
    }
    alsa.seq = nullptr;
    alsa.port = -1;
    alsa.queue = -1;
    alsa.started = false;
    // A message cut off by the close must not be completed by the first bytes after the next open.
    alsa.parser.reset();
}

// The queue's timer at its finest: the high-resolution timer at the highest rate, else the
// sequencer's own timer at that rate, else as it was. Setting it up is no reason to fail.
void alsa_finest_timer() {
    snd_seq_queue_timer_t* timer = nullptr;
    snd_seq_queue_timer_alloca(&timer);
    for (bool hrtimer : {true, false}) {
        // Read anew for each try, because the first request has written the high-resolution timer
        // into the structure; the second must start from what the queue has now.
        if (alsa.calls->get_queue_timer(alsa.seq, alsa.queue, timer) < 0) return;
        midi_sink_alsa_timer_request(timer, hrtimer);
        if (alsa.calls->set_queue_timer(alsa.seq, alsa.queue, timer) >= 0) return;
    }
}

// Returns 0, or -1 with the reason in *error and nothing left open. value serves the messages; arg
// is the address to connect to, and without one the port waits for others to subscribe.
int alsa_open(const std::string& value, const std::string& arg, bool has_arg, std::string* error) {
    // "alsa:" counts as having an argument, an empty one, and is refused here.
    if (has_arg && !midi_sink_alsa_address_ok(arg)) {
        *error = midi_sink_message(value, "expected alsa or alsa:CLIENT:PORT");
        return -1;
    }
    // Before the first call that can fail, or libasound would print its own text beside the
    // message made here.
    midi_sink_silence_alsa();
    alsa.calls = alsa.next_calls ? alsa.next_calls : &midi_sink_alsa_libasound;
    int err = alsa.calls->open(&alsa.seq);
    if (err < 0) {
        // No handle exists yet, so this failure returns directly and does not go through fail
        // below.
        alsa.seq = nullptr;
        *error = midi_sink_message(value, std::string("cannot open the ALSA sequencer: ") +
                                              snd_strerror(err));
        return -1;
    }
    // Undoes what the open has done so far. The text is passed ready made: a failed port or queue
    // number is itself the error code, and alsa_close_now resets both.
    auto fail = [&](const std::string& what) {
        *error = midi_sink_message(value, what);
        alsa_close_now();
        return -1;
    };
    alsa.port = alsa.calls->create_port(alsa.seq, "smf98");
    if (alsa.port < 0)
        return fail(std::string("cannot create the sequencer port: ") + snd_strerror(alsa.port));
    if (has_arg && (err = alsa.calls->connect(alsa.seq, alsa.port, arg.c_str())) < 0)
        return fail("cannot connect to " + arg + ": " + snd_strerror(err));
    alsa.queue = alsa.calls->alloc_queue(alsa.seq, "smf98");
    if (alsa.queue < 0)
        return fail(std::string("cannot create the sequencer queue: ") + snd_strerror(alsa.queue));
    // Room for the events due within the delay and a long sysex's pieces; the default pool
    // (500 cells) does too, only with more waiting.
    alsa.calls->set_output_pool(alsa.seq, midi_sink_alsa_pool_cells);
    alsa_finest_timer();
    if ((err = alsa.calls->start_queue(alsa.seq, alsa.queue)) < 0)
        return fail(std::string("cannot start the sequencer queue: ") + snd_strerror(err));
    // Set only once the start has succeeded: from here on a close waits for the queue to play out.
    alsa.started = true;
    // The clock's time at the queue's time 0, from a reading of both.
    const uint64_t before_us = clock_now_us();
    uint64_t queue_ns = 0;
    const bool read = alsa.calls->queue_time(alsa.seq, alsa.queue, &queue_ns) >= 0;
    const uint64_t after_us = clock_now_us();
    // The queue was read somewhere between the two clock readings, so their middle is taken, off
    // by at most half the gap. With 1,000 before, 1,020 after and the queue at 250,000 ns, the
    // middle is 1,010 and the base 760.
    const uint64_t mid_us = before_us + (after_us - before_us) / 2;
    // Capped at mid_us so that the subtraction below cannot wrap under 0. If the queue's time
    // could not be read, it counts as being at 0 now.
    const uint64_t queue_us = read ? std::min<uint64_t>(queue_ns / 1000, mid_us) : 0;
    alsa.schedule.start(mid_us - queue_us, alsa.queue, alsa.port);
    // Last, since the callbacks use the sequencer, queue, port and schedule set up above.
    alsa.worker.start(
        nullptr, [](uint8_t byte, uint64_t stamp_us, uint64_t) { alsa_send(byte, stamp_us); },
        nullptr, nullptr, MidiSinkPlacing{0, true, true}, alsa_withdrawn);
    return 0;
}

// A function, so that the worker templates in the sink's table can take it as their argument and
// reach this worker.
MidiSinkWorker& alsa_worker() {
    return alsa.worker;
}
void alsa_flush() {
    // Unlike a close, this does not wait for the queue to play them.
    alsa.worker.flush(); // every message is on the queue
}
int alsa_close(uint64_t, std::string*) {
    alsa_close_now();
    return 0;
}

} // namespace

// The entries stand in the order of AlsaSeqCalls' members. Library functions whose signature fits
// go in as they are, the rest through the wrappers above. The direct output skips the library's
// buffer, so a full pool shows in the result of that very event.
const AlsaSeqCalls midi_sink_alsa_libasound{lib_open,
                                            lib_create_port,
                                            lib_connect,
                                            snd_seq_alloc_named_queue,
                                            lib_set_output_pool,
                                            snd_seq_get_queue_timer,
                                            snd_seq_set_queue_timer,
                                            lib_start_queue,
                                            lib_queue_time,
                                            snd_seq_event_output_direct,
                                            snd_seq_remove_events,
                                            lib_drain,
                                            snd_seq_sync_output_queue,
                                            snd_seq_close,
                                            lib_kernel_receivers};

// Null goes back to libasound at the next open. The pointer is kept, not the table's contents, so
// the table must outlive its use.
void midi_sink_alsa_use_calls(const AlsaSeqCalls* calls) {
    alsa.next_calls = calls;
}

void AlsaSchedule::start(uint64_t base_us, int queue, int port) {
    *this = AlsaSchedule{};
    base_us_ = base_us;
    queue_ = queue;
    port_ = port;
}

// Moves a stamp of the clock to the queue's time, delay_us later: with a base of 760, stamp 1,000
// gives 240 + delay_us. A time before the queue's start becomes 0, compared first because the
// unsigned difference would wrap.
uint64_t AlsaSchedule::queue_us(uint64_t stamp_us) const {
    return stamp_us + delay_us > base_us_ ? stamp_us + delay_us - base_us_ : 0;
}

// Appends the message's events to *out. One that finds the wire free and needs no splitting goes
// out at its own time and leaves no record. One that is split, or comes while an earlier message
// still occupies the wire, is pushed back to wire_free_us_ if need be, tagged, and recorded in
// held_ so that withdraw can find it.
void AlsaSchedule::place(const MidiMessage& m, uint64_t stamp_us,
                         std::vector<snd_seq_event_t>* out) {
    snd_seq_event_t ev;
    // A message without a sequencer event is dropped here and takes no time on the wire.
    if (!midi_sink_alsa_event(m, &ev)) return;
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_subs(&ev);
    auto at = [&](snd_seq_event_t* e, uint64_t when_us) {
        // Seconds and nanoseconds: 2,345,678 us becomes 2 s and 345,678,000 ns.
        const snd_seq_real_time_t t{static_cast<unsigned>(when_us / 1'000'000),
                                    static_cast<unsigned>(when_us % 1'000'000 * 1000)};
        snd_seq_ev_schedule_real(e, queue_, 0, &t);
    };
    const uint64_t own_us = queue_us(stamp_us);
    const uint64_t at_us = std::max(own_us, wire_free_us_);
    const bool sysex = m.kind == MidiMessageKind::sysex;
    const bool pieces = sysex && in_pieces(m.sysex_size, to_cable_);
    if (!pieces && at_us == own_us) {
        // The tag stays 0 from the clearing of the event, which is what withdraw's first removal
        // looks for. A sysex here still points at m's bytes, so it must be output before they
        // change.
        at(&ev, at_us);
        out->push_back(ev);
        return;
    }
    // Held by the wire: the record keeps its events (and bytes) to queue them again.
    Held& h = held_.emplace_back();
    h.stamp_us = stamp_us;
    h.first_us = at_us;
    snd_seq_ev_set_tag(&ev, held_tag);
    // The status byte plus its data bytes, 3 for a note on; a negative length counts as no data.
    size_t bytes = 1 + static_cast<size_t>(std::max(0, midi_data_length(m.status)));
    if (sysex) {
        bytes = m.sysex_size;
        // The events point into this copy, because withdraw may hand them out again when m's bytes
        // are gone.
        h.sysex.assign(m.sysex, m.sysex + m.sysex_size);
    }
    // Without pieces the step is the whole message and the loop runs once. If piece_bytes were
    // 256, a sysex of 600 bytes would give 256, 256 and 88 bytes at offsets 0, 256 and 512.
    const size_t step = pieces ? piece_bytes : bytes;
    for (size_t offset = 0; offset < bytes; offset += step) {
        if (sysex)
            snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(std::min(step, bytes - offset)),
                                 h.sysex.data() + offset);
        // Each piece is due when the wire would reach its first byte.
        at(&ev, at_us + offset * byte_us);
        h.events.push_back(ev);
    }
    h.end_us = at_us + bytes * byte_us;
    // The next message cannot start before this one's last byte is through, which also keeps held_
    // in order of time.
    wire_free_us_ = h.end_us;
    out->insert(out->end(), h.events.begin(), h.events.end());
}

bool AlsaSchedule::in_pieces(size_t size, bool to_cable) {
    return size > (to_cable ? piece_bytes : whole_bytes);
}

// Can stop at the first record not yet over, as each held message starts no earlier than the one
// before it ends.
void AlsaSchedule::forget_played(uint64_t now_us) {
    const uint64_t queue_now_us = now_us > base_us_ ? now_us - base_us_ : 0;
    while (!held_.empty() && held_.front().end_us <= queue_now_us)
        held_.pop_front();
}

// Returns what to remove from the queue and what to queue again. Untagged events sit at their own
// stamp's time, so one cut in time finds them. Held ones play later than their stamps say, so
// their records decide: those stamped after after_us go, the others stay.
AlsaWithdrawal AlsaSchedule::withdraw(uint64_t after_us, uint64_t now_us) {
    AlsaWithdrawal w;
    // Half a microsecond past the whole one, so that the sequencer's "after" removes the
    // same whether it counts an equal time in or not.
    w.removals.push_back({0, queue_us(after_us) * 1000 + 500});
    // A held message due within on_its_way_us from now is left to play, even when its stamp is
    // past after_us.
    const uint64_t soon_us = (now_us > base_us_ ? now_us - base_us_ : 0) + on_its_way_us;
    auto first = std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
        return h.stamp_us > after_us && h.first_us > soon_us;
    });
    // With no held message to take back, the tagged events and the wire's time stay as they are.
    if (first == held_.end()) return w;
    // Held events all come at distinct microseconds, later ones later: from half a
    // microsecond before the first goes, it and every held event after it.
    w.removals.push_back({held_tag, first->first_us * 1000 - 500});
    // An index, because erasing invalidates the iterators.
    const auto from = first - held_.begin();
    held_.erase(
        std::remove_if(first, held_.end(), [&](const Held& h) { return h.stamp_us > after_us; }),
        held_.end());
    // What remains from there on was stamped early enough to stay but lay behind the cut. It goes
    // back with its old times; the gap a withdrawn message leaves is not closed.
    for (auto it = held_.begin() + from; it != held_.end(); ++it)
        w.again.insert(w.again.end(), it->events.begin(), it->events.end());
    // The wire is free after the last held message kept, or at once.
    wire_free_us_ = held_.empty() ? 0 : held_.back().end_us;
    return w;
}

// Only fills in the request; the caller hands it to the queue. Without hrtimer the type and id
// stay as read and just the rate changes.
void midi_sink_alsa_timer_request(snd_seq_queue_timer_t* timer, bool hrtimer) {
    if (hrtimer) {
        snd_timer_id_t* id = nullptr;
        snd_timer_id_alloca(&id);
        snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
        snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
        // A global timer belongs to no card.
        snd_timer_id_set_card(id, -1);
        snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
        snd_timer_id_set_subdevice(id, 0);
        snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
        snd_seq_queue_timer_set_id(timer, id);
    }
    snd_seq_queue_timer_set_resolution(timer, midi_sink_alsa_timer_hz);
}

void midi_sink_alsa_removal(snd_seq_remove_events_t* remove, int queue, const AlsaRemoval& what) {
    // An event must meet the conditions together. Without the tag match, the cut for untagged
    // events would also take held ones whose stamps are early enough to stay.
    snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_TIME_AFTER |
                                                    SND_SEQ_REMOVE_TAG_MATCH);
    snd_seq_remove_events_set_queue(remove, queue);
    snd_seq_remove_events_set_tag(remove, what.tag);
    const uint64_t queue_ns = what.from_ns;
    snd_seq_timestamp_t t{};
    t.time.tv_sec = static_cast<unsigned>(queue_ns / 1'000'000'000);
    t.time.tv_nsec = static_cast<unsigned>(queue_ns % 1'000'000'000);
    snd_seq_remove_events_set_time(remove, &t);
}

// The true marks a sink that sounds, so midi_sink_close sends all notes off through it before
// closing. Writes and withdrawals go to the worker, not straight to the sequencer.
const MidiSinkOps midi_sink_alsa{"alsa",
                                 true,
                                 alsa_open,
                                 midi_sink_worker_has_room<alsa_worker>,
                                 midi_sink_worker_push<alsa_worker>,
                                 midi_sink_worker_withdraw<alsa_worker>,
                                 alsa_flush,
                                 alsa_close};

// The handler holds for the whole process, so setting it once is enough, however many callers
// there are.
void midi_sink_silence_alsa() {
    static std::once_flag done;
    std::call_once(done, [] { snd_lib_error_set_handler(quiet_alsa_error); });
}

// Checks the form only; whether the port exists shows when connecting. "20:0" and "Synth:0" pass;
// "20", ":0" and "20:" do not, nor does "a:b:0", which is split at its first colon and leaves
// "b:0" as the port.
bool midi_sink_alsa_address_ok(const std::string& arg) {
    size_t colon = arg.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == arg.size()) return false;
    std::string port = arg.substr(colon + 1);
    return std::all_of(port.begin(), port.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Fills in the type and data and returns false when the sequencer has no event for the message.
// Source, subscribers and time are left to AlsaSchedule::place. A sysex is not copied: the event
// points at m's bytes.
bool midi_sink_alsa_event(const MidiMessage& m, snd_seq_event_t* ev) {
    snd_seq_ev_clear(ev);
    int ch = m.status & 0x0F;
    switch (m.kind) {
    case MidiMessageKind::channel:
        switch (m.status & 0xF0) {
        case 0x80:
            snd_seq_ev_set_noteoff(ev, ch, m.data1, m.data2);
            return true;
        case 0x90:
            snd_seq_ev_set_noteon(ev, ch, m.data1, m.data2);
            return true;
        case 0xA0:
            snd_seq_ev_set_keypress(ev, ch, m.data1, m.data2);
            return true;
        case 0xB0:
            snd_seq_ev_set_controller(ev, ch, m.data1, m.data2);
            return true;
        case 0xC0:
            snd_seq_ev_set_pgmchange(ev, ch, m.data1);
            return true;
        case 0xD0:
            snd_seq_ev_set_chanpress(ev, ch, m.data1);
            return true;
        default: // 0xE0: the sequencer's pitch bend is centred on 0
            // The low seven bits come first: data 00 40 gives 8,192 - 8,192 = 0, and 7F 7F gives
            // 8,191, the top of the range.
            snd_seq_ev_set_pitchbend(ev, ch, (m.data1 | (m.data2 << 7)) - 8192);
            return true;
        }
    case MidiMessageKind::sysex:
        snd_seq_ev_set_sysex(ev, static_cast<unsigned>(m.sysex_size),
                             const_cast<uint8_t*>(m.sysex));
        return true;
    case MidiMessageKind::system_common:
        switch (m.status) {
        case 0xF1:
            ev->type = SND_SEQ_EVENT_QFRAME;
            ev->data.control.value = m.data1;
            return true;
        case 0xF2:
            ev->type = SND_SEQ_EVENT_SONGPOS;
            // Also 14 bits, low seven first, but not centred: 10 02 in hex gives 16 + 256 = 272.
            ev->data.control.value = m.data1 | (m.data2 << 7);
            return true;
        case 0xF3:
            ev->type = SND_SEQ_EVENT_SONGSEL;
            ev->data.control.value = m.data1;
            return true;
        case 0xF6:
            ev->type = SND_SEQ_EVENT_TUNE_REQUEST;
            return true;
        }
        return false;
    case MidiMessageKind::realtime:
        switch (m.status) {
        case 0xF8:
            ev->type = SND_SEQ_EVENT_CLOCK;
            return true;
        case 0xFA:
            ev->type = SND_SEQ_EVENT_START;
            return true;
        case 0xFB:
            ev->type = SND_SEQ_EVENT_CONTINUE;
            return true;
        case 0xFC:
            ev->type = SND_SEQ_EVENT_STOP;
            return true;
        case 0xFE:
            ev->type = SND_SEQ_EVENT_SENSING;
            return true;
        case 0xFF:
            ev->type = SND_SEQ_EVENT_RESET;
            return true;
        }
        // A real-time status not listed, such as 0xF9, has no event, and place drops it.
        return false;
    }
    return false;
}

} // namespace platform
