// smf98play's songs past smf98's limits: larger files and more than sixteen tracks, loaded
// as smf98play loads them and played on the virtual clock into the log sink. What comes
// out is checked against a reading of the file made apart from the player's own walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/devices/mpu401.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/io.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "player/player.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "support/midi_log.h"
#include "support/reset.h"
#include "support/smf_reference.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;
using testsupport::Song_shape;

struct Logged {
    uint64_t time_us;
    uint8_t byte;
};

class EveryTrackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.entered());
        platform::io_trace_stop();
        platform::cpu_reset();
        platform::clock_use_virtual(true);
        testsupport::reset_system();
        platform::machine_boot_vectors();
        platform::machine_connect_sinks();
        platform::console_start_headless();
        platform::pic_init();
        platform::pit_init();
        platform::mpu_init();
        ASSERT_EQ(set_midi_boad(), 0);
        Midi_IF = 1;
        smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
        Buffer = Buffer_top;
        F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    }

    void TearDown() override {
        restore_timer();
        platform::midi_sink_close();
        platform::mpu_shutdown();
        platform::pit_shutdown();
        platform::pic_shutdown();
        platform::console_stop();
        platform::farfree(F_buff);
        smf_free_buffer();
        platform::cpu_reset();
        platform::clock_use_virtual(false);
        testsupport::reset_system();
    }

    static bool finished() {
        for (const track_state& t : Midi)
            if (t.pointer != nullptr) return false;
        return true;
    }

    // Plays the loaded song from the start to its end into a log of its own; the log.
    std::vector<Logged> play_into_log() {
        const std::string log = temp_.file("midi.log");
        std::string error;
        EXPECT_EQ(platform::midi_sink_open("log:" + log, &error), 0) << error;
        start_play();
        for (int tick = 0; tick < 100'000 && !finished(); ++tick)
            platform::dispatcher_run_interrupts(interrupts_per_tick);
        EXPECT_TRUE(finished());
        restore_timer();
        EXPECT_EQ(platform::midi_sink_close(&error), 0) << error;
        std::vector<Logged> out;
        for (const testsupport::LogByte& b : testsupport::read_midi_log(log))
            out.push_back({b.time_us, static_cast<uint8_t>(b.byte)});
        return out;
    }

    testsupport::EnteredTempDir temp_{"smf98-every-track"};
};

TEST_F(EveryTrackTest, SongsPastSmf98sLimitsPlayEveryTrackWhole) {
    struct Case {
        const char* what;
        Song_shape shape;
    };
    const Case cases[] = {
        {"format 0 of 300 KB", {0, 1, 96, 40, 300'000, 1}},
        {"format 1 of 17 tracks", {1, 17, 96, 6, 0, 2}},
        {"format 1 of 17 tracks, 1 MiB", {1, 17, 120, 8, 62'000, 3}},
        {"format 1 of 300 tracks", {1, 300, 96, 3, 0, 4}},
        {"format 2 of 17 tracks", {2, 17, 48, 5, 0, 5}},
        {"format 2 of 300 tracks, past 122,880 bytes", {2, 300, 96, 2, 500, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the song in a file, past smf98's 122,880 bytes or sixteen tracks
        const Bytes file = testsupport::make_song(c.shape);
        ASSERT_TRUE(file.size() > static_cast<size_t>(Read_limit) || c.shape.tracks > 16);
        testsupport::write_bytes(temp_.file("SONG.MID"), file);

        // When smf98play loads it and plays it to its end into the log sink
        platform::console_reset();
        platform::console_start_headless();
        ASSERT_EQ(load_play_file("SONG.MID"), 0) << platform::screen_row(1);
        EXPECT_EQ(Loaded_size, static_cast<long>(file.size()));
        EXPECT_EQ(Track_count, c.shape.tracks);
        EXPECT_GE(Buffer_bytes, Loaded_size);
        const uint32_t tempo = TEMPO;
        const std::vector<Logged> logged = play_into_log();

        // Then every channel message of every track came out, each with its status byte,
        // in the order of its tick, then of its track, then of the file
        const auto expected = testsupport::reference_play(file);
        const Bytes want = testsupport::reference_bytes(expected);
        Bytes got;
        for (const Logged& l : logged)
            got.push_back(l.byte);
        ASSERT_EQ(got, want);

        // and each at the time of its tick: eight counter-0 periods of 0.4 us a count
        const double tick_us = interrupts_per_tick * double(((tempo * 5) >> 4) & 0xFFFF) / 2.5;
        size_t k = 0;
        for (const auto& m : expected) {
            const double due = double(m.tick - expected.front().tick) * tick_us;
            for (size_t b = 0; b < m.bytes.size(); ++b, ++k) {
                const double at = double(logged[k].time_us - logged.front().time_us);
                ASSERT_NEAR(at, due, 1.0) << "byte " << k << " of tick " << m.tick;
            }
        }
    }
}

} // namespace
