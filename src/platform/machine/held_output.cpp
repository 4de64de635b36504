// Held output, from start to end: the dispatcher begins a hold before it takes an
// interrupt ahead of its deadline; the wire hands it what the routine sends; the
// dispatcher ends the hold when the routine returns and releases the bytes at the
// deadline; the timer, the controller or the sink's closing cancel it, dropping what was
// not yet due.
#include "platform/machine/held_output.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine/dispatcher.h"
#include "platform/machine/wire.h"

namespace platform {
namespace {

struct HeldOutput {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int64_t due_ns = 0;
    bool out = false;         // a byte of the interrupt went to the sink
    int64_t first_out_ns = 0; // when the first one did
    bool pending = false;     // from begin until sent or dropped
    bool collecting = false;  // the routine is still running
    bool dropped = false;     // cancelled: what the routine still sends is dropped too
};
HeldOutput held;
std::atomic<bool> held_pending{false}; // held.pending, read without the lock
thread_local bool holding_here = false;

// Called with held.lock held. Nothing is held any more.
void forget_held() {
    held.bytes.clear();
    held.pending = false;
    held_pending = false;
}

// Called with held.lock held. The sink's own thread drains its queue without this lock
// (or any the caller holds); a full queue holds this up for one interrupt period at most.
void send_held() {
    if (!held.out && !held.bytes.empty()) {
        held.out = true;
        held.first_out_ns = dispatcher_clock_ns();
    }
    wire_send_now(held.bytes.data(), held.bytes.size());
    forget_held();
}

} // namespace

bool held_output_tap(uint8_t byte) {
    if (holding_here) {
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.dropped) return true;
        held.bytes.push_back(byte);
        // Taken at or after its deadline (a late wake-up): nothing to wait for.
        if (held.due_ns <= dispatcher_clock_ns()) send_held();
        return true;
    }
    if (held_pending) {
        // Bytes of an interrupt already due go out before this later one.
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.pending && !held.collecting && held.due_ns <= dispatcher_clock_ns()) send_held();
    }
    return false;
}

void held_output_sink_closing() {
    held_output_cancel(dispatcher_clock_ns());
}

void held_output_begin(int64_t due_ns) {
    std::lock_guard<std::mutex> hold(held.lock);
    held.bytes.clear();
    held.due_ns = due_ns;
    held.out = false;
    held.pending = true;
    held.collecting = true;
    held.dropped = false;
    held_pending = true;
    holding_here = true;
}

bool held_output_end() {
    holding_here = false;
    std::lock_guard<std::mutex> hold(held.lock);
    held.collecting = false;
    if (held.pending && (held.dropped || held.bytes.empty())) forget_held();
    return held.pending;
}

bool held_output_release() {
    std::lock_guard<std::mutex> hold(held.lock);
    if (!held.pending || held.collecting) return false;
    send_held();
    return true;
}

bool held_output_first_out(int64_t* when_ns) {
    std::lock_guard<std::mutex> hold(held.lock);
    if (held.out) *when_ns = held.first_out_ns;
    return held.out;
}

void held_output_flush() {
    // The routine may still be running, or waiting for the foreground's interrupts (on
    // here): it returns within the lead.
    while (held_pending) {
        {
            std::lock_guard<std::mutex> hold(held.lock);
            if (!held.pending) return;
            if (!held.collecting) {
                send_held();
                return;
            }
        }
        std::this_thread::yield();
    }
}

void held_output_cancel(int64_t now_ns) {
    if (!held_pending) return;
    std::lock_guard<std::mutex> hold(held.lock);
    if (!held.pending) return;
    if (held.due_ns > now_ns) {
        held.dropped = true;
        held.bytes.clear();
        if (!held.collecting) forget_held();
    } else if (!held.collecting) {
        send_held(); // the interrupt was due before the change: it ran first
    }
}

void held_output_reset() {
    holding_here = false;
    std::lock_guard<std::mutex> hold(held.lock);
    forget_held();
    held.due_ns = 0;
    held.out = false;
    held.first_out_ns = 0;
    held.collecting = false;
    held.dropped = false;
}

} // namespace platform
