// The song map against the machine: on the virtual clock, the time at which the tick
// handler ends each tick is the map's time of that tick, and the song ends in the map's
// tick; the map's ticks and times convert back to each other exactly.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/song_map.h"
#include "player/transport.h"
#include "player_fixture.h"

namespace {

using testsupport::operator+;

// A note on at the first tick and off `ticks` later, with events before it.
Bytes note_for(const Bytes& before, uint8_t d1, uint8_t d2) {
    return before + Bytes{0x00, 0x90, 0x3C, 0x40, d1, d2, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
}

Bytes tempo(uint32_t quarter_us) {
    return {
        0xFF, 0x51, 0x03, uint8_t(quarter_us >> 16), uint8_t(quarter_us >> 8), uint8_t(quarter_us)};
}

struct Case {
    const char* what;
    int16_t division;
    std::vector<Bytes> tracks;
};

std::vector<Case> cases() {
    return {
        {"the default tempo at division 96", 96, {note_for({}, 0x87, 0x40)}},
        // 500 ms a tick by the file: the 16-bit count wraps to 25,178 (80.6 ms a tick).
        {"the default tempo at division 1", 1, {note_for({}, 0x87, 0x40)}},
        // A tick length of 0: counter 0 loaded with 0 counts 65,536 (209.7 ms a tick).
        {"a tempo of 0 us a quarter", 96, {note_for(Bytes{0x00} + tempo(0), 0x87, 0x40)}},
        {"a tempo of 1 us a quarter", 96, {note_for(Bytes{0x00} + tempo(1), 0x87, 0x40)}},
        {"tempo changes, two in one tick",
         480,
         {
             Bytes{0x00} + tempo(400'000) + Bytes{0x83, 0x60} + tempo(900'000) +
                 Bytes{0x83, 0x60, 0x90, 0x40, 0x40, 0x83, 0x60, 0x80, 0x40, 0x00, 0x00, 0xFF, 0x2F,
                       0x00},
             // In tick 481 this track's tempo is met after the first track's, and holds.
             note_for(Bytes{0x83, 0x60} + tempo(250'000) + Bytes{0x82, 0x00} + tempo(2'000'000),
                      0x85, 0x00),
         }},
    };
}

class SongMapTest : public PlayerTest {
  protected:
    void use(const Case& c) {
        for (size_t i = 0; i < Ch_top.size(); ++i)
            Ch_top[i] = Ch_end[i] = nullptr;
        for (size_t i = 0; i < c.tracks.size(); ++i)
            set_track(static_cast<int>(i), c.tracks[i]);
        Division = c.division;
        tempo_after_load();
        song_map_forget();
    }

    static bool finished() {
        return std::all_of(Midi.begin(), Midi.end(),
                           [](const track_state& t) { return t.pointer == nullptr; });
    }
};

TEST_F(SongMapTest, EachTickEndsWhenTheMapSays) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        use(c);
        const Song_map map = song_map();
        ASSERT_GT(map.end_tick, 1u);
        // Given the timer stopped, as the player leaves it, and the song started
        park_timer();
        start_play();
        const int64_t start_ns = platform::dispatcher_clock_ns();
        uint64_t tick = 0;
        while (!finished() && tick < 100'000) {
            ticks(1);
            ++tick;
            ASSERT_EQ(Played_ticks, tick);
            const double clock_us = double(platform::dispatcher_clock_ns() - start_ns) / 1000;
            // To the microsecond the map rounds up to (the machine counts in 400 ns steps)
            ASSERT_NEAR(double(map.ticks_to_us(tick)), clock_us, 1.0) << "tick " << tick;
        }
        // Then the last track finished in the map's last tick
        EXPECT_TRUE(finished());
        EXPECT_EQ(tick, map.end_tick);
        end_play();
    }
}

TEST_F(SongMapTest, TicksAndTimesConvertBackExactly) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        use(c);
        const Song_map& map = song_map();
        uint64_t before = 0;
        for (uint64_t t = 1; t <= map.end_tick + 10; ++t) {
            const uint64_t us = map.ticks_to_us(t);
            ASSERT_GT(us, before) << "tick " << t;
            // The ticks played by a tick's time are that many; a microsecond before, one less
            ASSERT_EQ(map.us_to_ticks(us), t);
            ASSERT_EQ(map.us_to_ticks(us - 1), t - 1);
            before = us;
        }
        EXPECT_EQ(map.us_to_ticks(0), 0u);
    }
}

TEST_F(SongMapTest, TheLengthIsWhatTheTimerPlaysNotTheFilesNominalTime) {
    struct Length {
        const char* what;
        uint64_t us; // to the end of the last tick, as the timer times it
    };
    // Tick 1 at the default tempo, then 960 more: 961 ticks of 80,569.6 us at division 1
    // (480.5 s by the file); at division 96 the first of 5,206.4 us, the rest of 209,715.2.
    const Length lengths[] = {
        {"the default tempo at division 96", 5'003'351}, // 961 x 5,206.4 us (1,627 counts)
        {"the default tempo at division 1", 77'427'386},
        {"a tempo of 0 us a quarter", 201'331'799},
        {"a tempo of 1 us a quarter", 201'331'799},
    };
    for (const Length& l : lengths) {
        SCOPED_TRACE(l.what);
        const std::vector<Case> all = cases();
        const auto c = std::find_if(all.begin(), all.end(),
                                    [&](const Case& k) { return std::string(k.what) == l.what; });
        ASSERT_NE(c, all.end());
        use(*c);
        EXPECT_EQ(song_end_tick(), 961u);
        EXPECT_EQ(song_ticks_to_us(song_end_tick()), l.us);
    }
}

} // namespace
