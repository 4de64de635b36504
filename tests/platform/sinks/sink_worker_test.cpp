// The queue between the wire and a sink's own thread: bounded, whole messages in the order
// of their stamps, each handed on at its stamp plus the sink's delay, what a withdrawal
// names dropped, and nothing else that it took is lost, also when it is stopped with bytes
// still waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink_worker.h"

namespace {

using platform::MidiSinkWorker;

struct Handled {
    std::mutex lock;
    std::vector<std::pair<uint8_t, uint64_t>> bytes;
};

// A gate the worker's preparation waits at, as a slow soundfont load would.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        opened.wait(hold, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(SinkWorker, FullQueueRefusesAndEverythingTakenIsHandledInOrder) {
    // Given a worker whose preparation has not finished
    Gate gate;
    Handled handled;
    MidiSinkWorker worker;
    worker.start([&] { gate.wait(); },
                 [&](uint8_t b, uint64_t t, uint64_t) {
                     std::lock_guard<std::mutex> hold(handled.lock);
                     handled.bytes.push_back({b, t});
                 });

    // When the queue is filled to its capacity, Then one more byte is refused
    for (size_t i = 0; i < MidiSinkWorker::capacity; ++i)
        ASSERT_TRUE(worker.push(static_cast<uint8_t>(i), i));
    EXPECT_FALSE(worker.has_room());
    EXPECT_FALSE(worker.push(0xFF, 0));

    // When the preparation ends, Then every byte taken is handled, in order, with its time
    gate.release();
    worker.flush();
    EXPECT_TRUE(worker.has_room());
    ASSERT_EQ(handled.bytes.size(), MidiSinkWorker::capacity);
    for (size_t i = 0; i < handled.bytes.size(); ++i) {
        ASSERT_EQ(handled.bytes[i].first, static_cast<uint8_t>(i));
        ASSERT_EQ(handled.bytes[i].second, i);
    }
    worker.stop();
}

TEST(SinkWorker, EveryBurstWakesTheIdleWorkerWithoutAFlush) {
    // Given a worker with no idle callback: only a push can wake it
    std::mutex lock;
    std::condition_variable more;
    size_t count = 0;
    MidiSinkWorker worker;
    worker.start(nullptr, [&](uint8_t, uint64_t, uint64_t) {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++count;
        }
        more.notify_all();
    });

    // When bursts of three bytes come one after another, some while the worker is still
    // handling the last, some after it went back to sleep
    for (size_t burst = 0; burst < 2'000; ++burst) {
        for (uint8_t b : {0x90, 0x3C, 0x40})
            ASSERT_TRUE(worker.push(b, burst));
        if (burst % 3 == 0) continue; // the next burst at once
        // Then each is handled without a flush: a lost wake-up would leave it queued
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(
            more.wait_for(hold, std::chrono::seconds(10), [&] { return count == 3 * (burst + 1); }))
            << "burst " << burst << " left in the queue";
    }
    worker.stop();
    EXPECT_EQ(count, 6'000u);
}

TEST(SinkWorker, StopHandlesWhatIsStillQueued) {
    // Given bytes queued behind a slow preparation
    Gate gate;
    Handled handled;
    MidiSinkWorker worker;
    worker.start([&] { gate.wait(); },
                 [&](uint8_t b, uint64_t t, uint64_t) {
                     handled.bytes.push_back({b, t});
                 });
    for (uint8_t b : {0x90, 0x3C, 0x40})
        worker.push(b, 7);

    // When the worker is stopped as soon as the preparation ends
    gate.release();
    worker.stop();

    // Then the bytes were all handled and the stopped worker takes no more
    EXPECT_EQ(handled.bytes.size(), 3u);
    EXPECT_FALSE(worker.push(0x80, 8));
    EXPECT_FALSE(worker.has_room());
    worker.flush(); // returns at once
}

TEST(SinkWorker, InlineHandlesEachByteBeforePushReturnsAndNeverFills) {
    // Given a worker started inline, as on the virtual clock
    MidiSinkWorker worker;
    std::vector<std::pair<uint8_t, uint64_t>> handled;
    bool prepared = false;
    int caught_up = 0;
    worker.start_inline([&] { prepared = true; },
                        [&](uint8_t b, uint64_t t, uint64_t) {
                            handled.push_back({b, t});
                        },
                        [&] { ++caught_up; });
    EXPECT_TRUE(prepared); // before start_inline returned
    EXPECT_TRUE(worker.is_inline());

    // When more bytes than the queue holds are pushed, then flushed
    for (size_t i = 0; i <= MidiSinkWorker::capacity; ++i) {
        ASSERT_TRUE(worker.has_room());
        ASSERT_TRUE(worker.push(static_cast<uint8_t>(i), i));
        ASSERT_EQ(handled.size(), i + 1); // handled in the sender's thread, at once
    }
    worker.flush();

    // Then each was handled in order, the flush ran caught_up, and a stop ends the mode
    EXPECT_EQ(handled.back(), std::make_pair(static_cast<uint8_t>(MidiSinkWorker::capacity),
                                             static_cast<uint64_t>(MidiSinkWorker::capacity)));
    EXPECT_EQ(caught_up, 1);
    worker.stop();
    EXPECT_FALSE(worker.is_inline());
    EXPECT_FALSE(worker.push(0x80, 1));
    EXPECT_EQ(handled.size(), MidiSinkWorker::capacity + 1);
}

TEST(SinkWorker, WholeMessagesGoInTheOrderOfTheirStampsAndAWithdrawalDropsThoseAfterIt) {
    // Given a worker that places at the stamp, and a time well ahead of now
    struct Byte {
        uint8_t byte;
        uint64_t stamp_us;
        bool operator==(const Byte&) const = default;
    };
    std::vector<Byte> handled;
    std::mutex lock;
    MidiSinkWorker worker;
    worker.start(
        nullptr,
        [&](uint8_t b, uint64_t t, uint64_t) {
            std::lock_guard<std::mutex> hold(lock);
            handled.push_back({b, t});
        },
        nullptr, nullptr, platform::MidiSinkPlacing{0, true});
    const uint64_t s = platform::clock_now_us() + 60'000'000;

    // When messages come in this order, each byte with its stamp
    const std::vector<Byte> written = {
        // an interrupt's note, handed over ahead of its deadline
        {0x90, s + 2000},
        {0x3C, s + 2000},
        {0x40, s + 2000},
        // a controller the foreground writes meanwhile, its bytes stamped as written, the
        // last after the note's deadline
        {0xB0, s + 1000},
        {0x07, s + 1999},
        {0x64, s + 2001},
        // one more in running status
        {0x0A, s + 2002},
        {0x40, s + 2003},
        // a clock byte, a message of its own
        {0xF8, s + 1800},
        // a later interrupt's note off
        {0x80, s + 3000},
        {0x3C, s + 3000},
        {0x00, s + 3000},
        // a system exclusive message of the foreground
        {0xF0, s + 1500},
        {0x7E, s + 1501},
        {0x7F, s + 1502},
        {0xF7, s + 1503},
    };
    for (const Byte& b : written)
        ASSERT_TRUE(worker.push(b.byte, b.stamp_us));
    // and the interrupts due after s + 2500 are withdrawn
    worker.withdraw(s + 2500);
    worker.flush();

    // Then each message went whole, by the stamp of its first byte, and ties in the order
    // written; the note off due after the withdrawal never went
    const std::vector<Byte> expected = {
        {0xB0, s + 1000}, {0x07, s + 1999}, {0x64, s + 2001}, {0xF0, s + 1500}, {0x7E, s + 1501},
        {0x7F, s + 1502}, {0xF7, s + 1503}, {0xF8, s + 1800}, {0x90, s + 2000}, {0x3C, s + 2000},
        {0x40, s + 2000}, {0x0A, s + 2002}, {0x40, s + 2003},
    };
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(handled, expected);
    worker.stop();
}

TEST(SinkWorker, AMessageGoesAtItsStampPlusTheDelayAndOneDueSoonerWakesTheThread) {
    // Given a worker with an output delay of 20 ms
    constexpr uint64_t delay_us = 20'000;
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::pair<uint8_t, uint64_t>> handed; // byte, the clock when handed on
    MidiSinkWorker worker;
    worker.start(
        nullptr,
        [&](uint8_t b, uint64_t, uint64_t) {
            {
                std::lock_guard<std::mutex> hold(lock);
                handed.push_back({b, platform::clock_now_us()});
            }
            more.notify_all();
        },
        nullptr, nullptr, platform::MidiSinkPlacing{delay_us, false});

    // When a message due in a minute comes, then one due in 50 ms
    const uint64_t now = platform::clock_now_us();
    ASSERT_TRUE(worker.push(0xFC, now + 60'000'000));
    ASSERT_TRUE(worker.push(0xFA, now + 50'000));

    // Then the sleeping thread woke for the second and handed it on no sooner than its
    // stamp plus the delay, the first still waiting
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(more.wait_for(hold, std::chrono::seconds(30), [&] { return !handed.empty(); }));
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, 0xFA);
    EXPECT_GE(handed[0].second, now + 50'000 + delay_us);
    hold.unlock();

    // And a withdrawal drops the one still waiting: the stop hands on nothing more
    worker.withdraw(now);
    worker.stop();
    EXPECT_EQ(handed.size(), 1u);
}

// What a sink placing at once (the sequencer) sees: handed on ("B byte") and withdrawals
// ("W time"), in the order they reached the thread.
struct AtOnce {
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::string> seen;
    void note(const std::string& what) {
        {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(what);
        }
        more.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return more.wait_for(hold, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

void start_at_once(MidiSinkWorker& worker, AtOnce& at_once,
                   MidiSinkWorker::Prepare prepare = nullptr) {
    worker.start(
        std::move(prepare),
        [&](uint8_t b, uint64_t t, uint64_t) {
            char text[32];
            std::snprintf(text, sizeof text, "B %02x %llu", b, static_cast<unsigned long long>(t));
            at_once.note(text);
        },
        nullptr, nullptr, platform::MidiSinkPlacing{0, true, true},
        [&](uint64_t after_us) { at_once.note("W " + std::to_string(after_us)); });
}

TEST(SinkWorker, AtOnceAMessageGoesWhenWholeLongBeforeItsStamp) {
    // Given a worker that hands on at once, and a note due in 60 s
    AtOnce seen;
    MidiSinkWorker worker;
    start_at_once(worker, seen);
    const uint64_t s = platform::clock_now_us() + 60'000'000;

    // When only two of its bytes have come, Then nothing is handed on
    ASSERT_TRUE(worker.push(0x90, s));
    ASSERT_TRUE(worker.push(0x3C, s));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(seen.copy().empty());

    // When its last byte comes, Then the whole note goes with its stamps, a minute early
    ASSERT_TRUE(worker.push(0x40, s + 1));
    ASSERT_TRUE(seen.wait_for(3));
    const std::string t = std::to_string(s);
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"B 90 " + t, "B 3c " + t,
                                                     "B 40 " + std::to_string(s + 1)}));
    worker.stop();
}

TEST(SinkWorker, AtOnceAWithdrawalReachesTheThreadBeforeWhatWasPushedAfterIt) {
    for (bool thread_busy : {false, true}) {
        SCOPED_TRACE(thread_busy ? "the thread still preparing" : "the thread idle");
        // Given a worker that hands on at once, its thread idle or held in its preparation
        Gate gate;
        if (!thread_busy) gate.release();
        AtOnce seen;
        MidiSinkWorker worker;
        start_at_once(worker, seen, [&] { gate.wait(); });
        const uint64_t s = platform::clock_now_us() + 60'000'000;

        // When a note due at s+100 and a clock due at s+300 come, the interrupts after s+200
        // are withdrawn, and then the foreground writes a stop stamped s+250
        for (uint8_t b : {0x90, 0x3C, 0x40})
            ASSERT_TRUE(worker.push(b, s + 100));
        if (!thread_busy) {
            ASSERT_TRUE(seen.wait_for(3));
        }
        ASSERT_TRUE(worker.push(0xF8, s + 300));
        if (!thread_busy) {
            ASSERT_TRUE(seen.wait_for(4));
        }
        worker.withdraw(s + 200);
        ASSERT_TRUE(worker.push(0xFC, s + 250));
        gate.release();
        worker.flush();

        // Then the withdrawal came before the stop; the clock, still queued when the
        // withdrawal came, never went when the thread was busy (the sink removes it from
        // its own queue when the thread was idle); the note went whole
        std::vector<std::string> got = seen.copy();
        const std::string w = "W " + std::to_string(s + 200);
        const std::string stop = "B fc " + std::to_string(s + 250);
        const std::string clock = "B f8 " + std::to_string(s + 300);
        auto at = [&](const std::string& what) {
            return std::find(got.begin(), got.end(), what) - got.begin();
        };
        ASSERT_LT(at(w), static_cast<ptrdiff_t>(got.size()));
        ASSERT_LT(at(stop), static_cast<ptrdiff_t>(got.size()));
        EXPECT_LT(at(w), at(stop));
        if (thread_busy) {
            EXPECT_EQ(at(clock), static_cast<ptrdiff_t>(got.size()));
        } else {
            EXPECT_LT(at(clock), at(w));
        }
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [](const std::string& e) { return e.rfind("B ", 0) == 0; }),
                  thread_busy ? 4 : 5);
        EXPECT_EQ(got.back(), stop);
        worker.stop();
    }
}

TEST(SinkWorker, AnotherThreadTakesWhatIsWholeInOrderWhileTheWorkersThreadIsHeldUp) {
    // Given a worker that hands on at once, noting which thread handed each byte on ("H"
    // here, "T" its own), its preparation held at a gate
    const auto here = std::this_thread::get_id();
    const auto who = [here] { return std::this_thread::get_id() == here ? "H" : "T"; };
    AtOnce seen;
    const MidiSinkWorker::Handler handle = [&](uint8_t b, uint64_t t, uint64_t) {
        char text[32];
        std::snprintf(text, sizeof text, "%s %02x %llu", who(), b,
                      static_cast<unsigned long long>(t));
        seen.note(text);
    };
    const MidiSinkWorker::Withdrawn withdrawn = [&](uint64_t after_us) {
        seen.note(std::string(who()) + "W " + std::to_string(after_us));
    };
    Gate prepared, held, idle_entered;
    bool first_idle = true;
    MidiSinkWorker worker;
    worker.start([&] { prepared.wait(); }, handle,
                 [&] {
                     if (!first_idle) return;
                     first_idle = false;
                     idle_entered.release();
                     held.wait();
                 },
                 nullptr, platform::MidiSinkPlacing{0, false, true}, withdrawn);
    const uint64_t s = platform::clock_now_us() + 60'000'000;
    const auto at = [s](uint64_t dt) { return " " + std::to_string(s + dt); };

    // When a note is whole before the preparation is done, Then nothing is taken from it
    for (uint8_t b : {0x90, 0x3C, 0x40})
        ASSERT_TRUE(worker.push(b, s + 100));
    worker.hand_on_here(handle, withdrawn);
    EXPECT_TRUE(seen.copy().empty());
    prepared.release();
    ASSERT_TRUE(seen.wait_for(3));

    // When its thread is held up in its idle work, a clock is queued, the interrupts after
    // s+200 are withdrawn, a control change stamped s+250 lacks its last byte, and another
    // thread takes from the worker
    idle_entered.wait();
    ASSERT_TRUE(worker.push(0xF8, s + 300));
    worker.withdraw(s + 200);
    ASSERT_TRUE(worker.push(0xB0, s + 250));
    ASSERT_TRUE(worker.push(0x07, s + 250));
    worker.hand_on_here(handle, withdrawn);
    // Then that thread hands on the withdrawal, not the withdrawn clock nor the open message
    std::vector<std::string> expected{"T 90" + at(100), "T 3c" + at(100), "T 40" + at(100),
                                      "HW" + at(200)};
    EXPECT_EQ(seen.copy(), expected);

    // When the control change is whole and taken there, Then it goes whole from there
    ASSERT_TRUE(worker.push(0x64, s + 250));
    worker.hand_on_here(handle, withdrawn);
    for (uint8_t b : {0xB0, 0x07, 0x64}) {
        char text[8];
        std::snprintf(text, sizeof text, "H %02x", b);
        expected.push_back(text + at(250));
    }
    EXPECT_EQ(seen.copy(), expected);

    // When the thread goes on, Then it hands on nothing a second time
    held.release();
    worker.flush();
    worker.stop();
    EXPECT_EQ(seen.copy(), expected);
}

TEST(SinkWorker, AtOnceASysexLongerThanTheQueueGoesOnAsItComesAndWhatFollowsToo) {
    // Given a worker that hands on at once, counting what it hands on
    std::mutex lock;
    std::condition_variable more;
    size_t handed = 0;
    uint8_t last = 0;
    MidiSinkWorker worker;
    worker.start(
        nullptr,
        [&](uint8_t b, uint64_t, uint64_t) {
            {
                std::lock_guard<std::mutex> hold(lock);
                ++handed;
                last = b;
            }
            more.notify_all();
        },
        nullptr, nullptr, platform::MidiSinkPlacing{0, true, true}, [](uint64_t) {});

    // When a sysex longer than the whole queue is written, each byte as soon as there is
    // room, and a note after it
    std::vector<uint8_t> bytes{0xF0};
    bytes.insert(bytes.end(), MidiSinkWorker::capacity + 1000, 0x11);
    bytes.insert(bytes.end(), {0xF7, 0x90, 0x3C, 0x40});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint8_t b : bytes) {
        while (!worker.push(b, 0))
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the queue stayed full";
    }

    // Then every byte is handed on, the note last: a message waiting to be whole in a full
    // queue does not stop the sink
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(
        more.wait_for(hold, std::chrono::seconds(30), [&] { return handed == bytes.size(); }));
    EXPECT_EQ(last, 0x40);
    hold.unlock();
    worker.stop();
}

} // namespace
