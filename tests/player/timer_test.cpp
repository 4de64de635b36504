// Playback control and the tick timer under the test clock: priming, the interrupt hook,
// the timer arithmetic, the tempo keys and their report, the tempo after a load, and the
// timer given back to the system.
#include <string>

#include "platform/sinks/midi_sink_test_hooks.h"
#include "player_fixture.h"
#include "smf98/startup.h"
#include "support/screen.h"
#include "support/temp_dir.h"

namespace platform {
static bool operator==(const IoAccess& a, const IoAccess& b) {
    return a.is_write == b.is_write && a.port == b.port && a.value == b.value;
}
} // namespace platform

namespace {

using platform::IoAccess;
using testsupport::row_text;

class TimerTest : public PlayerTest {
  protected:
    // The writes to the timer's ports in the trace.
    static std::vector<IoAccess> timer_writes() {
        std::vector<IoAccess> out;
        for (const IoAccess& a : platform::io_trace())
            if (a.is_write && (a.port == 0x77 || a.port == 0x71)) out.push_back(a);
        return out;
    }

    static int writes_to(uint16_t port) {
        int n = 0;
        for (const IoAccess& a : platform::io_trace())
            n += a.is_write && a.port == port;
        return n;
    }

    static std::vector<IoAccess> count_written(uint16_t count) {
        return {{true, 0x77, 0x34},
                {true, 0x71, static_cast<uint8_t>(count & 0xFF)},
                {true, 0x71, static_cast<uint8_t>(count >> 8)}};
    }
};

TEST_F(TimerTest, PlayPrimesEveryTrackFromItsFirstDeltaTime) {
    struct Case {
        const char* name;
        Bytes track;
        uint32_t time;
        size_t event_offset;
    };
    const Case cases[] = {
        {"delta 0 is due on the first tick", {0x00, 0xC0, 0x01}, 1, 1},
        {"delta 1", {0x01, 0xC0, 0x01}, 1, 1},
        {"0x81 0x80 0x00 is 16,384 ticks", {0x81, 0x80, 0x00, 0xC0, 0x01}, 16'384, 3},
        {"0x80 0x00 is a zero written in two bytes", {0x80, 0x00, 0xC0, 0x01}, 1, 2},
        {"five bytes: no limit here", {0x80, 0x80, 0x80, 0x80, 0x05, 0xC0, 0x01}, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the track on entry 3 and nothing else
        set_track(3, c.track);

        // When playback starts
        start_play();

        // Then entry 3 waits time ticks at its first event with status 0x90
        EXPECT_EQ(Midi[3].pointer, Ch_top[3] + c.event_offset);
        EXPECT_EQ(Midi[3].time, c.time);
        EXPECT_EQ(Midi[3].status, 0x90);
        EXPECT_EQ(Midi_end[3], Ch_end[3]);
        for (int i = 0; i < 16; ++i) {
            if (i != 3) {
                EXPECT_EQ(Midi[i].pointer, nullptr) << "track " << i;
            }
        }
        EXPECT_EQ(Cnt, 8);
    }
}

TEST_F(TimerTest, PlayInstallsTheHandlerWithTheTimerMaskedMeanwhile) {
    // Given the system's routine on vector 8 and a tick of 1041 us
    const platform::InterruptRoutine system_routine = get_vector(8);
    TEMPO = 1041;

    // When play runs
    platform::io_trace_start();
    play();
    platform::io_trace_stop();

    // Then IRQ0 was masked around the change of vector, and the timer programmed last
    const std::vector<IoAccess> expected{
        {false, 0x02, 0x00}, {true, 0x02, 0x01}, {false, 0x02, 0x01}, {true, 0x02, 0x00},
        {true, 0x77, 0x34},  {true, 0x71, 0x45}, {true, 0x71, 0x01}};
    EXPECT_EQ(platform::io_trace(), expected);
    EXPECT_TRUE(playing());
    EXPECT_EQ(Int_vect, system_routine);
    EXPECT_TRUE(platform::interrupts_enabled());
    EXPECT_EQ(platform::pic_mask() & 0x01, 0);
}

TEST_F(TimerTest, PlayWithEveryTrackAbsentInstallsTheHandlerAndPlaysNothing) {
    // Given no file loaded: all sixteen Ch_top entries null
    // When playback starts and a hundred ticks pass
    start_play();
    const int taken = platform::dispatcher_run_interrupts(800);

    // Then the handler took every interrupt and sent nothing
    EXPECT_TRUE(playing());
    EXPECT_EQ(taken, 800);
    for (const track_state& t : Midi)
        EXPECT_EQ(t.pointer, nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TimerTest, EndPlayBeforeAnyPlayMasksAndResetsTheBoardOnly) {
    // Given the system's routine on vector 8, IRQ0 unmasked, other mask bits set
    const platform::InterruptRoutine system_routine = get_vector(8);
    platform::outp(0x02, 0xA4);

    // When end_play runs before any play
    platform::io_trace_start();
    end_play();
    platform::io_trace_stop();

    // Then IRQ0 is masked with the other bits kept, the vector stays, the board was reset
    EXPECT_EQ(platform::pic_mask(), 0xA5);
    EXPECT_EQ(get_vector(8), system_routine);
    EXPECT_EQ(writes_to(0xE0D2), 2); // reset, UART
    EXPECT_TRUE(platform::mpu_in_uart_mode());
    EXPECT_TRUE(timer_writes().empty());
    EXPECT_TRUE(platform::interrupts_enabled());
}

TEST_F(TimerTest, EndPlayPutsTheSavedRoutineBackAndLeavesTheRestAsItWas) {
    // Given a piece playing, two ticks in
    const platform::InterruptRoutine system_routine = get_vector(8);
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ticks(2);
    const track_state before = Midi[0];
    platform::midi_sink_clear_recorded();

    // When playback stops
    platform::io_trace_start();
    end_play();
    platform::io_trace_stop();

    // Then the system's routine is back, IRQ0 masked, counter 0 untouched, Midi kept,
    // and no MIDI byte of its own sent
    EXPECT_EQ(get_vector(8), system_routine);
    EXPECT_EQ(platform::pic_mask() & 0x01, 0x01);
    EXPECT_TRUE(timer_writes().empty());
    EXPECT_EQ(Midi[0].pointer, before.pointer);
    EXPECT_EQ(Midi[0].time, before.time);
    EXPECT_TRUE(sent().empty());

    // And no interrupt reaches any routine while masked
    EXPECT_EQ(platform::dispatcher_run_interrupts(16), 0);
    EXPECT_EQ(Midi[0].time, before.time);
}

TEST_F(TimerTest, StartPlayTwicePlaysFromTheBeginningWithTheSystemRoutineSaved) {
    // Given a piece started and played past its first note
    const platform::InterruptRoutine system_routine = get_vector(8);
    set_track(0, {0x00, 0xC0, 0x01, 0x02, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ticks(3);
    ASSERT_EQ(sent(), (Bytes{0xC0, 0x01, 0xC0, 0x02}));
    platform::midi_sink_clear_recorded();

    // When it is started again
    platform::io_trace_start();
    start_play();
    platform::io_trace_stop();
    ticks(1);

    // Then it plays from the start, the board was reset again, and the routine saved is
    // still the system's, which a stop puts back
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x01}));
    EXPECT_EQ(writes_to(0xE0D2), 2);
    EXPECT_EQ(Int_vect, system_routine);
    end_play();
    EXPECT_EQ(get_vector(8), system_routine);
}

TEST_F(TimerTest, ASecondPlayWithoutAStopKeepsTheSystemRoutineSaved) {
    // Given playback started
    const platform::InterruptRoutine system_routine = get_vector(8);
    start_play();

    // When play runs again without end_play
    play();

    // Then a stop still gives the system's routine back, not the handler
    EXPECT_EQ(Int_vect, system_routine);
    end_play();
    EXPECT_EQ(get_vector(8), system_routine);
}

TEST_F(TimerTest, SetInterbulLoadsEightInterruptsPerTick) {
    struct Case {
        uint32_t tempo;
        uint16_t count;
        uint32_t period;
    };
    const Case cases[] = {
        {1041, 325, 325},       {5208, 1627, 1627}, {209'715, 65'535, 65'535},
        {209'716, 0, 65'536},   // the count modulo 65,536; 0 is the longest period
        {1'048'576, 0, 65'536}, // the start value: 327,680, whose low 16 bits are 0
        {0, 0, 65'536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tempo " << c.tempo);
        // When counter 0 is programmed for the tick
        platform::io_trace_start();
        set_interbul(c.tempo);
        platform::io_trace_stop();

        // Then control word 0x34 and the count, low byte first; counter 0 takes it at its
        // next reload
        EXPECT_EQ(timer_writes(), count_written(c.count));
        platform::dispatcher_run_interrupts(1);
        EXPECT_EQ(platform::pit_counter0_period(), c.period);
    }
}

TEST_F(TimerTest, TempoKeysChangeTheTickByOnePercentAndShowIt) {
    struct Case {
        const char* name;
        uint32_t start;
        void (*key)();
        uint32_t tempo;
        const char* row;
    };
    const Case cases[] = {
        {"up from the start value", 1'048'576, tempo_up, 1'038'091, "tempo=1038091d"},
        {"down from the start value", 1'048'576, tempo_down, 1'059'061, "tempo=1059061d"},
        {"up from 1041", 1041, tempo_up, 1031, "tempo=1031d"},
        {"down from 1041", 1041, tempo_down, 1051, "tempo=1051d"},
        {"up below 100", 99, tempo_up, 99, "tempo= 99d"},
        {"down below 100", 99, tempo_down, 99, "tempo= 99d"},
        {"up from 0", 0, tempo_up, 0, "tempo=  0d"},
        {"down from 0", 0, tempo_down, 0, "tempo=  0d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given TEMPO and a blank screen
        platform::console_reset();
        TEMPO = c.start;

        // When the key's operation runs
        platform::io_trace_start();
        c.key();
        platform::io_trace_stop();

        // Then TEMPO changed, counter 0 was programmed from it and row 24 shows it
        EXPECT_EQ(TEMPO, c.tempo);
        EXPECT_EQ(timer_writes(), count_written(((c.tempo * 5) >> 4) & 0xFFFF));
        EXPECT_EQ(row_text(24), c.row);
        EXPECT_TRUE(platform::interrupts_enabled());
    }
}

// Whether interrupts were held off at each write to counter 0.
std::vector<bool> held_at_count_write;

TEST_F(TimerTest, TempoKeysHoldTheTimerInterruptOffWhileTheyProgramIt) {
    // Given a recorder in place of counter 0's port (the timer leaves the bus for it)
    held_at_count_write.clear();
    platform::pit_shutdown();
    platform::IoHandle probe = platform::io_register_write(0x71, [](uint16_t, uint8_t) {
        held_at_count_write.push_back(!platform::interrupts_enabled());
    });

    // When both keys run, with interrupts on and then with the caller holding them off
    tempo_up();
    tempo_down();
    platform::disable();
    tempo_up();
    const bool still_held = !platform::interrupts_enabled();
    platform::enable();
    probe.release();
    platform::pit_init();

    // Then every count byte was written with interrupts held off, and the caller's state
    // came back each time
    EXPECT_EQ(held_at_count_write, std::vector<bool>(6, true));
    EXPECT_TRUE(still_held);
}

TEST_F(TimerTest, AShorterTempoTextLeavesTheEndOfTheLongerOne) {
    // Given row 24 showing a seven-digit tempo
    TEMPO = 1'038'091;
    tempo_report();

    // When a three-digit tempo is shown
    TEMPO = 5;
    tempo_report();

    // Then the end of the longer text is still there
    EXPECT_EQ(row_text(24), "tempo=  5d091d");
}

TEST_F(TimerTest, ALoadSetsTheDefaultTempoOfItsDivision) {
    struct Case {
        int16_t division;
        uint32_t tempo;
    };
    const Case cases[] = {
        {480, 1041},
        {96, 5208},
        {1, 500'000},
        {0, 777},                            // no ticks per quarter note: unchanged
        {static_cast<int16_t>(0xE728), 777}, // SMPTE: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "division " << c.division);
        // Given a tempo left from before
        TEMPO = 777;
        Division = c.division;

        // When a load has succeeded
        tempo_after_load();

        // Then TEMPO is 500,000 us per quarter note over the division
        EXPECT_EQ(TEMPO, c.tempo);
    }
}

TEST_F(TimerTest, LoadingADivision480FileGivesTempo1041) {
    // Given a format 0 file of division 480 without a tempo event
    const testsupport::TempDir dir("smf98-timer");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("D480.MID");
    testsupport::write_bytes(path, {'M', 'T', 'h',  'd',  0,    0,    0,    6,    0,    0,
                                    0,   1,   0x01, 0xE0, 'M',  'T',  'r',  'k',  0,    0,
                                    0,   8,   0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
    Buffer = Buffer_top;
    ASSERT_NE(Buffer_top, nullptr);

    // When it is loaded as the programs load it, and started
    const int result = load_file(path.c_str());
    platform::io_trace_start();
    start_play();
    platform::io_trace_stop();

    // Then the tick is 1041 us and counter 0 is loaded with 325
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Division, 480);
    EXPECT_EQ(TEMPO, 1041u);
    EXPECT_EQ(timer_writes(), count_written(325));
    ticks(1);
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));

    end_play();
    if (Std_file != nullptr) platform::fclose(Std_file);
    Std_file = nullptr;
    smf_free_buffer();
    Buffer = nullptr;
}

TEST_F(TimerTest, ARestartPlaysAtTheTempoThePieceLastSet) {
    // Given a piece that sets 500,000 us per quarter note at division 96 on its first tick
    Division = 96;
    TEMPO = 1041;
    set_track(0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ticks(1);
    ASSERT_EQ(TEMPO, 5208u);

    // When it is stopped and started again
    end_play();
    platform::io_trace_start();
    start_play();
    platform::io_trace_stop();

    // Then the new start programs the piece's tempo, not the one before it
    EXPECT_EQ(TEMPO, 5208u);
    EXPECT_EQ(timer_writes(), count_written(1627));
}

TEST_F(TimerTest, RestoreTimerGivesTheSystemItsRateAndUnmaskedTimerBack) {
    // Given a piece played and stopped: IRQ0 masked, counter 0 at the tick rate
    const platform::InterruptRoutine system_routine = get_vector(8);
    TEMPO = 1041;
    start_play();
    ticks(2);
    end_play();
    ASSERT_EQ(platform::pic_mask() & 0x01, 0x01);

    // When the timer is given back
    platform::io_trace_start();
    restore_timer();
    platform::io_trace_stop();

    // Then counter 0 runs at the system's rate again, IRQ0 is unmasked and the system's
    // routine takes the interrupts
    EXPECT_EQ(timer_writes(), count_written(platform::pit_system_count0));
    EXPECT_EQ(platform::pic_mask() & 0x01, 0);
    EXPECT_EQ(get_vector(8), system_routine);
    platform::dispatcher_run_interrupts(1); // the tick-rate period in progress ends
    EXPECT_EQ(platform::pit_counter0_period(), platform::pit_system_count0);
    const uint64_t eois = platform::pic_eoi_count();
    EXPECT_EQ(platform::dispatcher_run_interrupts(3), 3);
    EXPECT_EQ(platform::pic_eoi_count() - eois, 3u);
    EXPECT_FALSE(Sys_timer_saved);
}

TEST_F(TimerTest, RestoreTimerWhilePlayingStopsFirst) {
    // Given a piece playing
    const platform::InterruptRoutine system_routine = get_vector(8);
    set_track(0, {0x00, 0xC0, 0x01, 0x10, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When the timer is given back
    restore_timer();

    // Then the handler is gone and the system's routine has the unmasked timer
    EXPECT_EQ(get_vector(8), system_routine);
    EXPECT_EQ(platform::pic_mask() & 0x01, 0);
    ticks(20);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TimerTest, RestoreTimerKeepsATimerTheSystemHadMasked) {
    // Given a system that ran with IRQ0 masked before the player took the timer
    platform::outp(0x02, 0x01);
    start_play();
    end_play();

    // When the timer is given back
    restore_timer();

    // Then IRQ0 stays masked, as the system had it
    EXPECT_EQ(platform::pic_mask() & 0x01, 0x01);
}

TEST_F(TimerTest, RestoreTimerWithoutAnyPlayChangesNothing) {
    // Given a player that never touched the timer
    // When the timer is given back
    platform::io_trace_start();
    restore_timer();
    platform::io_trace_stop();

    // Then no port was written
    for (const IoAccess& a : platform::io_trace())
        EXPECT_FALSE(a.is_write) << a.port;
}

} // namespace
