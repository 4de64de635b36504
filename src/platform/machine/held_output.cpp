// Held output, from start to end: the dispatcher begins a hold before it runs an
// interrupt routine on its thread; the wire hands it what the routine sends; the
// dispatcher ends the hold when the routine returns and sends the bytes at once, stamped
// with the deadline. The timer, the controller or the sink's closing withdraw the
// interrupts to come: a routine still collecting drops what it sends, and the sink drops
// what it holds stamped after that time.
#include "platform/machine/held_output.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/wire.h"

namespace platform {
namespace {

struct HeldOutput {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int64_t due_ns = 0;
    bool out = false;           // a byte of the interrupt went to the sink
    int64_t first_out_ns = 0;   // when the first one did
    int64_t latest_sent_ns = 0; // the latest deadline whose bytes went to the sink
    bool collecting = false;    // the routine is still running
    bool dropped = false;       // withdrawn: what the routine still sends is dropped too
};
HeldOutput held;
thread_local bool holding_here = false;
// Held over a send to the sink and over a withdrawal, so that a withdrawal never reaches
// the sink before bytes that were on their way and are stamped after it.
std::mutex send_lock;

// A time on the dispatcher's timeline in the clock's microseconds, as the sinks take
// stamps. The virtual clock's microseconds and the dispatcher's virtual time move together
// while the machine runs, but tests may move either alone: there it is counted from now.
uint64_t stamp_us(int64_t when_ns) {
    if (!clock_is_virtual()) return clock_us_at_ns(when_ns);
    const int64_t us =
        static_cast<int64_t>(clock_now_us()) + (when_ns - dispatcher_clock_ns()) / 1000;
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

} // namespace

bool held_output_tap(uint8_t byte) {
    if (!holding_here) return false;
    std::lock_guard<std::mutex> hold(held.lock);
    if (!held.dropped) held.bytes.push_back(byte);
    return true;
}

void held_output_sink_closing() {
    held_output_cancel(dispatcher_clock_ns());
}

void held_output_begin(int64_t due_ns) {
    std::lock_guard<std::mutex> hold(held.lock);
    held.bytes.clear();
    held.due_ns = due_ns;
    held.out = false;
    held.collecting = true;
    held.dropped = false;
    holding_here = true;
}

bool held_output_end() {
    holding_here = false;
    std::lock_guard<std::mutex> hold(held.lock);
    held.collecting = false;
    if (held.dropped) held.bytes.clear();
    return !held.bytes.empty();
}

bool held_output_send() {
    // The bytes are taken out under the lock and sent without it: a full sink may hold
    // the send up for one period, and a withdrawal meanwhile must not wait for that.
    std::lock_guard<std::mutex> sending(send_lock);
    std::vector<uint8_t> bytes;
    int64_t due_ns = 0;
    {
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.collecting || held.bytes.empty()) return false;
        bytes.swap(held.bytes);
        due_ns = held.due_ns;
        held.out = true;
        held.first_out_ns = dispatcher_clock_ns();
        held.latest_sent_ns = std::max(held.latest_sent_ns, due_ns);
    }
    wire_send_stamped(bytes.data(), bytes.size(), stamp_us(due_ns));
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
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(held.lock);
            if (!held.collecting) break;
        }
        std::this_thread::yield();
    }
    held_output_send(); // what the dispatcher would send as the routine returns
    // What was sent ahead is stamped with times still to come: the bytes the caller writes
    // next are stamped after them once the clock has passed those times (the lead at most).
    if (clock_is_virtual()) return;
    int64_t until_ns = 0;
    {
        std::lock_guard<std::mutex> hold(held.lock);
        until_ns = held.latest_sent_ns;
    }
    const int64_t now_ns = dispatcher_clock_ns();
    until_ns = std::min(until_ns, now_ns + dispatcher_lead());
    if (until_ns >= now_ns)
        std::this_thread::sleep_for(std::chrono::nanoseconds(until_ns - now_ns + 1000));
}

void held_output_cancel(int64_t now_ns) {
    std::lock_guard<std::mutex> sending(send_lock);
    {
        // A routine still running, or returned with its bytes not yet sent: dropped.
        std::lock_guard<std::mutex> hold(held.lock);
        if (held.due_ns > now_ns) {
            if (held.collecting) held.dropped = true;
            held.bytes.clear();
        }
    }
    wire_withdraw(stamp_us(now_ns));
}

void held_output_reset() {
    holding_here = false;
    std::lock_guard<std::mutex> hold(held.lock);
    held.bytes.clear();
    held.due_ns = 0;
    held.out = false;
    held.first_out_ns = 0;
    held.latest_sent_ns = 0;
    held.collecting = false;
    held.dropped = false;
}

} // namespace platform
