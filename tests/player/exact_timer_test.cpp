// The exact timer: counter 0's periods carry the fraction of the file's tick, so that every
// event falls at the file's tempo map to within one count (400 ns), however long the song,
// and the song map's length is where the music ends. Checked on the free-running virtual
// clock, each byte timed by the deadline of the interrupt that sent it, against times this
// test reckons from the events it writes, and against mido's reading of the corpus.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "player/song_map.h"
#include "player_fixture.h"
#include "support/screen.h"
#include "support/smf_bytes.h"

namespace {

using testsupport::operator+;
using Wide = __int128;

// ---- The count arithmetic alone ----

TEST(CountSchedule, PeriodsAlternateAndAddUpToTheIdealToWithinOneCount) {
    struct Case {
        uint32_t quarter_us;
        int division;
        unsigned percent;
    };
    // 520.83 us a tick at division 960; 5,208.3 us at 96; 3 tempos of awkward fractions;
    // a tick of 500 ms (more than eight periods); a tick of 15.26 us; a tempo of 137%.
    const Case cases[] = {{500'000, 960, 100},   {500'000, 96, 100}, {333'333, 7, 100},
                          {1'234'567, 999, 100}, {500'000, 1, 100},  {500'000, 32'767, 100},
                          {600'000, 480, 137}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.quarter_us) + " / " + std::to_string(c.division));
        int interrupts = 0;
        Count_schedule s =
            retimed(Count_schedule{}, c.quarter_us, c.division, c.percent, &interrupts);
        s.ideal = s.ideal_rem = s.actual = 0;
        // A tick is quarter_us x 2.5 x 100 / percent / division counts over `interrupts`.
        const Wide tick_num = Wide{c.quarter_us} * 250;
        const Wide tick_den = Wide{c.division} * c.percent;
        EXPECT_EQ(interrupts % interrupts_per_tick, 0);
        EXPECT_LE(tick_num / (tick_den * interrupts), 32'768)
            << "an ideal period of at most 32,768";
        const Wide low = tick_num / (tick_den * interrupts);
        Wide sum = 0;
        for (int n = 1; n <= 200'000; ++n) {
            const Count_period p = next_period(s);
            s = p.next;
            sum += p.count;
            // Each period is one of the two whole counts around the ideal one
            ASSERT_TRUE(p.count == low || p.count == low + 1) << "period " << n;
            // and the periods so far end at the ideal time, cut to a whole count
            ASSERT_EQ(sum, Wide{n} * tick_num / (tick_den * interrupts)) << "period " << n;
        }
    }
}

TEST(CountSchedule, ATempoChangeRestartsTheScheduleAtItsTick) {
    // Given a schedule of 1,627.6 counts a period (division 96, 500,000 us) run for 1,000
    // periods (the ticks' whole count), and the next one written and running
    int interrupts = 0;
    Count_schedule s = retimed(Count_schedule{}, 500'000, 96, 100, &interrupts);
    s.ideal = s.ideal_rem = s.actual = 0;
    uint32_t running = 0;
    for (int n = 0; n <= 1000; ++n) {
        const Count_period p = next_period(s);
        s = p.next;
        running = p.count;
    }
    // When the tempo becomes ten times slower, a hundred times faster, then the first
    // again, each in the tick where the running period began
    // (the ideal in 1/76,800 counts: 96 x 100 x 8 interrupts a tick)
    constexpr Wide den = 96 * 100 * 8;
    Wide ideal = Wide{1000} * 500'000 * 250;
    for (const uint32_t quarter_us : {5'000'000u, 50'000u, 500'000u}) {
        SCOPED_TRACE(quarter_us);
        const uint64_t tick_actual = s.actual - running;
        s = restarted(s, running, quarter_us, 96, 100, &interrupts);
        // Then the schedule stands at the tick: ideal and actual as at the running
        // period's start
        EXPECT_EQ(s.actual, tick_actual);
        EXPECT_EQ(Wide{s.ideal}, ideal / den);
        ASSERT_EQ(interrupts, 8);
        // and a tick of its periods ends at the tick's ideal end, cut to a whole count
        for (int n = 0; n < interrupts; ++n)
            s = next_period(s).next;
        ideal += Wide{8} * quarter_us * 250;
        EXPECT_EQ(Wide{s.actual}, ideal / den);
        // and one more period is written, running when the next tempo comes
        const Count_period p = next_period(s);
        s = p.next;
        running = p.count;
    }
}

// ---- A song played ----

// One event of a song as the test writes it: a channel message or a tempo, on a track
// at an absolute tick.
struct Ev {
    int track;
    uint32_t tick;
    Bytes message;      // status and data; empty for a tempo event
    uint32_t tempo = 0; // microseconds a quarter note
};

Ev note(int track, uint32_t tick, uint8_t key) {
    return Ev{track, tick, {uint8_t(0x90 | track), key, 0x40}};
}
Ev tempo(int track, uint32_t tick, uint32_t us) {
    return Ev{track, tick, {}, us};
}

// The track data of the events (in the order given within a track), each track ended at
// its last event.
std::vector<Bytes> tracks_of(const std::vector<Ev>& events, int tracks) {
    std::vector<Bytes> out(tracks);
    std::vector<uint32_t> at(tracks, 0);
    for (const Ev& e : events) {
        Bytes& t = out[e.track];
        t = t + testsupport::vlq(e.tick - at[e.track]);
        at[e.track] = e.tick;
        if (e.message.empty()) {
            t = t + Bytes{0xFF,
                          0x51,
                          0x03,
                          uint8_t(e.tempo >> 16),
                          uint8_t(e.tempo >> 8),
                          uint8_t(e.tempo)};
        } else {
            t = t + e.message;
        }
    }
    for (Bytes& t : out)
        t = t + testsupport::end_of_track();
    return out;
}

// The time of tick n by the events' tempo map, in ns x division (exact): each tick lasts
// as the tempo set at or before the tick it starts from says; of tempos in one tick, the
// later track's.
Wide tick_time(const std::vector<Ev>& events, uint32_t n, unsigned percent = 100) {
    std::vector<std::pair<uint32_t, uint32_t>> map{{0, 500'000}}; // from tick, us
    std::vector<Ev> tempos;
    for (const Ev& e : events)
        if (e.message.empty()) tempos.push_back(e);
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
    for (const Ev& e : tempos) {
        if (map.back().first == e.tick) map.pop_back();
        map.emplace_back(e.tick, e.tempo);
    }
    Wide t = 0;
    for (size_t i = 0; i < map.size() && map[i].first < n; ++i) {
        const uint32_t to = i + 1 < map.size() ? std::min(map[i + 1].first, n) : n;
        t += Wide{to - map[i].first} * map[i].second * 1000 * 100 / percent;
    }
    return t;
}

// Every interrupt's deadline and how many bytes had been recorded before its routine ran.
struct Taken {
    int64_t ns;
    size_t before;
};
std::vector<Taken> Interrupts;
void note_interrupt(int64_t) {
    const size_t before = platform::midi_sink_recorded_count();
    // An interrupt that sent nothing leaves no entry: the next one takes its place.
    if (!Interrupts.empty() && Interrupts.back().before == before) Interrupts.pop_back();
    Interrupts.push_back({platform::dispatcher_now_ns(), before});
}

class ExactTimerTest : public PlayerTest {
  protected:
    void SetUp() override {
        PlayerTest::SetUp();
        platform::dispatcher_set_free_running(true);
        Exact_timer = true;
        Interrupts.clear();
    }
    void TearDown() override {
        platform::dispatcher_set_lateness_hook(nullptr);
        platform::dispatcher_set_free_running(false);
        PlayerTest::TearDown();
    }

    static bool finished(void*) {
        for (const track_state& t : Midi)
            if (t.pointer != nullptr) return false;
        return true;
    }

    // Plays the tracks loaded from the start to the end. The deadline at which the song's
    // tick 0 was due (1 ms after play), and in *end_ns the one of the interrupt that ended
    // the last track; each recorded byte's deadline in *byte_ns.
    int64_t play_song(int64_t* end_ns, std::vector<int64_t>* byte_ns) {
        tempo_after_load();
        end_play(); // the board's reset first: play starts now
        const int64_t start_ns = platform::dispatcher_clock_ns();
        platform::midi_sink_clear_recorded();
        platform::dispatcher_set_lateness_hook(note_interrupt);
        play();
        EXPECT_LT(platform::dispatcher_run_free(finished, nullptr, 400'000'000), 400'000'000);
        EXPECT_TRUE(finished(nullptr));
        platform::dispatcher_set_lateness_hook(nullptr);
        *end_ns = platform::dispatcher_clock_ns();
        end_play();
        const size_t bytes = platform::midi_sink_recorded().size();
        byte_ns->assign(bytes, -1);
        for (size_t i = 0; i < Interrupts.size(); ++i) {
            const size_t to = i + 1 < Interrupts.size() ? Interrupts[i + 1].before : bytes;
            for (size_t k = Interrupts[i].before; k < to && k < bytes; ++k)
                (*byte_ns)[k] = Interrupts[i].ns;
        }
        return start_ns + 1'000'000;
    }
};

TEST_F(ExactTimerTest, EveryEventFallsAtTheFilesTempoMapToWithinOneCount) {
    struct Case {
        const char* name;
        int division;
        int tracks;
        std::vector<Ev> events;
        unsigned percent = 100;
        int counts = 1; // how far from the map an event may fall
    };
    std::vector<Case> cases;
    {
        // Division 96 at the default tempo, a note every 7,001 ticks for half an hour: an
        // error that grew by the tick would show (the old arithmetic ends it 0.67 s early)
        Case c{"half an hour at division 96", 96, 1, {}};
        for (uint32_t t = 0; t < 345'600; t += 7'001)
            c.events.push_back(note(0, t, uint8_t(t % 100)));
        cases.push_back(c);
    }
    cases.push_back(Case{"awkward tempos at division 7",
                         7,
                         1,
                         {note(0, 0, 1), tempo(0, 0, 333'333), note(0, 3, 2), tempo(0, 5, 0xFFFFFF),
                          note(0, 6, 3), tempo(0, 6, 12'345), note(0, 50, 4),
                          tempo(0, 51, 1'000'003), note(0, 58, 5)}});
    cases.push_back(Case{"division 1: ticks of many periods",
                         1,
                         1,
                         {note(0, 0, 1), note(0, 1, 2), tempo(0, 2, 0xFFFFFF), note(0, 3, 3),
                          tempo(0, 3, 20'000), note(0, 7, 4), note(0, 8, 5)}});
    cases.push_back(Case{"division 32767: a tick of 6 counts",
                         32'767,
                         1,
                         {note(0, 0, 1), note(0, 1, 2), note(0, 1000, 3), note(0, 99'999, 4)}});
    // Ticks shorter than 16 counts: fewer interrupts a tick, each period still 2 counts or
    // more, and the periods add up to the file's ticks
    cases.push_back(Case{"ticks of 13, 5.2 and 2.6 counts",
                         960,
                         1,
                         {note(0, 0, 1), tempo(0, 0, 5'000), note(0, 1, 2), note(0, 777, 3),
                          tempo(0, 1000, 2'000), note(0, 1003, 4), note(0, 3001, 5),
                          tempo(0, 4000, 1'000), note(0, 4001, 6), note(0, 9999, 7)}});
    // Shorter than 2 counts: several ticks an interrupt, whose periods add up to them; an
    // event falls within the period of 2 or 3 counts that holds its tick. A tempo of 0
    // plays its ticks as fast as the handler takes them.
    cases.push_back(
        Case{"ticks of 0.26 and 1.3 counts, and of none",
             960,
             2,
             {note(0, 0, 1), tempo(0, 0, 100), note(0, 5, 2), note(1, 5, 3), note(0, 3333, 4),
              tempo(0, 5000, 500), note(1, 5001, 5), note(0, 20'000, 6), tempo(1, 20'000, 0),
              note(1, 30'000, 7), tempo(0, 30'000, 2'000), note(0, 30'500, 8)},
             100,
             3});
    cases.push_back(Case{"a tick of 8.3 counts on two tracks at 60%",
                         96,
                         2,
                         {note(0, 0, 1), tempo(0, 0, 192), note(0, 7, 2), note(1, 7, 3),
                          note(1, 5000, 4), note(0, 5001, 5)},
                         60});
    cases.push_back(Case{"tick 0 and tick 1 on two tracks, tempos ten times faster and slower",
                         96,
                         2,
                         {note(0, 0, 1), tempo(0, 0, 50'000), note(0, 9, 2), tempo(0, 9, 5'000'000),
                          note(0, 10, 3), tempo(0, 12, 400'000), note(0, 40, 4), note(1, 1, 10),
                          note(1, 9, 11), tempo(1, 12, 300'000), note(1, 13, 12)}});
    {
        // 1,000 tempo events, one every 3 ticks, each a different awkward tempo
        Case c{"a thousand tempo events", 480, 2, {}};
        uint32_t us = 400'000;
        for (uint32_t i = 0; i < 1000; ++i) {
            us = 150'000 + (us * 7 + 12'347) % 700'000;
            c.events.push_back(tempo(0, 3 * i, us));
        }
        for (uint32_t t = 0; t < 3000; t += 11)
            c.events.push_back(note(1, t, uint8_t(t % 128)));
        cases.push_back(c);
    }
    cases.push_back(Case{"a tempo of 75%",
                         96,
                         1,
                         {note(0, 0, 1), tempo(0, 0, 480'000), note(0, 500, 2), note(0, 1001, 3)},
                         75});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the song
        Division = static_cast<int16_t>(c.division);
        std::fill(Ch_top.begin(), Ch_top.end(), nullptr);
        std::fill(Ch_end.begin(), Ch_end.end(), nullptr);
        const std::vector<Bytes> tracks = tracks_of(c.events, c.tracks);
        for (int i = 0; i < c.tracks; ++i)
            set_track(i, tracks[i]);
        set_tempo_percent(c.percent);

        // When it is played to its end on the exact timer
        int64_t end_ns = 0;
        std::vector<int64_t> byte_ns;
        const int64_t zero_ns = play_song(&end_ns, &byte_ns);

        // Then its bytes are the notes in the order of their ticks (tracks in turn)
        std::vector<Ev> notes;
        for (const Ev& e : c.events)
            if (!e.message.empty()) notes.push_back(e);
        std::stable_sort(notes.begin(), notes.end(), [](const Ev& a, const Ev& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
        });
        Bytes want;
        for (const Ev& e : notes)
            want = want + e.message;
        ASSERT_EQ(sent(), want);
        // and each comes at the tick's time by the tempo map, to within one count
        const Wide count = Wide{400} * c.division * c.counts;
        for (size_t k = 0; k < notes.size(); ++k) {
            const Wide at = Wide{byte_ns[3 * k] - zero_ns} * c.division;
            const Wide expected = tick_time(c.events, notes[k].tick, c.percent);
            ASSERT_LE(at - expected, count) << "note " << k << " at tick " << notes[k].tick;
            ASSERT_GE(at - expected, -count) << "note " << k << " at tick " << notes[k].tick;
        }
        // and the song ends at the last track's end by the map, as the song map says
        uint32_t last = 0;
        for (const Ev& e : c.events)
            last = std::max(last, e.tick);
        const Wide end_at = Wide{end_ns - zero_ns} * c.division;
        const Wide end_expected = tick_time(c.events, last, c.percent);
        EXPECT_LE(end_at - end_expected, count);
        EXPECT_GE(end_at - end_expected, -count);
        EXPECT_EQ(song_map().end_tick, last);
        const double map_us = double(song_map().ticks_to_us(last));
        EXPECT_NEAR(map_us, double(end_expected) / c.division / 1000.0, 1.0);
        set_tempo_percent(100);
    }
}

TEST_F(ExactTimerTest, TheOldTimerPlaysTick0WithTick1AndRunsFast) {
    // Given notes at ticks 0 and 1 on two tracks and one at 9,600, division 96
    Division = 96;
    const std::vector<Ev> events{note(0, 0, 1), note(0, 9600, 3), note(1, 1, 2)};
    const std::vector<Bytes> tracks = tracks_of(events, 2);
    set_track(0, tracks[0]);
    set_track(1, tracks[1]);
    struct Case {
        bool exact;
        double tick_1_us; // from the note at tick 0 to the one at tick 1
        double last_ms;   // from the note at tick 0 to the one at tick 9,600
    };
    // The old arithmetic plays ticks 0 and 1 in its first tick, and 9,600 ticks of 1,627
    // counts x 8 = 5,206.4 us in 49.98 s, not the file's 50 s
    const Case cases[] = {{true, 5208.333, 50'000.0}, {false, 0.0, 49'981.44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exact ? "exact" : "pc98");
        // When it is played on that timer
        Exact_timer = c.exact;
        int64_t end_ns = 0;
        std::vector<int64_t> byte_ns;
        play_song(&end_ns, &byte_ns);
        // Then the notes come at those times
        ASSERT_EQ(sent(), (Bytes{0x90, 1, 0x40, 0x91, 2, 0x40, 0x90, 3, 0x40}));
        EXPECT_NEAR(double(byte_ns[3] - byte_ns[0]) / 1e3, c.tick_1_us, 0.4);
        EXPECT_NEAR(double(byte_ns[6] - byte_ns[0]) / 1e6, c.last_ms, 0.001);
    }
}

TEST_F(ExactTimerTest, TheTempoKeysSetAPercentageThatHoldsOverTheFilesTempoEvents) {
    // Given notes every 100 ticks at division 96 and a tempo event of 250,000 us at 300
    Division = 96;
    std::vector<Ev> events;
    for (uint32_t t = 0; t <= 1000; t += 100)
        events.push_back(note(0, t, uint8_t(t / 100)));
    events.insert(events.begin() + 4, tempo(0, 300, 250'000));
    set_track(0, tracks_of(events, 1)[0]);
    tempo_after_load();
    end_play();
    platform::midi_sink_clear_recorded();
    Interrupts.clear();
    platform::dispatcher_set_lateness_hook(note_interrupt);
    play();
    // When ] is pressed ten times after the first note
    platform::dispatcher_run_interrupts(2 + 8 * 50);
    for (int i = 0; i < 10; ++i)
        tempo_up();
    EXPECT_EQ(Tempo_percent, 110u);
    // Then row 24 shows the tick the timer plays (5,208 us over 1.1)
    EXPECT_EQ(TEMPO, 4734u);
    EXPECT_NE(testsupport::row_text(24).find("tempo=4734d"), std::string::npos);
    EXPECT_LT(platform::dispatcher_run_free(finished, nullptr, 10'000'000), 10'000'000);
    platform::dispatcher_set_lateness_hook(nullptr);
    // and the notes after the next come 100 ticks apart at 110%, also after the file's
    // tempo event (to within a count)
    std::vector<int64_t> at;
    for (const Taken& t : Interrupts)
        if (t.before % 3 == 0 && t.before / 3 < events.size()) at.push_back(t.ns);
    ASSERT_GE(at.size(), 10u);
    for (size_t k = 2; k + 1 < at.size(); ++k) {
        const double tick_ns = (k < 3 ? 500'000.0 : 250'000.0) / 96 * 1000 / 1.1;
        EXPECT_NEAR(double(at[k + 1] - at[k]), 100 * tick_ns, 400.0) << "note " << k + 1;
    }
    // When : is pressed 200 times, Then the percentage stops at 1 %
    for (int i = 0; i < 200; ++i)
        tempo_down();
    EXPECT_EQ(Tempo_percent, tempo_percent_min);
}

// ---- The corpus against mido ----

// mido's reading of a file: each message's time in us (its bytes in hex), then the length.
struct Mido {
    bool read = false;
    std::vector<std::pair<double, std::string>> messages;
    double length_us = 0;
};

Mido mido_of(const std::string& path) {
    Mido m;
#ifdef SMF98_PYTHON
    const char* script =
        "import sys\n"
        "try:\n"
        "    import mido\n"
        "except ImportError:\n"
        "    sys.exit(3)\n"
        "cable = {'quarter_frame','songpos','song_select','tune_request','clock','start',"
        "'continue','stop','active_sensing','reset'}\n"
        "try:\n"
        "    f = mido.MidiFile(sys.argv[1])\n"
        "    t = 0.0\n"
        "    out = []\n"
        "    for msg in f:\n"
        "        t += msg.time\n"
        "        if msg.is_meta: continue\n"
        "        if msg.type in cable: sys.exit(4)\n"
        "        out.append('%.6f %s' % (t * 1e6, bytes(msg.bytes()).hex()))\n"
        "    print('%.6f' % (f.length * 1e6))\n"
        "    print('\\n'.join(out))\n"
        "except Exception:\n"
        "    sys.exit(4)\n";
    const std::string script_file = std::filesystem::temp_directory_path() /
                                    ("smf98-mido-" + std::to_string(::getpid()) + ".py");
    {
        std::FILE* f = std::fopen(script_file.c_str(), "w");
        if (f == nullptr) return m;
        std::fputs(script, f);
        std::fclose(f);
    }
    const std::string command = std::string(SMF98_PYTHON) + " " + script_file + " '" + path + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return m;
    std::string text;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        text.append(buf.data(), n);
    const int status = ::pclose(p);
    std::filesystem::remove(script_file);
    if (status != 0) return m;
    std::istringstream in(text);
    in >> m.length_us;
    double t = 0;
    std::string hex;
    while (in >> t >> hex)
        m.messages.emplace_back(t, hex);
    m.read = true;
#else
    (void)path;
#endif
    return m;
}

std::string hex_of(const Bytes& b, size_t from, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = from; i < from + n && i < b.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

TEST_F(ExactTimerTest, EveryCorpusSongPlaysAtMidosTimesAndEndsAtItsLength) {
    const std::filesystem::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
#ifndef SMF98_PYTHON
    GTEST_SKIP() << "no python3 for mido";
#endif
    if (!mido_of((corpus / "jazz-soft" / "test-c-major-scale.mid").string()).read)
        GTEST_SKIP() << "mido is not installed";
    Send_sysex = true;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
        if (e.path().extension() == ".mid") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int checked = 0;
    for (const auto& path : files) {
        // Given a corpus song that mido reads (format 0 or 1, a plain chunk walk)
        const Mido mido = mido_of(path.string());
        if (!mido.read || mido.messages.empty()) continue;
        const Bytes file = testsupport::read_bytes(path.string());
        auto be = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i)
                v = v << 8 | file[at + i];
            return v;
        };
        Division = static_cast<int16_t>(be(12, 2));
        if (Division <= 0) continue;
        std::fill(Ch_top.begin(), Ch_top.end(), nullptr);
        std::fill(Ch_end.begin(), Ch_end.end(), nullptr);
        int track = 0;
        for (size_t at = 8 + be(4, 4); at + 8 <= file.size() && track < 16; ++track) {
            const size_t length = std::min<size_t>(be(at + 4, 4), file.size() - at - 8);
            set_track(track,
                      Bytes(file.begin() + long(at) + 8, file.begin() + long(at + 8 + length)));
            at += 8 + length;
        }
        SCOPED_TRACE(path.filename().string());
        song_map_forget();

        // When it is played on the exact timer
        int64_t end_ns = 0;
        std::vector<int64_t> byte_ns;
        const int64_t zero_ns = play_song(&end_ns, &byte_ns);

        // Then every message is mido's, sent whole, at mido's time to within one count
        const Bytes got = sent();
        size_t at = 0;
        for (size_t k = 0; k < mido.messages.size(); ++k) {
            const auto& [t_us, hex] = mido.messages[k];
            const size_t n = hex.size() / 2;
            ASSERT_EQ(hex_of(got, at, n), hex) << "message " << k;
            const double late_ns = double(byte_ns[at] - zero_ns) - t_us * 1000.0;
            ASSERT_LE(std::abs(late_ns), 400.0 + 1.0) << "message " << k;
            at += n;
        }
        EXPECT_EQ(at, got.size());
        // and the song ends at mido's length, which the song map gives as its length
        EXPECT_NEAR(double(end_ns - zero_ns) / 1000.0, mido.length_us, 1.0);
        EXPECT_NEAR(double(song_map().ticks_to_us(song_map().end_tick)), mido.length_us, 1000.0);
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

} // namespace
