// The tick handler's quiet interrupts moved over at once: idle_interrupts with
// skip_idle_interrupts and dispatcher_skip_periods leave the machine as the interrupts
// themselves would, and a piece played with the fast-forward sends the same bytes at the
// same microseconds as one played interrupt by interrupt.
#include "player_fixture.h"

namespace {

using testsupport::operator+;
using testsupport::vlq;

class IdleTest : public FreeClockPlayerTest {
  protected:
    // Moves over the quiet interrupts to come as a render does; how many.
    static uint64_t skip() {
        const uint64_t idle = idle_interrupts();
        const uint64_t skipped = skip_idle_interrupts(idle);
        EXPECT_EQ(skipped, idle);
        return skipped;
    }
    void restart_machine() {
        TearDown();
        SetUp();
    }

    struct Played {
        std::vector<std::pair<uint64_t, uint8_t>> bytes; // time from the start, byte
        uint32_t ticks = 0;
        uint64_t end_us = 0;
        uint64_t skipped = 0;
    };
    Played play_song(const std::vector<Bytes>& tracks, bool fast_forward, bool exact) {
        Exact_timer = exact;
        for (size_t i = 0; i < tracks.size(); ++i)
            set_track(static_cast<int>(i), tracks[i]);
        tempo_after_load();
        const uint64_t start_us = platform::clock_now_us();
        start_play();
        Played p;
        while (!finished()) {
            if (fast_forward) p.skipped += skip();
            if (platform::dispatcher_run_free(finished, nullptr, fast_forward ? 1 : 1 << 20) == 0)
                break;
        }
        p.ticks = Played_ticks;
        p.end_us = platform::clock_now_us() - start_us;
        end_play();
        for (const auto& r : platform::midi_sink_recorded())
            p.bytes.emplace_back(r.time_us - start_us, r.byte);
        return p;
    }
};

Bytes note(uint32_t delta, uint8_t status, uint8_t key) {
    return vlq(delta) + Bytes{status, key, 0x40};
}
Bytes tempo(uint32_t delta, uint32_t us) {
    return vlq(delta) + Bytes{0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)};
}
const Bytes eot{0x00, 0xFF, 0x2F, 0x00};

TEST_F(IdleTest, AFastForwardedPieceSendsTheSameBytesAtTheSameTimes) {
    struct Case {
        const char* name;
        std::vector<Bytes> tracks;
    };
    const Case cases[] = {
        {"one long rest", {note(0, 0x90, 60) + note(100'000, 0x80, 60) + eot}},
        {"rests of two tracks crossing",
         {note(3, 0x90, 60) + note(5'000, 0x80, 60) + note(1, 0x90, 62) + note(70'000, 0x80, 62) +
              eot,
          // a first delta time of three bytes, then events a tick apart, then a long rest
          note(40'000, 0x91, 40) + note(1, 0x81, 40) + note(0, 0x91, 41) + note(30'001, 0x81, 41) +
              eot}},
        {"tempo changes before the rests",
         {tempo(0, 250'000) + note(0, 0x90, 60) + note(9'999, 0x80, 60) + tempo(0, 1'500'000) +
          note(12'345, 0x90, 61) + tempo(2, 0x100000) + note(3'000, 0x80, 61) + eot}},
        {"a rest to the end of the track",
         {note(1, 0x90, 60) + vlq(50'000) + Bytes{0xFF, 0x2F, 0x00}}},
    };
    for (const Case& c : cases) {
        for (const bool exact : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (exact ? ", exact timer" : ", old timer"));
            // Given the piece played interrupt by interrupt
            const Played plain = play_song(c.tracks, false, exact);
            restart_machine();

            // When it is played again moving over its quiet interrupts at once
            const Played fast = play_song(c.tracks, true, exact);
            restart_machine();

            // Then the rests were moved over, and nothing differs: bytes, their microseconds,
            // the ticks counted and the time the piece ended
            EXPECT_GT(fast.skipped, 100'000u);
            ASSERT_FALSE(plain.bytes.empty());
            EXPECT_EQ(fast.bytes, plain.bytes);
            EXPECT_EQ(fast.ticks, plain.ticks);
            EXPECT_EQ(fast.end_us, plain.end_us);
        }
    }
}

TEST_F(IdleTest, AfterASkipTheMachineStandsAsAfterTheInterrupts) {
    // Given two tracks due in 3,000 and 2,000 ticks, stopped part way through a tick
    const std::vector<Bytes> tracks = {note(3'000, 0x90, 60) + eot, note(2'000, 0x91, 61) + eot};
    struct Case {
        int before;    // interrupts run before the skip
        uint64_t idle; // then quiet before the second track plays, under the old timer
    };
    // Tick n falls in interrupt 8n of the player, the first being the request the board's
    // reset left, taken as play starts: the track due at tick 2,000 plays in interrupt
    // 16,000, so 16,000 - 1 - 1 - before are quiet. (The exact timer has a tick 0 and a
    // lead-in: its counts are taken as it gives them.)
    const Case cases[] = {{0, 15'998}, {3, 15'995}, {7, 15'991}, {12'345, 3'653}, {15'998, 0}};
    for (const bool exact : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "after " << c.before << " interrupts"
                                              << (exact ? ", exact timer" : ", old timer"));
            auto start = [&] {
                Exact_timer = exact;
                for (size_t i = 0; i < tracks.size(); ++i)
                    set_track(static_cast<int>(i), tracks[i]);
                tempo_after_load();
                start_play();
                platform::dispatcher_run_interrupts(c.before);
            };
            struct State {
                int cnt;
                uint32_t ticks;
                uint32_t time0, time1;
                uint64_t clock_us;
                int64_t next_end;
                uint32_t period, reload;
                uint64_t ideal, ideal_rem, actual;
                uint32_t written;
                bool operator==(const State&) const = default;
            };
            auto state = [] {
                int64_t end = 0;
                platform::pit_counter0_next_end(&end);
                return State{Cnt,
                             Played_ticks,
                             Midi[0].time,
                             Midi[1].time,
                             platform::clock_now_us(),
                             end,
                             platform::pit_counter0_period(),
                             platform::pit_counter0_reload(),
                             Schedule.ideal,
                             Schedule.ideal_rem,
                             Schedule.actual,
                             Written_count};
            };
            // When the quiet interrupts are moved over at once
            start();
            const uint64_t idle = idle_interrupts();
            if (!exact) {
                ASSERT_EQ(idle, c.idle);
            }
            if (exact && c.before >= 3 && c.before < 15'000) {
                ASSERT_GT(idle, 3'000u);
            }
            EXPECT_EQ(skip(), idle);
            const State skipped = state();
            EXPECT_EQ(idle_interrupts(), 0u);
            EXPECT_TRUE(sent().empty());
            restart_machine();

            // Then the counts, the tracks' delays, the clock, counter 0 and the counts
            // written to it are those of the interrupts run one by one
            start();
            platform::dispatcher_run_interrupts(static_cast<int>(idle));
            EXPECT_EQ(skipped, state());
            EXPECT_TRUE(sent().empty());
            // And the next interrupt plays the second track (not where the exact timer's
            // start holds the fast-forward back)
            if (idle > 0 || !exact) {
                platform::dispatcher_run_interrupts(1);
                EXPECT_EQ(sent(), (Bytes{0x91, 61, 0x40}));
            }
            end_play();
            restart_machine();
        }
    }
}

TEST_F(IdleTest, NothingIsIdleWhereTheHandlerDoesNotCount) {
    struct Case {
        const char* name;
        void (*setup)();
    };
    const Case cases[] = {
        {"paused", [] { Paused = true; }},
        {"stopped", [] { end_play(); }},
        {"IRQ0 masked",
         [] {
             platform::outp(platform::pic_mask_port, platform::inp(platform::pic_mask_port) | 1);
         }},
        {"every track finished",
         [] {
             for (track_state& t : Midi)
                 t.pointer = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given a track due in 1,000 ticks, playing
        set_track(0, note(1'000, 0x90, 60) + eot);
        start_play();
        ASSERT_GT(idle_interrupts(), 7'000u);
        // When the handler does not count, Then no interrupt is idle
        c.setup();
        EXPECT_EQ(idle_interrupts(), 0u);
        Paused = false;
        end_play();
        restart_machine();
    }
}

} // namespace
