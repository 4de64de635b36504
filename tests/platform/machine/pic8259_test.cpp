// The master 8259: the mask register, end of interrupt, the request and in-service bits,
// and delivery through the CPU only when the request may go.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/pc9801/pc9801.h"
#include "timer_fixture.h"

namespace {

using platform::pic_command_port;
using platform::pic_mask_port;

class PicTest : public TimerDevicesTest {
  protected:
    void SetUp() override {
        TimerDevicesTest::SetUp();
        platform::dos_setvect(8, counting_routine);
    }
};

TEST_F(PicTest, TheMaskRegisterReadsBackWhatWasWritten) {
    // Given the power-on mask
    EXPECT_EQ(platform::inp(pic_mask_port), platform::pic_power_on_mask);

    // When a mask is written
    platform::outp(pic_mask_port, 0xA5);

    // Then it reads back
    EXPECT_EQ(platform::inp(pic_mask_port), 0xA5);
    EXPECT_EQ(platform::pic_mask(), 0xA5);
}

TEST_F(PicTest, AnUnmaskedRequestRunsVector8AndItsEndOfInterruptEndsIt) {
    // When the timer raises IRQ0
    platform::pic_raise_irq(0);

    // Then the routine on vector 8 ran, and its end of interrupt left nothing in service
    EXPECT_EQ(routine_runs, 1);
    EXPECT_FALSE(platform::pic_irq0_in_service());
    EXPECT_FALSE(platform::pic_irq0_requested());
    EXPECT_EQ(platform::pic_eoi_count(), 1u);
}

TEST_F(PicTest, TheSystemsRoutineAcknowledgesTheTimer) {
    // Given vector 8 as the system has it at power-on
    platform::machine_boot_vectors();
    platform::cpu_reset();

    // When three interrupts come
    const int taken = platform::dispatcher_run_interrupts(3);

    // Then each was taken and ended
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(platform::pic_eoi_count(), 3u);
    EXPECT_FALSE(platform::pic_irq0_in_service());
}

TEST_F(PicTest, TheCpuAsksForTheVectorAndTheControllerWritesNoVector) {
    // Given the vector table as the test set it
    platform::InterruptRoutine before[256];
    for (int v = 0; v < 256; ++v)
        before[v] = platform::dos_getvect(v);

    // When requests are delivered, one of them after vector 8 changed hands
    platform::pic_raise_irq(0);
    static std::atomic<int> other_runs{0};
    other_runs = 0;
    platform::dos_setvect(8, [] {
        ++other_runs;
        platform::outp(pic_command_port, platform::pic_eoi);
    });
    platform::pic_raise_irq(0);

    // Then each ran the routine on vector 8 at its acknowledge, and no other vector changed
    EXPECT_EQ(routine_runs, 1);
    EXPECT_EQ(other_runs, 1);
    for (int v = 0; v < 256; ++v) {
        if (v != 8) {
            EXPECT_EQ(platform::dos_getvect(v), before[v]) << "vector " << v;
        }
    }
}

TEST_F(PicTest, AMaskedRequestWaitsOneDeepAndGoesWhenUnmasked) {
    // Given IRQ0 masked
    platform::outp(pic_mask_port, 0x01);

    // When three requests are raised
    for (int i = 0; i < 3; ++i)
        platform::pic_raise_irq(0);

    // Then none ran, one waits and the other two added nothing
    EXPECT_EQ(routine_runs, 0);
    EXPECT_TRUE(platform::pic_irq0_requested());
    EXPECT_EQ(platform::pic_requests_merged(), 2u);

    // When the foreground unmasks it
    platform::outp(pic_mask_port, 0x00);

    // Then the waiting request runs once, at once
    EXPECT_EQ(routine_runs, 1);
    EXPECT_FALSE(platform::pic_irq0_requested());
}

TEST_F(PicTest, UnmaskingWithInterruptsOffDeliversAtEnable) {
    // Given a request waiting behind the mask
    platform::outp(pic_mask_port, 0x01);
    platform::pic_raise_irq(0);

    // When the foreground unmasks with interrupts disabled, then enables them
    platform::disable();
    platform::outp(pic_mask_port, 0x00);
    const int while_disabled = routine_runs;
    platform::enable();

    // Then the request ran only at enable()
    EXPECT_EQ(while_disabled, 0);
    EXPECT_EQ(routine_runs, 1);
}

TEST_F(PicTest, NoNewRequestGoesUntilTheEndOfInterrupt) {
    // Given a routine that does not end its interrupt
    acknowledge = false;
    platform::pic_raise_irq(0);
    ASSERT_EQ(routine_runs, 1);
    ASSERT_TRUE(platform::pic_irq0_in_service());

    // When the next request comes
    platform::pic_raise_irq(0);

    // Then it waits while the first is in service
    EXPECT_EQ(routine_runs, 1);
    EXPECT_TRUE(platform::pic_irq0_requested());

    // When the end of interrupt is written
    acknowledge = true;
    platform::outp(pic_command_port, platform::pic_eoi);

    // Then the waiting one runs
    EXPECT_EQ(routine_runs, 2);
    EXPECT_FALSE(platform::pic_irq0_in_service());
}

TEST_F(PicTest, EndOfInterruptCommands) {
    struct Case {
        const char* name;
        uint8_t command;
        bool ends;
    };
    const Case cases[] = {
        {"non-specific EOI", 0x20, true},
        {"specific EOI of level 0", 0x60, true},
        {"specific EOI of level 1", 0x61, false},
        {"OCW3, read the request register", 0x0A, false},
        {"ICW1", 0x11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given IRQ0 in service
        acknowledge = false;
        platform::pic_raise_irq(0);
        ASSERT_TRUE(platform::pic_irq0_in_service());

        // When the command is written
        platform::outp(pic_command_port, c.command);

        // Then only an end of interrupt for level 0 ends it
        EXPECT_EQ(platform::pic_irq0_in_service(), !c.ends);
        platform::outp(pic_command_port, platform::pic_eoi);
    }
}

TEST_F(PicTest, OCW3SelectsTheRegisterThatPort0Reads) {
    // Given IRQ0 in service and another request waiting behind it
    acknowledge = false;
    platform::pic_raise_irq(0);
    platform::pic_raise_irq(0);

    // When port 0x00 is read after each OCW3
    platform::outp(pic_command_port, 0x0B);
    const uint8_t isr = platform::inp(pic_command_port);
    platform::outp(pic_command_port, 0x0A);
    const uint8_t irr = platform::inp(pic_command_port);

    // Then it shows the in-service and the request register
    EXPECT_EQ(isr, 0x01);
    EXPECT_EQ(irr, 0x01);

    // And after a mask and an end of interrupt: nothing in service, the request waiting
    platform::outp(pic_mask_port, 0x01);
    platform::outp(pic_command_port, platform::pic_eoi);
    platform::outp(pic_command_port, 0x0B);
    EXPECT_EQ(platform::inp(pic_command_port), 0x00);
    platform::outp(pic_command_port, 0x0A);
    EXPECT_EQ(platform::inp(pic_command_port), 0x01);
}

TEST_F(PicTest, WithoutTheControllerNoInterruptComes) {
    // Given the controller off the bus
    platform::pic_shutdown();

    // When the timer raises IRQ0
    platform::pic_raise_irq(0);

    // Then nothing runs
    EXPECT_EQ(routine_runs, 0);
}

std::atomic<bool> slow_running{false};
std::atomic<bool> slow_done{false};

void slow_routine() {
    slow_running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow_done = true;
    platform::outp(pic_command_port, platform::pic_eoi);
}

TEST_F(PicTest, AMaskWriteWaitsForARoutineRunningInAnotherThread) {
    // Given a routine that takes 50 ms, taken by another thread
    slow_running = false;
    slow_done = false;
    platform::dos_setvect(8, slow_routine);
    std::thread timer([] { platform::pic_raise_irq(0); });
    while (!slow_running)
        std::this_thread::yield();

    // When the foreground masks IRQ0 with interrupts on
    platform::outp(pic_mask_port, 0x01);

    // Then the write completed only after the routine, as one CPU runs one at a time
    EXPECT_TRUE(slow_done);
    timer.join();
}

// A request raised ahead of its deadline, from another thread, while the foreground holds
// interrupts off: the raiser waits for the enable. The routine notes the thread it ran on.
std::atomic<int> noted_runs{0};
std::atomic<bool> ran_on_foreground{false};
std::thread::id foreground_id;
void noting_routine() {
    ++noted_runs;
    if (std::this_thread::get_id() == foreground_id) ran_on_foreground = true;
    platform::outp(pic_command_port, platform::pic_eoi);
}

TEST_F(PicTest, ARequestRaisedAheadIsTakenOnlyByItsRaiserBeforeItsDeadline) {
    struct Case {
        const char* name;
        int64_t due_after_now_ns;
        bool masked_meanwhile;
        bool taken_by_raiser; // what pic_raise_irq0_ahead returns
        int runs_before_unmask;
        bool waits_after; // a request left waiting behind the mask
    };
    const Case cases[] = {
        {"due later: the raiser takes it after the enable", 1'000'000'000, false, true, 1, false},
        {"due later, masked meanwhile: withdrawn, to be raised at its time", 1'000'000'000, true,
         false, 0, false},
        {"already due, masked meanwhile: it waits as any request", 0, true, true, 0, true},
    };
    platform::dos_setvect(8, noting_routine);
    foreground_id = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 20; ++trial) {
            noted_runs = 0;
            ran_on_foreground = false;
            platform::outp(pic_mask_port, 0x00);
            const int64_t due = platform::dispatcher_now_ns() + c.due_after_now_ns;

            platform::disable();
            std::atomic<int> answer{-1};
            std::thread raiser([&] { answer = platform::pic_raise_irq0_ahead(due) ? 1 : 0; });
            while (!platform::pic_irq0_requested())
                std::this_thread::yield();
            if (c.masked_meanwhile) platform::outp(pic_mask_port, 0x01);
            platform::enable(); // delivers from this thread what may go now
            raiser.join();

            EXPECT_EQ(answer, c.taken_by_raiser ? 1 : 0);
            EXPECT_EQ(noted_runs, c.runs_before_unmask);
            EXPECT_FALSE(ran_on_foreground);
            EXPECT_EQ(platform::pic_irq0_requested(), c.waits_after);
            platform::outp(pic_mask_port, 0x00);
            EXPECT_EQ(noted_runs, c.runs_before_unmask + (c.waits_after ? 1 : 0));
        }
    }
}

TEST_F(PicTest, ARequestIsNotRaisedAheadWhenItCouldNotBeTakenAtOnce) {
    const int64_t due = platform::dispatcher_now_ns() + 1'000'000;
    // Masked
    platform::outp(pic_mask_port, 0x01);
    EXPECT_FALSE(platform::pic_raise_irq0_ahead(due));
    EXPECT_FALSE(platform::pic_irq0_requested());
    // In service: the routine has not ended the previous interrupt
    platform::outp(pic_mask_port, 0x00);
    acknowledge = false;
    platform::pic_raise_irq(0);
    ASSERT_TRUE(platform::pic_irq0_in_service());
    EXPECT_FALSE(platform::pic_raise_irq0_ahead(due));
    EXPECT_FALSE(platform::pic_irq0_requested());
    EXPECT_EQ(routine_runs, 1);
}

} // namespace
