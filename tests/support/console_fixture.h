// Fixture of the player console tests: a headless console, the two buffers, every global
// of the system reset, the machine on the virtual clock, and a temporary directory, the
// current one, that fixture files are written into and loaded from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/player.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "support/interface_choice.h"
#include "support/reset.h"
#include "support/screen.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace console_test {

using testsupport::Bytes;
using testsupport::cat;
using testsupport::mthd;
using testsupport::mtrk;
using testsupport::row_text;

inline uint8_t colour_at(int x, int y) {
    return platform::screen_cell(x, y).attr & 0xE0;
}

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(true);
        testsupport::reset_system();
        platform::console_start_headless();
        smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
        Buffer = Buffer_top;
        F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
        ASSERT_NE(Buffer_top, nullptr);
        ASSERT_NE(F_buff, nullptr);
        ASSERT_TRUE(temp_.entered());

        ::setenv("SMF98_MIDI_OUT", "none", 1);
        std::string error;
        ASSERT_EQ(platform::machine_start(&error), 0) << error;
        platform::midi_sink_open_recorder(); // in place of nothing behind the board
    }

    void TearDown() override {
        end_play();
        notes_off(); // the key loop's record of a playback that sounds
        restore_timer();
        platform::machine_stop();
        if (Std_file != nullptr) platform::fclose(Std_file);
        Std_file = nullptr;
        platform::farfree(F_buff);
        smf_free_buffer();
        platform::console_stop();
        testsupport::reset_system();
        platform::clock_use_virtual(false);
        platform::machine_boot_vectors();
        platform::cpu_reset();
    }

    // Writes the bytes as a file in the test's directory and loads it as the programs do.
    void load(const Bytes& bytes, const char* name = "T.MID") {
        write_file(name, bytes);
        ASSERT_EQ(load_file(name), 0);
        platform::console_reset(); // the screen and cursor as a fresh start shows them
    }

    void write_file(const char* name, const Bytes& bytes) {
        testsupport::write_bytes((dir_ / name).string(), bytes);
    }

    Bytes read_file(const char* name) { return testsupport::read_bytes((dir_ / name).string()); }

    bool playing() const { return get_vector(8) == timer_int; }

    testsupport::EnteredTempDir temp_{"smf98-console"};
    const std::filesystem::path dir_{temp_.path()};
};

} // namespace console_test
