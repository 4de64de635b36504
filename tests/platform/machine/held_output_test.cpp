// Held output: what an interrupt routine run on the dispatcher's thread sends is collected
// while it runs and handed to the sink when it returns, stamped with the deadline; a
// withdrawal drops what a routine still sends, and the sink drops what it holds stamped
// after the withdrawal's time.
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
using Recorded = std::vector<platform::MidiSinkByte>;

class HeldOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::clock_use_virtual(true); // the clock and the dispatcher's time at 0
        platform::dispatcher_set_free_running(false);
        platform::midi_sink_open_recorder();
        platform::machine_connect_sinks();
        now = platform::dispatcher_now_ns();
    }
    void TearDown() override {
        platform::held_output_end();
        platform::held_output_reset();
        platform::midi_sink_close();
        platform::clock_use_virtual(false);
    }

    // An interrupt due at due_ns whose routine sends bytes; returns held_output_end's answer.
    static bool interrupt_sends(int64_t due_ns, const Bytes& bytes) {
        platform::held_output_begin(due_ns);
        for (uint8_t b : bytes)
            platform::wire_write(b, platform::clock_now_us());
        return platform::held_output_end();
    }

    static Bytes sent() { return platform::midi_sink_recorded_bytes(); }

    int64_t now = 0;
};

TEST_F(HeldOutput, ARoutinesBytesGoWhenItReturnsStampedWithTheDeadline) {
    const uint64_t now_us = platform::clock_now_us();

    // When an interrupt due 3 ms ahead sends three bytes
    ASSERT_TRUE(interrupt_sends(now + 3'000'000, {0x90, 0x3C, 0x40}));
    // Then none reached the sink while the routine ran, all do at the send, once, in order,
    // each stamped with the deadline
    EXPECT_EQ(sent(), Bytes{});
    EXPECT_TRUE(platform::held_output_send());
    EXPECT_EQ(platform::midi_sink_recorded(),
              (Recorded{{0x90, now_us + 3000}, {0x3C, now_us + 3000}, {0x40, now_us + 3000}}));
    EXPECT_FALSE(platform::held_output_send());
    int64_t out_ns = -1;
    EXPECT_TRUE(platform::held_output_first_out(&out_ns));
    EXPECT_EQ(out_ns, now); // handed over 3 ms ahead

    // And an interrupt that sent nothing leaves nothing to send, and says so
    EXPECT_FALSE(interrupt_sends(now + 2'000'000, {}));
    EXPECT_FALSE(platform::held_output_send());

    // And a byte of the foreground goes at once, stamped as written
    platform::midi_sink_clear_recorded();
    platform::wire_write(0xB0, now_us);
    EXPECT_EQ(platform::midi_sink_recorded(), (Recorded{{0xB0, now_us}}));
}

TEST_F(HeldOutput, AWithdrawalDropsWhatTheSinkHoldsStampedAfterIt) {
    struct Case {
        const char* name;
        int64_t withdrawn_after_due_ns; // when the foreground stops the interrupt
        Bytes expected;
    };
    const Case cases[] = {
        {"stopped before its deadline: it would never have run", -1'000, {0xB0}},
        {"stopped at its deadline: it ran first", 0, {0xB0, 0x90, 0x3C, 0x40}},
        {"stopped after its deadline: it ran first", 500'000, {0xB0, 0x90, 0x3C, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::midi_sink_clear_recorded();
        // Given a byte of the foreground, and an interrupt sent ahead of its deadline
        const int64_t due = now + 1'000'000;
        platform::wire_write(0xB0, platform::clock_now_us());
        ASSERT_TRUE(interrupt_sends(due, {0x90, 0x3C, 0x40}));
        ASSERT_TRUE(platform::held_output_send());

        // When the foreground withdraws the interrupts to come
        platform::held_output_cancel(due + c.withdrawn_after_due_ns);

        // Then the sink kept what was due by then
        EXPECT_EQ(sent(), c.expected);
    }
}

TEST_F(HeldOutput, AWithdrawalWhileTheRoutineRunsDropsAllItSends) {
    // Given a routine that has sent one byte when the foreground stops its interrupt
    platform::held_output_begin(now + 1'000'000);
    platform::wire_write(0x90, 0);
    platform::held_output_cancel(now);
    platform::wire_write(0x3C, 0);

    // Then nothing of it is collected or sent
    EXPECT_FALSE(platform::held_output_end());
    EXPECT_FALSE(platform::held_output_send());
    EXPECT_EQ(sent(), Bytes{});

    // And a routine due before the withdrawal keeps what it sends
    platform::held_output_begin(now - 1'000'000);
    platform::wire_write(0x91, 0);
    platform::held_output_cancel(now);
    EXPECT_TRUE(platform::held_output_end());
    EXPECT_TRUE(platform::held_output_send());
    EXPECT_EQ(sent(), Bytes{0x91});
}

TEST_F(HeldOutput, AFlushSendsHeldBytesAheadOfTheirTimeOnceTheRoutineHasReturned) {
    // Given bytes collected from a routine due in a second, a flush sends them now, before
    // the foreground's next byte, and leaves nothing for the dispatcher to send
    ASSERT_TRUE(interrupt_sends(now + 1'000'000'000, {0x90, 0x3C, 0x40}));
    platform::dispatcher_flush();
    platform::wire_write(0xB0, 0);
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40, 0xB0}));
    EXPECT_FALSE(platform::held_output_send());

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

TEST_F(HeldOutput, ClosingTheSinkDropsWhatItHoldsForATimeToCome) {
    // Given a sink as a synthesizer, holding an interrupt's bytes sent ahead
    platform::midi_sink_open_recorder(true);
    platform::machine_connect_sinks();
    ASSERT_TRUE(interrupt_sends(now + 1'000'000, {0x90, 0x3C, 0x40}));
    ASSERT_TRUE(platform::held_output_send());

    // When the sink is closed
    platform::midi_sink_close();

    // Then they were dropped before the closing's all notes off reached it
    const Bytes bytes = sent();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 0xB0);
    for (uint8_t b : bytes)
        EXPECT_NE(b, 0x90);
}

} // namespace
