// Fixture of the player console tests: a headless console, the two buffers, every global
// of the loader, converter and player reset, the machine on the virtual clock, and a
// temporary directory that fixture files are written into and loaded from.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "midiout/midiout.h"
#include "platform/conio.h"
#include "platform/cpu.h"
#include "platform/dispatcher.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/midi_sink.h"
#include "player/player.h"
#include "smf/smf.h"
#include "support/midi_machine.h"

namespace console_test {

using Bytes = std::vector<unsigned char>;

// An MThd chunk of length 6 with the given format and division, one track of 1.
inline Bytes mthd(int format, int division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            0,
            static_cast<unsigned char>(format),
            0,
            1,
            static_cast<unsigned char>(division >> 8),
            static_cast<unsigned char>(division)};
}

// An MTrk chunk around the given track data.
inline Bytes mtrk(const Bytes& data) {
    const size_t n = data.size();
    Bytes chunk{'M',
                'T',
                'r',
                'k',
                static_cast<unsigned char>(n >> 24),
                static_cast<unsigned char>(n >> 16),
                static_cast<unsigned char>(n >> 8),
                static_cast<unsigned char>(n)};
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The row as shown, trailing blanks removed.
inline std::string row_text(int y) {
    std::string row = platform::screen_row(y);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

inline uint8_t colour_at(int x, int y) {
    return platform::screen_cell(x, y).attr & 0xE0;
}

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::cpu_reset();
        platform::clock_use_virtual(true);
        platform::console_reset();
        platform::console_start_headless();
        reset_globals();
        Buffer_top = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
        Buffer = Buffer_top;
        F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
        ASSERT_NE(Buffer_top, nullptr);
        ASSERT_NE(F_buff, nullptr);

        dir_ = std::filesystem::temp_directory_path() /
               ("smf98-console-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_dir_ = std::filesystem::current_path();
        ASSERT_EQ(platform::chdir(dir_.c_str()), 0);
        std::filesystem::current_path(dir_);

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
        platform::farfree(Buffer_top);
        reset_globals();
        platform::console_stop();
        platform::console_reset();
        platform::chdir(old_dir_.c_str());
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
        platform::clock_use_virtual(false);
        platform::cpu_reset();
    }

    static void reset_globals() {
        Buffer_top = Buffer = F_buff = nullptr;
        Header = nullptr;
        Format = Division = 0;
        Loaded_size = 0;
        for (int i = 0; i < 16; ++i)
            Ch_top[i] = Ch_end[i] = Src_top[i] = Src_end[i] = nullptr;
        Status = 0;
        for (track_state& t : Midi)
            t = track_state{};
        Cnt = 0;
        TEMPO = 1048576;
        Int_vect = nullptr;
        for (auto& e : Midi_end)
            e = nullptr;
        Sys_timer_saved = false;
        Sys_irq0_masked = false;
        testsupport::reset_midi_globals();
    }

    // Writes the bytes as a file in the test's directory and loads it with the loader.
    void load(const Bytes& bytes, const char* name = "T.MID") {
        write_file(name, bytes);
        ASSERT_EQ(get_file(name), 0);
        platform::console_reset(); // the screen and cursor as a fresh start shows them
    }

    void write_file(const char* name, const Bytes& bytes) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    Bytes read_file(const char* name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    bool playing() const { return get_vector(8) == timer_int; }

    std::filesystem::path dir_;
    std::filesystem::path old_dir_;
};

} // namespace console_test
