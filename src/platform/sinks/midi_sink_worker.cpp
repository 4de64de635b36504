/*
 * Bytes pushed by the sender are framed into whole MIDI messages and kept in a queue sorted by
 * stamp, all under lock_. The worker thread's loop takes what is due from the front and passes it
 * to the sink with lock_ released, so a slow handler doesn't hold up a push; an audio callback may
 * do the same through hand_on_here, with hand_ keeping the two apart. Flushing waits on drained_
 * until nothing is queued or in the middle of being handed on. Started inline there is no thread
 * or queue, and a push calls the handler directly.
 */
#include "platform/sinks/midi_sink_worker.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink_stream.h"

namespace platform {

void MidiSinkWorker::start(Prepare prepare, Handler handle, Prepare idle, Prepare caught_up,
                           Placing placing, Withdrawn withdrawn) {
    // Joins an earlier thread and leaves inline mode, so the state below is reset with no worker
    // running on it.
    stop();
    queue_.clear();
    count_ = 0;
    next_order_ = 0;
    have_open_ = false;
    missing_ = 0;
    in_sysex_ = false;
    running_status_ = 0;
    placing_ = placing;
    pass_withdrawals_ = withdrawn != nullptr;
    withdrawals_.clear();
    hurry_ = false;
    flushers_ = 0;
    stopping_ = false;
    busy_ = true; // until prepare() is done
    // Set before the thread exists, so bytes pushed while prepare() still runs are queued, not
    // refused.
    running_ = true;
    thread_ = std::thread(
        [this, prepare = std::move(prepare), handle = std::move(handle), idle = std::move(idle),
         caught_up = std::move(caught_up),
         withdrawn = std::move(withdrawn)] { run(prepare, handle, idle, caught_up, withdrawn); });
}

void MidiSinkWorker::start_inline(const Prepare& prepare, Handler handle, Prepare caught_up) {
    stop();
    inline_ = true;
    inline_handle_ = std::move(handle);
    inline_caught_up_ = std::move(caught_up);
    if (prepare) prepare();
}

bool MidiSinkWorker::has_room() {
    if (inline_) return true;
    std::lock_guard<std::mutex> hold(lock_);
    return running_ && count_ < capacity;
}

void MidiSinkWorker::insert_unit(Unit&& unit) {
    // Later stamps mostly come later: the place is found from the back.
    auto at = queue_.end();
    // Strictly greater, so a unit goes behind those with an equal stamp and keeps the order
    // written: with 10, 20, 20 waiting, a new 20 goes last and a 15 goes after the 10.
    while (at != queue_.begin() && std::prev(at)->stamp_us > unit.stamp_us)
        --at;
    queue_.insert(at, std::move(unit));
}

// Splits the stream into units. 90 3C 40 3E 40 makes two: 90 opens one lacking two bytes, which 3C
// and 40 fill; 3E then opens the next by running status, lacking one, and 40 closes it.
void MidiSinkWorker::queue_byte(const Entry& e) {
    const uint8_t b = e.byte;
    auto begin_unit = [&](int missing, bool sysex) {
        Unit u;
        u.stamp_us = e.stamp_us;
        u.order = next_order_++;
        u.open = missing > 0 || sysex;
        u.bytes.push_back(e);
        have_open_ = u.open;
        open_order_ = u.order;
        missing_ = missing;
        in_sysex_ = sysex;
        insert_unit(std::move(u));
    };
    // The rest of the message being written goes with its first byte; when that was
    // handed on already, the rest goes on at its own stamp.
    auto continue_unit = [&](bool closes) {
        // The open unit need not be the last: a real-time byte written inside the message may have
        // been queued behind it.
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->order != open_order_) continue;
            it->bytes.push_back(e);
            it->open = !closes;
            have_open_ = !closes;
            return;
        }
        Unit u;
        u.stamp_us = e.stamp_us;
        // Keeps the open message's order number, so that its further bytes find this unit and join
        // it.
        u.order = open_order_;
        u.open = !closes;
        u.bytes.push_back(e);
        have_open_ = u.open;
        insert_unit(std::move(u));
    };
    // Marks a message cut off by a new status byte as ended. Left open at the front, it would hold
    // back an at_once queue.
    auto close_open = [&] {
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->order == open_order_) {
                it->open = false;
                break;
            }
        }
        have_open_ = false;
        missing_ = 0;
        in_sysex_ = false;
    };

    // The framing state stays untouched, so the message around it goes on with its next byte. An
    // F8 written inside a waiting sysex comes out after that sysex unless its stamp is earlier.
    if (b >= 0xF8) { // real time: a message of its own, even inside another
        Unit u;
        u.stamp_us = e.stamp_us;
        u.order = next_order_++;
        u.bytes.push_back(e);
        insert_unit(std::move(u));
        return;
    }
    if (in_sysex_ && have_open_) {
        if (b == 0xF7) {
            continue_unit(true);
            in_sysex_ = false;
            return;
        }
        if (b < 0x80) {
            continue_unit(false);
            return;
        }
    }
    if (b >= 0x80) {
        if (have_open_) close_open();
        if (b == 0xF0) {
            running_status_ = 0;
            begin_unit(0, true);
            return;
        }
        // F1 to F7 clear running status as F0 does, so a data byte after them stands as a unit of
        // its own.
        running_status_ = b < 0xF0 ? b : 0;
        begin_unit(midi_data_length(b), false);
        return;
    }
    if (have_open_ && missing_ > 0) {
        --missing_;
        continue_unit(missing_ == 0);
        return;
    }
    // Running status: a data byte begins the next message of the same status.
    begin_unit(running_status_ != 0 ? midi_data_length(running_status_) - 1 : 0, false);
}

bool MidiSinkWorker::push(uint8_t byte, uint64_t stamp_us) {
    if (inline_) {
        inline_handle_(byte, stamp_us, stamp_us); // the virtual clock: handed over on time
        return true;
    }
    // With a delay of 5000 and the thread asleep until 20000, a byte stamped 14000 is due at 19000
    // and wakes it; one stamped 15000 is due at 20000 and does not.
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_ || count_ >= capacity) return false;
        queue_byte(Entry{byte, stamp_us, clock_now_us()});
        ++count_;
        // At once, the thread waits only for the first message to be whole, or for the
        // queue to fill up with it.
        wake = sleeping_ && (placing_.at_once ? !queue_.front().open || count_ >= capacity
                                              : stamp_us + placing_.delay_us < wake_at_us_);
        // Cleared here, not by the woken thread, so that further pushes before it runs don't
        // notify again.
        if (wake) sleeping_ = false;
    }
    if (wake) wake_.notify_one();
    return true;
}

void MidiSinkWorker::withdraw(uint64_t after_us) {
    if (inline_) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        // Compares the unit's stamp, that of its first byte: a message begun at 100 with its last
        // byte at 130 stays whole under withdraw(120).
        if (it->stamp_us <= after_us) {
            ++it;
            continue;
        }
        if (have_open_ && it->order == open_order_) {
            have_open_ = false;
            missing_ = 0;
            in_sysex_ = false;
        }
        count_ -= it->bytes.size();
        it = queue_.erase(it);
    }
    if (pass_withdrawals_ && running_) {
        withdrawals_.push_back(after_us);
        // Wakes the thread whatever its deadline, since the sink may hold messages that the
        // withdrawal concerns.
        if (sleeping_) {
            sleeping_ = false;
            wake_.notify_one();
        }
    }
    // Dropping units may have emptied the queue with the thread asleep, and a waiting flush would
    // hear of it from nowhere else.
    drained_.notify_all();
}

void MidiSinkWorker::flush() {
    if (inline_) {
        if (inline_caught_up_) inline_caught_up_();
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (!running_) return;
    // Flushes may overlap; hurry_ stays set until the last of them leaves.
    ++flushers_;
    if (placing_.hurry_on_flush) {
        hurry_ = true;
        sleeping_ = false;
        wake_.notify_one();
    }
    // An empty queue is not enough: units already taken may still be on their way to the handler,
    // which busy_ and handing_here_ show.
    drained_.wait(
        hold, [this] { return count_ == 0 && withdrawals_.empty() && !busy_ && !handing_here_; });
    if (--flushers_ == 0) hurry_ = false;
}

// Must not be called on the worker thread, which it joins.
void MidiSinkWorker::stop() {
    if (inline_) {
        inline_ = false;
        inline_handle_ = nullptr;
        inline_caught_up_ = nullptr;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return;
        running_ = false; // no more bytes taken; those queued are still handled
        stopping_ = true;
    }
    wake_.notify_one();
    // Joined without lock_, which the thread needs to empty the queue.
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    prepared_ = false;
    queue_.clear();
    queue_.shrink_to_fit();
    count_ = 0;
}

bool MidiSinkWorker::due(const Unit& u, uint64_t now_us) const {
    if (hurry_ || stopping_) return true;
    // A message that fills the whole queue (a sysex longer than it) goes on as far as it
    // came, or its end could never come in.
    if (placing_.at_once) return !u.open || count_ >= capacity;
    return u.stamp_us + placing_.delay_us <= now_us;
}

void MidiSinkWorker::take_due(uint64_t now_us, std::vector<Unit>* taken,
                              std::vector<uint64_t>* withdrawals) {
    // Withdrawals made so far come before the messages taken with them: those pushed before
    // a withdrawal and stamped after it are gone from the queue already.
    withdrawals->swap(withdrawals_);
    // Looking at the front is enough in a sorted queue. With at_once, an open front message also
    // holds back whole ones behind it, which keeps the order.
    while (!queue_.empty() && due(queue_.front(), now_us)) {
        // have_open_ stays set though the unit leaves, so the message's next byte starts a new
        // unit under the same order number.
        if (have_open_ && queue_.front().order == open_order_) queue_.front().open = false;
        count_ -= queue_.front().bytes.size();
        taken->push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

void MidiSinkWorker::hand_on(std::vector<Unit>* taken, std::vector<uint64_t>* withdrawals,
                             const Handler& handle, const Withdrawn& withdrawn) {
    for (uint64_t after_us : *withdrawals)
        if (withdrawn) withdrawn(after_us);
    // Must be empty before the next take_due, which swaps this vector into withdrawals_; anything
    // left would be passed on again.
    withdrawals->clear();
    for (const Unit& u : *taken)
        for (const Entry& e : u.bytes)
            handle(e.byte, e.stamp_us, e.handed_us);
    taken->clear();
}

void MidiSinkWorker::hand_on_here(const Handler& handle, const Withdrawn& withdrawn) {
    if (inline_ || !prepared_.load(std::memory_order_acquire)) return;
    // Only tries the lock: a holder is handing on already, and the caller must not wait for it.
    std::unique_lock<std::mutex> handing(hand_, std::try_to_lock);
    if (!handing.owns_lock()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!prepared_) return; // stopped meanwhile
        take_due(clock_now_us(), &here_taken_, &here_withdrawals_);
        if (here_taken_.empty() && here_withdrawals_.empty()) return;
        // Set before lock_ is let go, so a flush that sees the queue empty still waits for these
        // units.
        handing_here_ = true;
    }
    hand_on(&here_taken_, &here_withdrawals_, handle, withdrawn);
    std::lock_guard<std::mutex> hold(lock_);
    handing_here_ = false;
    drained_.notify_all();
}

void MidiSinkWorker::run(const Prepare& prepare, const Handler& handle, const Prepare& idle,
                         const Prepare& caught_up, const Withdrawn& withdrawn) {
    using Clock = std::chrono::steady_clock;
    if (prepare) prepare();
    std::unique_lock<std::mutex> hold(lock_);
    busy_ = false;
    prepared_.store(true, std::memory_order_release);
    drained_.notify_all();
    const auto idle_interval = std::chrono::milliseconds(idle_interval_ms);
    auto idle_at = Clock::now() + idle_interval;
    std::vector<Unit> taken;
    std::vector<uint64_t> withdrawals;
    for (;;) {
        // hand_ before lock_, as hand_on_here takes them.
        hold.unlock();
        std::unique_lock<std::mutex> handing(hand_);
        hold.lock();
        const uint64_t now_us = clock_now_us();
        take_due(now_us, &taken, &withdrawals);
        if (!taken.empty() || !withdrawals.empty()) {
            busy_ = true;
            hold.unlock();
            // Read before hand_on empties taken; a pass with withdrawals alone does not run
            // caught_up().
            const bool handed = !taken.empty();
            hand_on(&taken, &withdrawals, handle, withdrawn);
            if (caught_up && handed) caught_up();
            handing.unlock();
            hold.lock();
            busy_ = false;
            drained_.notify_all();
            idle_at = Clock::now() + idle_interval;
            continue;
        }
        handing.unlock();
        // While stopping everything counts as due, and lock_ has been held since take_due, so the
        // queue is empty here.
        if (stopping_) return; // everything is handled
        // Asleep until the first message is due, the idle time, or a byte due sooner.
        // At once, only a push that completes the first message wakes it.
        wake_at_us_ = queue_.empty() || placing_.at_once
                          ? UINT64_MAX
                          : queue_.front().stamp_us + placing_.delay_us;
        auto until = Clock::time_point::max();
        // The difference can't wrap: take_due left the front unit waiting at this same now_us, so
        // its time is later. A newer clock reading could already be past it.
        if (wake_at_us_ != UINT64_MAX)
            until = Clock::now() + std::chrono::microseconds(wake_at_us_ - now_us);
        if (idle && idle_at < until) until = idle_at;
        sleeping_ = true;
        if (until == Clock::time_point::max())
            wake_.wait(hold, [this] { return !sleeping_ || stopping_; });
        else
            wake_.wait_until(hold, until, [this] { return !sleeping_ || stopping_; });
        // After a timeout nobody has cleared it, and a push would notify a thread that is awake.
        sleeping_ = false;
        if (idle && Clock::now() >= idle_at) {
            // Makes flush() wait for idle() as it does for the handler.
            busy_ = true;
            hold.unlock();
            idle();
            hold.lock();
            busy_ = false;
            drained_.notify_all();
            idle_at = Clock::now() + idle_interval;
        }
    }
}

} // namespace platform
