// Output held for its time: what an interrupt taken ahead of its deadline sends waits
// until it is released, goes out before later bytes once due, and is dropped when the
// foreground stops that interrupt before its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/held_output.h"
#include "platform/machine/wire.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HeldOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::clock_use_virtual(true);
        platform::midi_sink_open_recorder();
        platform::machine_connect_sinks();
        now = platform::dispatcher_now_ns();
    }
    void TearDown() override {
        platform::held_output_end();
        platform::held_output_cancel(INT64_MIN); // nothing held into the next test
        platform::midi_sink_close();
        platform::clock_use_virtual(false);
    }

    // An interrupt due at due_ns whose routine sends bytes; returns hold_end's answer.
    static bool interrupt_sends(int64_t due_ns, const Bytes& bytes) {
        platform::held_output_begin(due_ns);
        for (uint8_t b : bytes)
            platform::wire_write(b, platform::clock_now_us());
        return platform::held_output_end();
    }

    static Bytes sent() { return platform::midi_sink_recorded_bytes(); }

    int64_t now = 0;
};

TEST_F(HeldOutput, HeldBytesWaitForTheirReleaseAndGoOutInOrder) {
    // Given an interrupt that sent three bytes ahead of its deadline
    ASSERT_TRUE(interrupt_sends(now + 1'000'000, {0x90, 0x3C, 0x40}));

    // Then none reached the sink until the release, and all did after it, once
    EXPECT_EQ(sent(), Bytes{});
    EXPECT_TRUE(platform::held_output_release());
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_FALSE(platform::held_output_release());
    EXPECT_EQ(sent().size(), 3u);

    // And an interrupt that sent nothing leaves nothing to release
    EXPECT_FALSE(interrupt_sends(now + 2'000'000, {}));

    // And the bytes of one taken at its deadline go out as they are written
    platform::midi_sink_clear_recorded();
    platform::held_output_begin(now);
    platform::wire_write(0x80, 0);
    EXPECT_EQ(sent(), Bytes{0x80});
    EXPECT_FALSE(platform::held_output_end());
    int64_t out_ns = -1;
    EXPECT_TRUE(platform::held_output_first_out(&out_ns));
    EXPECT_EQ(out_ns, now);
}

TEST_F(HeldOutput, ACancelDropsBytesNotYetDueAndSendsThoseDue) {
    struct Case {
        const char* name;
        int64_t cancel_after_due_ns; // when the foreground stops the interrupt
        Bytes expected;
    };
    const Case cases[] = {
        {"stopped before its deadline: it would never have run", -1, {}},
        {"stopped at its deadline: it ran first", 0, {0x90, 0x3C, 0x40}},
        {"stopped after its deadline: it ran first", 500'000, {0x90, 0x3C, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::midi_sink_clear_recorded();
        const int64_t due = now + 1'000'000;
        ASSERT_TRUE(interrupt_sends(due, {0x90, 0x3C, 0x40}));

        platform::held_output_cancel(due + c.cancel_after_due_ns);

        EXPECT_EQ(sent(), c.expected);
        EXPECT_FALSE(platform::held_output_release()); // nothing left for later
        EXPECT_EQ(sent(), c.expected);
    }
}

TEST_F(HeldOutput, ACancelWhileTheRoutineRunsDropsWhatItSendsAfterwards) {
    // Given a routine that has sent one byte when the foreground stops its interrupt
    platform::held_output_begin(now + 1'000'000);
    platform::wire_write(0x90, 0);
    platform::held_output_cancel(now);
    platform::wire_write(0x3C, 0);

    // Then nothing of it is held or sent
    EXPECT_FALSE(platform::held_output_end());
    EXPECT_FALSE(platform::held_output_release());
    EXPECT_EQ(sent(), Bytes{});
}

TEST_F(HeldOutput, AForegroundByteGoesOutAfterHeldBytesOnlyWhenTheyAreDue) {
    // Given held bytes that have come due since (the thread is late to release them)
    platform::clock_use_virtual(false);
    ASSERT_TRUE(interrupt_sends(platform::dispatcher_clock_ns() + 5'000'000, {0x90, 0x3C}));
    EXPECT_EQ(sent(), Bytes{});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // When the foreground sends a byte
    platform::wire_write(0xB0, 0);
    // Then the held bytes went out first
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0xB0}));
    EXPECT_FALSE(platform::held_output_release());

    // Given held bytes due later
    platform::midi_sink_clear_recorded();
    ASSERT_TRUE(interrupt_sends(platform::dispatcher_clock_ns() + 1'000'000'000, {0x91, 0x3D}));
    // When the foreground sends a byte now, it goes out before them
    platform::wire_write(0xB1, 0);
    EXPECT_EQ(sent(), Bytes{0xB1});
    EXPECT_TRUE(platform::held_output_release());
    EXPECT_EQ(sent(), (Bytes{0xB1, 0x91, 0x3D}));
}

TEST_F(HeldOutput, AFlushSendsHeldBytesAheadOfTheirTimeOnceTheRoutineHasReturned) {
    // Given held bytes due in a second, a flush sends them now, before the foreground's
    // next byte, and leaves nothing for the release
    ASSERT_TRUE(interrupt_sends(now + 1'000'000'000, {0x90, 0x3C, 0x40}));
    platform::dispatcher_flush();
    platform::wire_write(0xB0, 0);
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40, 0xB0}));
    EXPECT_FALSE(platform::held_output_release());

    // Given a routine still sending on another thread, a flush waits for it to return and
    // then sends all it held
    platform::midi_sink_clear_recorded();
    std::atomic<bool> begun{false};
    std::atomic<bool> go_on{false};
    std::thread routine([&] {
        platform::held_output_begin(now + 1'000'000'000);
        platform::wire_write(0x91, 0);
        begun = true;
        while (!go_on)
            std::this_thread::yield();
        platform::wire_write(0x3D, 0);
        platform::held_output_end();
    });
    while (!begun)
        std::this_thread::yield();
    std::thread flush([] { platform::dispatcher_flush(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent(), Bytes{}); // the routine has not returned
    go_on = true;
    routine.join();
    flush.join();
    EXPECT_EQ(sent(), (Bytes{0x91, 0x3D}));

    // And with nothing held, a flush sends nothing
    platform::midi_sink_clear_recorded();
    platform::dispatcher_flush();
    EXPECT_EQ(sent(), Bytes{});
}

TEST_F(HeldOutput, ClosingTheSinkDropsHeldBytesNotYetDue) {
    // Given bytes held for a deadline to come
    ASSERT_TRUE(interrupt_sends(now + 1'000'000, {0x90, 0x3C, 0x40}));

    // When the sink is closed, then opened again
    platform::midi_sink_close();
    platform::midi_sink_open_recorder();

    // Then they went nowhere, now or later
    EXPECT_FALSE(platform::held_output_release());
    EXPECT_EQ(sent(), Bytes{});
}

} // namespace
