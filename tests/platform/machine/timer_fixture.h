// Fixture of the timer, interrupt controller and dispatcher tests: the CPU at power-on,
// the virtual clock, and the controller and the timer on the bus, fresh for every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/io.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"

class TimerDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::io_trace_stop();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(virtual_clock());
        platform::pic_init();
        platform::pit_init();
        routine_runs = 0;
        acknowledge = true;
    }

    void TearDown() override {
        platform::dispatcher_set_lateness_hook(nullptr);
        platform::pit_shutdown();
        platform::pic_shutdown();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(false);
    }

    virtual bool virtual_clock() const { return true; }

    // Programs counter 0 in mode 2 with count (0 meaning 65,536).
    static void program_counter0(uint16_t count) {
        platform::outp(platform::pit_control_port, 0x34);
        platform::outp(platform::pit_counter0_port, count & 0xFF);
        platform::outp(platform::pit_counter0_port, count >> 8);
    }

    // A routine for vector 8 that counts its runs and, while acknowledge is set, ends the
    // interrupt as a handler does.
    static inline std::atomic<int> routine_runs{0};
    static inline std::atomic<bool> acknowledge{true};
    static void counting_routine() {
        ++routine_runs;
        if (acknowledge) platform::outp(platform::pic_command_port, platform::pic_eoi);
    }
};
