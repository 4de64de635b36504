// Fixture of the playback engine tests: the machine on the virtual clock (interrupt
// controller, timer, MPU-401 board in UART mode) with a recording sink behind the board,
// every global of the system as at program start, and track data held in blocks of
// exactly their own size, so a read past a track is caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/devices/mpu401.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/io.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/player.h"
#include "smf/smf.h"
#include "support/reset.h"
#include "support/smf_bytes.h"

using testsupport::Bytes;

// Every global of the system as at program start, but for the division of these tests'
// pieces, 96.
inline void reset_player_globals() {
    testsupport::reset_system();
    Division = 96;
}

class PlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::io_trace_stop();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(true);
        reset_player_globals();
        platform::console_start_headless();
        platform::midi_sink_open_recorder();
        platform::machine_connect_sinks();
        platform::pic_init();
        platform::pit_init();
        platform::mpu_init();
        // The board as the start-up leaves it: in UART mode, selected.
        ASSERT_EQ(set_midi_boad(), 0);
        Midi_IF = 1;
        platform::midi_sink_clear_recorded();
    }

    void TearDown() override {
        platform::io_trace_stop();
        platform::dispatcher_set_lateness_hook(nullptr);
        platform::mpu_shutdown();
        platform::pit_shutdown();
        platform::pic_shutdown();
        platform::midi_sink_close();
        platform::console_stop();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(false);
        reset_player_globals();
    }

    // Track i's data: Ch_top[i] and Ch_end[i] bound a block holding exactly these bytes.
    void set_track(int i, const Bytes& data) {
        auto block = std::make_unique<uint8_t[]>(data.empty() ? 1 : data.size());
        std::copy(data.begin(), data.end(), block.get());
        Ch_top[i] = block.get();
        Ch_end[i] = block.get() + data.size();
        blocks_.push_back(std::move(block));
    }

    // Runs n ticks: eight timer interrupts each.
    static void ticks(int n) { platform::dispatcher_run_interrupts(8 * n); }

    static Bytes sent() { return platform::midi_sink_recorded_bytes(); }

    static bool playing() { return get_vector(8) == timer_int; }

  private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

// The same on the free-running virtual clock: delay() and dispatcher_run_free move time
// from deadline to deadline.
class FreeClockPlayerTest : public PlayerTest {
  protected:
    void SetUp() override {
        PlayerTest::SetUp();
        platform::dispatcher_set_free_running(true);
    }
    void TearDown() override {
        platform::dispatcher_set_free_running(false);
        PlayerTest::TearDown();
    }
    static bool finished(void* = nullptr) {
        for (const track_state& t : Midi)
            if (t.pointer != nullptr) return false;
        return true;
    }
};
