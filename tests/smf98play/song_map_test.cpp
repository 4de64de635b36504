// The status line's song map against the tick handler itself: on every file, the
// position it gives is the number of ticks the handler has played, and its length the
// tick in which the handler finished the last track.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "player/transport.h"
#include "smf98play/status.h"
#include "support/console_fixture.h"

namespace {

using namespace console_test;
using testsupport::Bytes;
using testsupport::operator+;
using testsupport::smf0;

// The crafted files: events whose lengths the tick handler reads in more than one byte,
// and tracks that end in every way.
std::vector<std::pair<std::string, Bytes>> crafted_files() {
    const Bytes text200 = Bytes{0xFF, 0x01, 0x81, 0x48} + Bytes(200, 'a'); // 200-byte text
    const Bytes escape256 = Bytes{0xF7, 0x82, 0x00} + Bytes(256, 0x11);
    const Bytes sysex128 = Bytes{0xF0, 0x81, 0x00} + Bytes(127, 0x22) + Bytes{0xF7};
    const Bytes tempo = {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    return {
        {"LONGMETA.MID", cat({mthd(0, 1, 96), mtrk(Bytes{0x00, 0x90, 0x3C, 0x40, 0x10} + text200 +
                                                   Bytes{0x20, 0x80, 0x3C, 0x00, 0x05} + text200 +
                                                   Bytes{0x30, 0x90, 0x40, 0x40, 0x30, 0x40, 0x00} +
                                                   testsupport::end_of_track())})},
        {"ESCAPES.MID",
         cat({mthd(1, 2, 120),
              mtrk(Bytes{0x00} + tempo + Bytes{0x40} + escape256 + Bytes{0x40} + sysex128 +
                   Bytes{0x83, 0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40} +
                   testsupport::end_of_track()),
              mtrk(Bytes{0x05, 0xC1, 0x10, 0x80, 0x00, 0x91, 0x30, 0x60} + Bytes{0x50} + sysex128 +
                   Bytes{0x50, 0x30, 0x00, 0x7F} + escape256 + Bytes{0x01, 0xE1, 0x00, 0x40} +
                   testsupport::end_of_track())})},
        {"ENDS.MID",
         cat({mthd(1, 4, 96),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C}),          // cut inside a message
              mtrk({0x10, 0x92, 0x3C, 0x40, 0x83}),                      // cut inside a delta time
              mtrk({0x00, 0xFF, 0x2F, 0x00}),                            // ends on tick 1
              mtrk({0x81, 0x00, 0x93, 0x3C, 0x40, 0x20, 0xFF, 0x06})})}, // cut inside a meta
    };
}

class SongMapTest : public ConsoleTest {
  protected:
    static bool finished() {
        platform::disable();
        bool all = true;
        for (const track_state& t : Midi)
            all = all && t.pointer == nullptr;
        platform::enable();
        return all;
    }

    // Plays the loaded file tick by tick to its end, checking the map against the
    // handler at the first ticks and then every few. The ticks played.
    static uint64_t check_while_playing(const std::string& what) {
        song_status_forget();
        const Song_status before = song_status();
        EXPECT_EQ(before.state, Play_state::stopped) << what;
        EXPECT_EQ(before.played_ticks, 0u) << what;
        restart_play();
        uint64_t tick = 0;
        int wrong = 0;
        while (!finished() && tick < 1'000'000 && wrong < 3) {
            platform::dispatcher_run_interrupts(interrupts_per_tick);
            ++tick;
            if (tick > 300 && tick % 37 != 0 && !finished()) continue;
            const Song_status s = song_status();
            const bool done = finished();
            if (s.state != (done ? Play_state::at_end : Play_state::playing) ||
                s.played_ticks != tick) {
                ADD_FAILURE() << what << " at tick " << tick << ": map says " << s.played_ticks
                              << (done ? ", handler finished" : "");
                ++wrong;
            }
        }
        EXPECT_TRUE(finished()) << what;
        const Song_status end = song_status();
        EXPECT_EQ(end.length_ticks, tick) << what;
        EXPECT_EQ(end.played_ticks, tick) << what;
        EXPECT_EQ(end.played_us, end.length_us) << what;
        EXPECT_EQ(before.length_ticks, tick) << what << ": the length known before playing";
        stop_and_forget();
        return tick;
    }

    // Loads a song at 500,000 us a quarter note, division 96 (5,208.3 us a tick at 100%),
    // whose one note lasts to tick 4,000, under the exact timer or the old one.
    void load_one_long_note(bool exact = true) {
        Exact_timer = exact;
        const Bytes song = smf0(Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C,
                                      0x40, 0x9F, 0x20, 0x80, 0x3C, 0x00} +
                                    testsupport::end_of_track(),
                                96);
        write_file("SONG.MID", song);
        ASSERT_EQ(load_play_file("SONG.MID"), 0);
        song_status_forget();
    }

    static void stop_and_forget() {
        end_play();
        notes_off();
    }
};

TEST_F(SongMapTest, LongMetasEscapesAndCutTracksAreWhereTheHandlerIs) {
    for (const auto& [name, bytes] : crafted_files()) {
        SCOPED_TRACE(name);
        write_file(name.c_str(), bytes);
        ASSERT_EQ(load_play_file(name.c_str()), 0);
        check_while_playing(name);
    }
}

TEST_F(SongMapTest, TheLineGivesTheTimeTheSongPlaysForWhereItsTempoIsFarFromTheTimers) {
    // A note 960 ticks long, from the first tick: the song ends in tick 961.
    const Bytes note = {0x00, 0x90, 0x3C, 0x40, 0x87, 0x40, 0x80, 0x3C, 0x00};
    const auto tempo = [](uint8_t a, uint8_t b, uint8_t c) {
        return Bytes{0x00, 0xFF, 0x51, 0x03, a, b, c};
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* times; // the line's position and length, stopped and at the end
        const char* at_end;
        int seconds; // the machine's time when the song has ended
    };
    const Case cases[] = {
        // 500 ms a tick by the file (8:00 in all); the timer's count wraps to 80.6 ms
        {"division 1", smf0(note + testsupport::end_of_track(), 1), "stopped 0:00/1:17",
         "at end 1:17/1:17", 77},
        // No tick length: counter 0 counts its longest period, 209.7 ms a tick
        {"tempo 0", smf0(tempo(0, 0, 0) + note + testsupport::end_of_track(), 96),
         "stopped 0:00/3:21", "at end 3:21/3:21", 201},
        {"tempo 1", smf0(tempo(0, 0, 1) + note + testsupport::end_of_track(), 96),
         "stopped 0:00/3:21", "at end 3:21/3:21", 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("SONG.MID", c.file);
        ASSERT_EQ(load_play_file("SONG.MID"), 0);
        song_status_forget();
        // Given the song loaded, the line gives its length as the timer will play it
        const std::string stopped = player_status_line("SONG.MID", song_status(), "none");
        EXPECT_NE(stopped.find(c.times), std::string::npos) << stopped;
        // When it plays to its end on the machine's clock
        park_timer();
        restart_play();
        const uint64_t start_us = platform::clock_now_us();
        while (!finished())
            platform::dispatcher_run_interrupts(interrupts_per_tick);
        const uint64_t played_s = (platform::clock_now_us() - start_us) / 1'000'000;
        // Then it took that long, and the line says so
        EXPECT_EQ(played_s, uint64_t(c.seconds));
        const std::string end = player_status_line("SONG.MID", song_status(), "none");
        EXPECT_NE(end.find(c.at_end), std::string::npos) << end;
        stop_and_forget();
    }
}

// After a change of the tempo percentage (the tempo keys, a seek after one), the line's
// time is the time the song has taken: each stretch at the percentage it played at,
// however the percentage stands now; its length is that time plus the rest at the
// percentage now.
TEST_F(SongMapTest, ThePlayedTimeIsEachStretchAtItsOwnTempo) {
    // Given a song at 500,000 us a quarter note, division 96 (5,208.3 us a tick at 100%),
    // whose one note lasts to tick 4,000, under the exact timer
    ASSERT_NO_FATAL_FAILURE(load_one_long_note());
    constexpr uint64_t end_tick = 4000;
    // The time of n ticks at percent p, in ps, by the file: 500,000 / 96 us x 100 / p
    const auto ticks_ps = [](uint64_t n, unsigned p) {
        return n * 500'000ull * 100 * 1'000'000 / (96 * p);
    };
    struct Step {
        enum { play, percent, seek } what;
        uint64_t n; // ticks to play, the percentage, the target
    };
    const Step steps[] = {
        {Step::play, 300}, {Step::percent, 150}, {Step::play, 600}, {Step::percent, 50},
        {Step::play, 200}, {Step::seek, 200},    {Step::play, 100}, {Step::percent, 100},
        {Step::play, 100}, {Step::percent, 173}, {Step::play, 37},
    };
    // The stretches as the test keeps them: from tick, percentage
    std::vector<std::pair<uint64_t, unsigned>> stretches{{0, 100}};
    const auto expected_ps = [&](uint64_t to) {
        uint64_t ps = 0;
        for (size_t i = 0; i < stretches.size() && stretches[i].first < to; ++i) {
            const uint64_t last = i + 1 < stretches.size() ? stretches[i + 1].first : to;
            ps += ticks_ps(std::min(last, to) - stretches[i].first, stretches[i].second);
        }
        return ps;
    };
    park_timer();
    restart_play();
    platform::dispatcher_run_interrupts(2); // the lead-in, then the song's tick 0
    uint64_t tick = 0;
    unsigned was = Tempo_percent; // the percentage the last stretch played ended at
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message()
                     << "at tick " << tick << ", step " << int(step.what) << " " << step.n);
        const Song_status before = song_status();
        const uint64_t clock_before = platform::clock_now_us();
        // When the song plays on, its percentage changes or it seeks
        if (step.what == Step::play) {
            platform::dispatcher_run_interrupts(static_cast<int>(step.n) * Tick_interrupts);
            tick += step.n;
        } else if (step.what == Step::percent) {
            set_tempo_percent(static_cast<unsigned>(step.n));
            while (stretches.back().first >= tick && stretches.size() > 1)
                stretches.pop_back();
            stretches.emplace_back(tick, static_cast<unsigned>(step.n));
        } else {
            seek_to_tick(static_cast<uint32_t>(step.n));
            tick = step.n;
            while (!stretches.empty() && stretches.back().first >= tick)
                stretches.pop_back();
            stretches.emplace_back(tick, Tempo_percent);
        }
        // Then the line's time is the stretches' at their own percentages, and its length
        // that and the rest at the percentage now
        const Song_status s = song_status();
        ASSERT_EQ(s.played_ticks, tick);
        const uint64_t want_us = (expected_ps(tick) + 999'999) / 1'000'000;
        EXPECT_NEAR(double(s.played_us), double(want_us), 1.0);
        const uint64_t rest_ps = ticks_ps(end_tick - tick, Tempo_percent);
        EXPECT_NEAR(double(s.length_us), double((expected_ps(tick) + rest_ps) / 1'000'000), 2.0);
        // and a stretch played took that long on the machine's clock, to within a count;
        // after a change of the percentage, which counter 0 takes from a period written
        // after it, to within two periods of the difference
        if (step.what == Step::play) {
            const uint64_t took = platform::clock_now_us() - clock_before;
            const double periods = 2.0 *
                                   double(ticks_ps(1, std::min(was, Tempo_percent)) -
                                          ticks_ps(1, std::max(was, Tempo_percent))) /
                                   8e6;
            EXPECT_NEAR(double(s.played_us - before.played_us), double(took), 2.0 + periods);
            was = Tempo_percent;
        }
    }
    end_play();
    notes_off();
}

// Left and Right step by the time the line shows: after tempo keys its time moves by the
// step, back over stretches played at other tempos too, under either timer.
TEST_F(SongMapTest, ASeekMovesTheLinesTimeByItsStepAtAnyTempo) {
    struct Step {
        enum { play, keys, seek } what;
        int64_t n; // ticks to play, tempo keys (up, or down when negative), the step in us
    };
    const Step steps[] = {
        {Step::play, 1500},    {Step::keys, 100},  {Step::play, 200},      {Step::seek, -5000000},
        {Step::seek, 5000000}, {Step::keys, -150}, {Step::seek, -5000000}, {Step::play, 100},
        {Step::seek, 5000000}, {Step::keys, 37},   {Step::seek, -2500000}, {Step::seek, -30000000},
    };
    // (the exact timer's keys go from 100% to 200%, 50% and 87%; the old timer's make the
    // tick 1% shorter or longer a key)
    constexpr double longest_tick_us = 500'000.0 / 96 * 100 / 50;
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact timer" : "old timer");
        // Given the song of 4,000 ticks of 5,208.3 us at 100%
        ASSERT_NO_FATAL_FAILURE(load_one_long_note(exact));
        park_timer();
        restart_play();
        platform::dispatcher_run_interrupts(2); // the lead-in, then the song's tick 0
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "step " << int(step.what) << " " << step.n);
            const Song_status before = song_status();
            if (step.what == Step::play) {
                platform::dispatcher_run_interrupts(static_cast<int>(step.n) * Tick_interrupts);
                continue;
            }
            if (step.what == Step::keys) {
                for (int64_t k = 0; k < std::abs(step.n); ++k)
                    step.n > 0 ? tempo_up() : tempo_down();
                continue;
            }
            // When Left or Right steps
            seek_by(step.n);
            // Then the line's time has moved by the step: to the last tick that ends by
            // then (the start, before it)
            const Song_status after = song_status();
            const double want = double(before.played_us) + double(step.n);
            if (want <= 0) {
                EXPECT_EQ(after.played_ticks, 0u);
                EXPECT_EQ(after.played_us, 0u);
            } else {
                EXPECT_LE(double(after.played_us), want);
                EXPECT_GT(double(after.played_us), want - longest_tick_us);
            }
            // and the song plays on from there
            EXPECT_EQ(after.state, Play_state::playing);
        }
        end_play();
        notes_off();
    }
}

// Under the old timer (--timer pc98, smf98's) a tempo key sets the tick length itself,
// until the file's next tempo event sets its own: the line's time is that of the ticks
// as they played, each stretch on the machine's clock to within a microsecond or two.
TEST_F(SongMapTest, UnderTheOldTimerATempoKeyHoldsUntilTheFilesNextTempoEvent) {
    // Given 500,000 us a quarter note, then 250,000 from tick 1,000 (the old timer plays a
    // first delta of 0 in tick 1: the tempo event's tick is 1,001), a note to tick 3,000
    const Bytes song =
        smf0(Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40, 0x87,
                   0x68, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, 0x8F, 0x50, 0x80, 0x3C, 0x00} +
                 testsupport::end_of_track(),
             96);
    write_file("SONG.MID", song);
    ASSERT_EQ(load_play_file("SONG.MID"), 0);
    song_status_forget();
    park_timer();
    restart_play();
    struct Step {
        int ups, downs; // tempo keys before the ticks
        int ticks;
    };
    // Faster, faster again, past the tempo event (which ends the keys' tempo), slower after
    // it, to the end (the tick of the last note-off, 3,001)
    const Step steps[] = {{0, 0, 300}, {5, 0, 200}, {3, 0, 600}, {0, 2, 1400}, {0, 0, 501}};
    uint64_t keyed = 0; // played time that the keys changed
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message()
                     << step.ups << " up, " << step.downs << " down, " << step.ticks << " ticks");
        for (int k = 0; k < step.ups; ++k)
            tempo_up();
        for (int k = 0; k < step.downs; ++k)
            tempo_down();
        const Song_status before = song_status();
        const uint64_t clock_before = platform::clock_now_us();
        // When the song plays on
        platform::dispatcher_run_interrupts(step.ticks * interrupts_per_tick);
        // Then the line's time went on by the time it took
        const Song_status s = song_status();
        const uint64_t took = platform::clock_now_us() - clock_before;
        EXPECT_NEAR(double(s.played_us - before.played_us), double(took), 2.0);
        if (step.ups + step.downs != 0) keyed += took;
    }
    // and at the end the line's length is the time played, not the file's alone
    const Song_status end = song_status();
    EXPECT_EQ(end.state, Play_state::at_end);
    EXPECT_EQ(end.played_us, end.length_us);
    EXPECT_GT(song_map().ticks_to_us(end.length_ticks), end.length_us + 1'000);
    EXPECT_GT(keyed, 0u);
    end_play();
    notes_off();
}

TEST_F(SongMapTest, EverySharedFileIsWhereTheHandlerIs) {
    const std::filesystem::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
        if (e.path().extension() == ".mid") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    int played = 0;
    for (const auto& path : files) {
        if (load_play_file(path.c_str()) != 0) continue; // files without a header
        check_while_playing(path.filename().string());
        ++played;
    }
    EXPECT_GT(played, static_cast<int>(files.size()) / 2);
}

} // namespace
