// A sink's own thread: bytes off the wire come stamped with the time they are due (an
// interrupt's output often ahead of it), wait in a bounded queue as whole messages in
// (stamp, order written) order, and are handed to the synthesizer, sequencer or file
// behind the sink once the clock reaches their stamp plus the sink's output delay. A
// withdrawal drops what waits stamped after its time. The wire side (a device's port
// write, often inside the timer interrupt) never waits for the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// When a sink's thread hands a message on: once the clock is at its stamp plus delay_us.
// With hurry_on_flush, a flush hands on at once what waits (a file, whose bytes carry their
// times), else it waits for their time. With at_once, each message goes on as soon as it
// is whole, its bytes with their stamps, for a receiver that places it by stamp itself
// (the sequencer's queue).
struct MidiSinkPlacing {
    uint64_t delay_us = 0;
    bool hurry_on_flush = false;
    bool at_once = false;
};

class MidiSinkWorker {
  public:
    static constexpr size_t capacity = 65536; // about 20 s of MIDI at full wire speed

    using Prepare = std::function<void()>;
    // One byte: the time it is due (its stamp) and when it was handed to the sink, both in
    // clock_now_us's count.
    using Handler = std::function<void(uint8_t byte, uint64_t stamp_us, uint64_t handed_us)>;

    using Placing = MidiSinkPlacing;
    // A withdrawal, for a sink that holds messages beyond the queue (handed on at once to
    // a sequencer): called on the sink's thread before any message pushed after the
    // withdrawal is handed on (those pushed before it and stamped after it never are).
    using Withdrawn = std::function<void(uint64_t after_us)>;

    MidiSinkWorker() = default;
    MidiSinkWorker(const MidiSinkWorker&) = delete;
    MidiSinkWorker& operator=(const MidiSinkWorker&) = delete;
    ~MidiSinkWorker() { stop(); }

    // Starts the thread: prepare() first (a soundfont load), then every byte to handle().
    // idle(), when given, runs after every idle_interval_ms without a byte handed on;
    // caught_up(), when given, after each run of bytes handed on (a burst is written whole,
    // then flushed once), before flush() returns.
    static constexpr int idle_interval_ms = 100;
    void start(Prepare prepare, Handler handle, Prepare idle = nullptr, Prepare caught_up = nullptr,
               Placing placing = {}, Withdrawn withdrawn = nullptr);
    // Or, on the virtual clock, no thread: prepare() runs at once, every byte pushed is
    // handled in the sender's thread before push returns (bytes come in the order of their
    // times there, each handed over at its time; there is no interrupt to keep short, and a
    // full queue would drop bytes), and flush() runs caught_up().
    void start_inline(const Prepare& prepare, Handler handle, Prepare caught_up = nullptr);
    bool is_inline() const { return inline_; }
    bool has_room();
    // Queues one byte due at stamp_us; false, and nothing queued, when the queue is full.
    bool push(uint8_t byte, uint64_t stamp_us);
    // Drops every message waiting whose stamp is after after_us, and passes the withdrawal
    // to the thread's withdrawn() when there is one.
    void withdraw(uint64_t after_us);
    // Waits until prepare() is done and every queued byte and withdrawal is handled.
    void flush();
    // Handles what is queued at once, then ends the thread. Nothing is lost.
    void stop();
    // From another thread that cannot wait for this one to be woken (an audio callback):
    // hands on what the thread would hand on now, through handle and withdrawn, in the
    // same order and never beside the thread's own handing on. Does nothing while the
    // thread is handing on (it runs then) or preparing, and with no thread.
    void hand_on_here(const Handler& handle, const Withdrawn& withdrawn);

  private:
    struct Entry {
        uint8_t byte;
        uint64_t stamp_us;
        uint64_t handed_us;
    };
    // One message as written: its bytes, stamped with its first byte's stamp.
    struct Unit {
        uint64_t stamp_us = 0;
        uint64_t order = 0; // the order it was begun in
        bool open = false;  // more bytes of it are to come
        std::vector<Entry> bytes;
    };
    void run(const Prepare& prepare, const Handler& handle, const Prepare& idle,
             const Prepare& caught_up, const Withdrawn& withdrawn);
    // Called with lock_ held: where byte goes, as the MIDI stream frames it.
    void queue_byte(const Entry& e);
    void insert_unit(Unit&& unit);
    bool due(const Unit& u, uint64_t now_us) const;
    // Called with lock_ held: moves what is due and the withdrawals made into taken.
    void take_due(uint64_t now_us, std::vector<Unit>* taken, std::vector<uint64_t>* withdrawals);
    // With hand_ held, lock_ not: the withdrawals taken, then the messages, to the sink;
    // both emptied (their room kept for the next).
    void hand_on(std::vector<Unit>* taken, std::vector<uint64_t>* withdrawals,
                 const Handler& handle, const Withdrawn& withdrawn);

    std::mutex lock_;
    // Held by whoever takes messages and hands them on (the thread, or hand_on_here), from
    // the taking to the last handed on, so that the two never interleave; taken before
    // lock_.
    std::mutex hand_;
    std::atomic<bool> prepared_{false}; // prepare() is done: hand_on_here may hand on
    // hand_on_here's own, under hand_: kept between calls so that an audio callback does
    // not allocate them each period.
    std::vector<Unit> here_taken_;
    std::vector<uint64_t> here_withdrawals_;
    std::condition_variable wake_;    // to the thread: bytes due sooner than it sleeps, or stop
    std::condition_variable drained_; // from the thread: room made, or all handled
    std::deque<Unit> queue_;          // in (stamp, order) order
    size_t count_ = 0;                // bytes in queue_
    uint64_t next_order_ = 0;
    // The stream's framing: the message being written, and how many data bytes it lacks.
    uint64_t open_order_ = 0;
    bool have_open_ = false;
    int missing_ = 0;
    bool in_sysex_ = false;
    uint8_t running_status_ = 0;
    Placing placing_;
    bool pass_withdrawals_ = false;     // the thread has a withdrawn()
    std::vector<uint64_t> withdrawals_; // for withdrawn(), in the order made
    bool busy_ = false;                 // the thread is preparing or handling bytes
    bool handing_here_ = false;         // hand_on_here is handing bytes on
    // The thread sleeps until wake_at_us_ (UINT64_MAX: until woken). Only a byte due
    // sooner wakes it: waking a thread on another (idle, perhaps virtual) processor costs
    // the sender microseconds, and the sender is often the timer interrupt.
    bool sleeping_ = false;
    uint64_t wake_at_us_ = 0;
    bool hurry_ = false; // a flush waits: hand on everything now
    int flushers_ = 0;
    bool stopping_ = false;
    bool running_ = false; // started and not yet told to stop
    bool inline_ = false;  // started by start_inline: no thread, no queue
    Handler inline_handle_;
    Prepare inline_caught_up_;
    std::thread thread_;
};

// A sink's can_take, write, withdraw and flush entries when all they do is go to its worker
// (the function returns that sink's worker).
template <MidiSinkWorker& (*worker)()> bool midi_sink_worker_has_room() {
    return worker().has_room();
}
template <MidiSinkWorker& (*worker)()> void midi_sink_worker_push(uint8_t byte, uint64_t time_us) {
    worker().push(byte, time_us);
}
template <MidiSinkWorker& (*worker)()> void midi_sink_worker_withdraw(uint64_t after_us) {
    worker().withdraw(after_us);
}
template <MidiSinkWorker& (*worker)()> void midi_sink_worker_flush() {
    worker().flush();
}

} // namespace platform
