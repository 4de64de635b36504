#include "platform/sinks/midi_sink_worker.h"

#include <chrono>

namespace platform {

void MidiSinkWorker::start(Prepare prepare, Handler handle, Prepare idle, Prepare caught_up) {
    stop();
    ring_.assign(capacity, Entry{0, 0});
    head_ = 0;
    count_ = 0;
    stopping_ = false;
    busy_ = true; // until prepare() is done
    running_ = true;
    thread_ = std::thread(
        [this, prepare = std::move(prepare), handle = std::move(handle), idle = std::move(idle),
         caught_up = std::move(caught_up)] { run(prepare, handle, idle, caught_up); });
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
    return running_ && count_ < ring_.size();
}

bool MidiSinkWorker::push(uint8_t byte, uint64_t time_us) {
    if (inline_) {
        inline_handle_(byte, time_us);
        return true;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_ || count_ >= ring_.size()) return false;
        ring_[(head_ + count_) % ring_.size()] = Entry{byte, time_us};
        ++count_;
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) wake_.notify_one();
    return true;
}

void MidiSinkWorker::flush() {
    if (inline_) {
        if (inline_caught_up_) inline_caught_up_();
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (!running_) return;
    drained_.wait(hold, [this] { return count_ == 0 && !busy_; });
}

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
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    ring_.clear();
    ring_.shrink_to_fit();
    count_ = 0;
    head_ = 0;
}

void MidiSinkWorker::run(const Prepare& prepare, const Handler& handle, const Prepare& idle,
                         const Prepare& caught_up) {
    if (prepare) prepare();
    std::unique_lock<std::mutex> hold(lock_);
    busy_ = false;
    drained_.notify_all();
    for (;;) {
        auto ready = [this] { return count_ > 0 || stopping_; };
        sleeping_ = !ready();
        if (!idle) {
            wake_.wait(hold, ready);
        } else if (!wake_.wait_for(hold, std::chrono::milliseconds(idle_interval_ms), ready)) {
            sleeping_ = false;
            busy_ = true;
            hold.unlock();
            idle();
            hold.lock();
            busy_ = false;
            drained_.notify_all();
            continue;
        }
        sleeping_ = false;
        if (count_ == 0) return; // stopping, and everything is handled
        Entry e = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        busy_ = true;
        hold.unlock();
        handle(e.byte, e.time_us);
        hold.lock();
        if (caught_up && count_ == 0) {
            hold.unlock();
            caught_up();
            hold.lock();
        }
        busy_ = false;
        drained_.notify_all();
    }
}

} // namespace platform
