// A sink's own thread: bytes off the wire wait in a bounded queue and are handed, in
// order and with their times, to the synthesizer, sequencer or file behind the sink. The
// wire side (a device's port write, often inside the timer interrupt) never waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class MidiSinkWorker {
  public:
    static constexpr size_t capacity = 65536; // about 20 s of MIDI at full wire speed

    using Prepare = std::function<void()>;
    using Handler = std::function<void(uint8_t byte, uint64_t time_us)>;

    MidiSinkWorker() = default;
    MidiSinkWorker(const MidiSinkWorker&) = delete;
    MidiSinkWorker& operator=(const MidiSinkWorker&) = delete;
    ~MidiSinkWorker() { stop(); }

    // Starts the thread: prepare() first (a soundfont load), then every byte to handle().
    // idle(), when given, runs after every idle_interval_ms without a byte; caught_up(),
    // when given, each time the queue is empty after a byte (a burst is written whole, then
    // flushed once), before flush() returns.
    static constexpr int idle_interval_ms = 100;
    void start(Prepare prepare, Handler handle, Prepare idle = nullptr,
               Prepare caught_up = nullptr);
    // Or, on the virtual clock, no thread: prepare() runs at once, every byte pushed is
    // handled in the sender's thread before push returns (there is no interrupt to keep
    // short, and a full queue would drop bytes), and flush() runs caught_up().
    void start_inline(const Prepare& prepare, Handler handle, Prepare caught_up = nullptr);
    bool is_inline() const { return inline_; }
    bool has_room();
    // Queues one byte; false, and nothing queued, when the queue is full.
    bool push(uint8_t byte, uint64_t time_us);
    // Waits until prepare() is done and every queued byte is handled.
    void flush();
    // Handles what is queued, then ends the thread. Nothing is lost.
    void stop();

  private:
    struct Entry {
        uint8_t byte;
        uint64_t time_us;
    };
    void run(const Prepare& prepare, const Handler& handle, const Prepare& idle,
             const Prepare& caught_up);

    std::mutex lock_;
    std::condition_variable wake_;    // to the thread: bytes queued, or stop
    std::condition_variable drained_; // from the thread: room made, or all handled
    std::vector<Entry> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool busy_ = false; // the thread is preparing or handling a byte
    // The thread waits for bytes and nobody has woken it yet. Only the first byte of a burst
    // wakes it: waking a thread on another (idle, perhaps virtual) processor costs the
    // sender microseconds, and the sender is often the timer interrupt.
    bool sleeping_ = false;
    bool stopping_ = false;
    bool running_ = false; // started and not yet told to stop
    bool inline_ = false;  // started by start_inline: no thread, no queue
    Handler inline_handle_;
    Prepare inline_caught_up_;
    std::thread thread_;
};

// A sink's can_take, write and flush entries when all they do is go to its worker (the
// function returns that sink's worker).
template <MidiSinkWorker& (*worker)()> bool midi_sink_worker_has_room() {
    return worker().has_room();
}
template <MidiSinkWorker& (*worker)()> void midi_sink_worker_push(uint8_t byte, uint64_t time_us) {
    worker().push(byte, time_us);
}
template <MidiSinkWorker& (*worker)()> void midi_sink_worker_flush() {
    worker().flush();
}

} // namespace platform
