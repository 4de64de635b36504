// smf98play --render end to end: the real program, no terminal, the song played on the
// virtual clock into a log or a WAV. The log of every corpus song is checked byte for
// byte and microsecond for microsecond against a schedule this test computes from the
// file by itself: the 8253's count from each tick length, eight interrupts a tick, a
// tempo event's control word and count starting the new period at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/conio.h"
#include "platform/sinks/midi_sink.h"
#include "support/midi_log.h"
#include "support/open_files.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;

const std::string program = SMF98_BINARY_DIR "/smf98play";
const std::filesystem::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
// The old machine's arithmetic and bytes (channel messages only), which the schedule below
// reckons with.
const std::string old_machine = "--timer pc98 --no-sysex ";

// Runs a shell command; its exit status (-1 when it did not exit), its standard error in
// *err when given.
int run(const std::string& command, std::string* err = nullptr) {
    const std::string err_file =
        std::filesystem::temp_directory_path() / ("smf98-render-err-" + std::to_string(::getpid()));
    const int raw = std::system((command + " 2>" + err_file).c_str());
    if (err != nullptr) {
        std::ifstream in(err_file);
        std::stringstream text;
        text << in.rdbuf();
        *err = text.str();
    }
    std::filesystem::remove(err_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Runs a shell command whose files may not grow (a full disk as it sees it); its exit
// status, and its standard error in *err, read through a pipe (a file would refuse it).
int run_without_room(const std::string& command, std::string* err) {
    std::FILE* pipe = ::popen(("ulimit -f 0 && " + command + " 2>&1 >/dev/null").c_str(), "r");
    if (pipe == nullptr) return -1;
    err->clear();
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        err->append(buf, n);
    const int raw = ::pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Logged {
    uint64_t time_us;
    unsigned byte;
    bool operator==(const Logged&) const = default;
};

std::vector<Logged> read_log(const std::string& path) {
    std::vector<Logged> out;
    for (const testsupport::LogByte& b : testsupport::read_midi_log(path))
        out.push_back({b.time_us, b.byte});
    return out;
}

// ---- The schedule, from the file ----

// One thing the player does at a tick: bytes to send, a tick length to set, or the end.
struct Action {
    uint64_t tick;
    int track;
    Bytes bytes;        // a channel message, status byte first
    uint32_t tempo = 0; // a tempo event: microseconds per quarter note
    bool tempo_event = false;
    bool end = false;
};

// The file's tracks as the player walks them, or nothing when the file is not one whose
// every track is plainly formed (each chunk an MTrk, ending with its end-of-track event),
// with a positive division and at most sixteen tracks: those are the songs checked here.
struct Song {
    int division = 0;
    std::vector<Action> actions; // in the order the player meets them
};

std::optional<uint32_t> vlq(const Bytes& d, size_t* at, size_t end) {
    uint32_t v = 0;
    for (int n = 0; n < 4; ++n) {
        if (*at >= end) return std::nullopt;
        const uint8_t b = d[(*at)++];
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

std::optional<Song> read_song(const Bytes& d) {
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | d[at + i];
        return v;
    };
    if (d.size() < 14 || std::string(d.begin(), d.begin() + 4) != "MThd" || be(4, 4) != 6)
        return std::nullopt;
    Song song;
    song.division = static_cast<int16_t>(be(12, 2));
    if (song.division <= 0) return std::nullopt;
    size_t at = 14;
    int track = 0;
    while (at < d.size()) {
        if (d.size() - at < 8 || std::string(d.begin() + at, d.begin() + at + 4) != "MTrk")
            return std::nullopt;
        const size_t end = at + 8 + be(at + 4, 4);
        if (end > d.size() || track == 16) return std::nullopt;
        size_t p = at + 8;
        uint8_t status = 0x90; // the player's running status before any message
        uint64_t tick = 0;
        bool first = true, ended = false;
        while (!ended) {
            const auto delta = vlq(d, &p, end);
            if (!delta || p >= end) return std::nullopt;
            // The first event is due on the first tick at the earliest.
            tick = first ? std::max<uint64_t>(*delta, 1) : tick + *delta;
            first = false;
            Action a{tick, track, {}};
            const uint8_t b = d[p];
            if (b == 0xFF) {
                if (end - p < 3) return std::nullopt;
                const uint8_t type = d[p + 1];
                p += 2;
                const auto length = vlq(d, &p, end);
                if (!length || end - p < *length) return std::nullopt;
                if (type == 0x2F) {
                    a.end = true;
                    ended = true;
                    if (p + *length != end) return std::nullopt; // data after its end
                } else if (type == 0x51) {
                    if (*length != 3) return std::nullopt;
                    a.tempo_event = true;
                    a.tempo = be(p, 3);
                }
                p += *length;
                if (a.end || a.tempo_event) song.actions.push_back(a);
            } else if (b == 0xF0 || b == 0xF7) {
                ++p;
                const auto length = vlq(d, &p, end);
                if (!length || end - p < *length) return std::nullopt;
                // A system exclusive message closed by its last byte, and by no other.
                if (b == 0xF0 && (*length == 0 || std::find(d.begin() + p, d.begin() + p + *length,
                                                            0xF7) != d.begin() + p + *length - 1))
                    return std::nullopt;
                p += *length;
            } else {
                if (b & 0x80) {
                    status = b;
                    ++p;
                }
                if (status >= 0xF0) return std::nullopt; // not a plain channel message
                const size_t n = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
                if (end - p < n) return std::nullopt;
                a.bytes.push_back(status);
                for (size_t i = 0; i < n; ++i) {
                    if (d[p] & 0x80) return std::nullopt;
                    a.bytes.push_back(d[p++]);
                }
                song.actions.push_back(a);
            }
        }
        at = end;
        ++track;
    }
    if (track == 0) return std::nullopt;
    // Tick by tick, track by track, each track's in file order.
    std::stable_sort(song.actions.begin(), song.actions.end(),
                     [](const Action& x, const Action& y) {
                         return x.tick != y.tick ? x.tick < y.tick : x.track < y.track;
                     });
    return song;
}

// The 8253's period for a tick of tempo microseconds, in 0.4 us clocks: 2.5 clocks a
// microsecond and eight interrupts a tick; the count's low 16 bits are loaded, 0 meaning
// 65,536.
uint64_t period_ns(uint32_t tempo) {
    const uint32_t count = ((tempo * 5u) >> 4) & 0xFFFF;
    return uint64_t{count == 0 ? 65536u : count} * 400;
}

// Every byte the song sends, at the time the machine sends it. The player's interrupts
// are numbered from 1. Counter 0 starts counting the file's tick length at start_ns, when
// the player programs it; interrupt first_index ends its first period, and before it come
// first_index - 1 others (the board's start leaves one request waiting from its reset,
// taken as the player starts). Tick n is interrupt 8n. A tempo event in interrupt k
// writes a control word and a count: counter 0 starts the new period there, so interrupt
// k + 1 comes one new period after interrupt k.
std::vector<Logged> schedule(const Song& song, uint64_t start_ns, int first_index) {
    std::vector<Logged> out;
    uint64_t period = period_ns(500'000 / static_cast<uint32_t>(song.division));
    uint64_t tick = 1;
    uint64_t at_ns = start_ns + (8 - first_index + 1) * period; // interrupt 8: tick 1
    size_t i = 0;
    std::vector<bool> done(16, false);
    while (i < song.actions.size()) {
        const uint64_t due = song.actions[i].tick;
        if (due > tick) {
            at_ns += 8 * (due - tick) * period; // eight interrupts a tick
            tick = due;
        }
        for (; i < song.actions.size() && song.actions[i].tick == tick; ++i) {
            const Action& a = song.actions[i];
            if (done[a.track]) continue;
            for (uint8_t b : a.bytes)
                out.push_back({at_ns / 1000, b});
            if (a.tempo_event) period = period_ns(a.tempo / static_cast<uint32_t>(song.division));
            if (a.end) done[a.track] = true;
        }
    }
    return out;
}

class RenderE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        ASSERT_TRUE(temp_.made());
    }

    // Renders file into dest with the options; the exit status.
    int render(const std::string& dest, const std::string& file, const std::string& options = "",
               std::string* err = nullptr) {
        return run(program + " " + options + " --render " + quoted(dest) + " " + quoted(file), err);
    }

    std::string file(const std::string& name) const { return temp_.file(name); }

    testsupport::TempDir temp_{"smf98-render"};
};

TEST_F(RenderE2e, EveryCorpusSongComesOutAtTheTimesOfTheTimersArithmetic) {
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    struct Interface {
        const char* option;
        uint64_t start_ns; // counter 0 starts counting the song's tick length
        int first_index;   // the number of the interrupt that ends its first period
    };
    // The board: two resets of 200 ms (start-up, and the start of playback) before the
    // player programs the timer; the request left by the reset is taken first. The serial
    // port: no reset, the timer programmed at once.
    const Interface interfaces[] = {{"", 400'000'000, 2}, {"--serial", 0, 1}};
    int checked = 0;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
        if (e.path().extension() == ".mid") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        const std::optional<Song> song = read_song(testsupport::read_bytes(path.string()));
        if (!song) continue;
        for (const Interface& in : interfaces) {
            SCOPED_TRACE(path.filename().string() + " " + in.option);
            // Given a corpus song, When it is rendered to a log
            const std::string log = file("song.log");
            ASSERT_EQ(render("log:" + log, path.string(), old_machine + in.option), 0);

            // Then every byte is the schedule's, at the schedule's microsecond
            const std::vector<Logged> expected = schedule(*song, in.start_ns, in.first_index);
            const std::vector<Logged> got = read_log(log);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k].byte, expected[k].byte) << "byte " << k;
                ASSERT_EQ(got[k].time_us, expected[k].time_us) << "byte " << k;
            }
        }
        ++checked;
    }
    // Most of the corpus is plainly formed; a parser that refused it all checked nothing.
    EXPECT_GT(checked, 40);
}

TEST_F(RenderE2e, TheResetGoesBeforeTheSongAndTheFilesSysexInItsPlace) {
    using testsupport::operator+;
    // Given a song with a GM-on message between two notes of tick 0
    const Bytes track{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,
                      0x00, 0x90, 0x40, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    testsupport::write_bytes(file("SONG.MID"), testsupport::smf0(track, 96));
    struct Case {
        const char* options;
        Bytes reset; // sent first, 100 ms before the song
        bool sysex;
    };
    const Case cases[] = {
        {"--reset gs", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true},
        {"--reset xg --no-sysex", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, false},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // When it is rendered with the options
        ASSERT_EQ(render("log:" + file("r.log"), file("SONG.MID"), c.options), 0);
        // Then the reset comes first, the song's notes 100 ms after it, the GM-on message
        // between them (unless --no-sysex)
        const std::vector<Logged> got = read_log(file("r.log"));
        Bytes want = c.reset + Bytes{0x90, 0x3C, 0x40};
        if (c.sysex) want = want + Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        want = want + Bytes{0x90, 0x40, 0x40, 0x80, 0x3C, 0x00};
        Bytes bytes;
        for (const Logged& b : got)
            bytes.push_back(static_cast<unsigned char>(b.byte));
        ASSERT_EQ(bytes, want);
        const size_t n = c.reset.size();
        if (n > 0) {
            EXPECT_GE(got[n].time_us - got[n - 1].time_us, 100'000u);
        }
        // all of tick 0 at one time, the note-off 96 ticks (0.5 s) later
        EXPECT_EQ(got[want.size() - 4].time_us, got[n].time_us);
        EXPECT_NEAR(double(got.back().time_us - got[n].time_us), 500'000.0, 1.0);
    }
}

// The sha256 of a file, by the system's sha256sum; "" when it cannot be had.
std::string sha256_of(const std::string& path) {
    const std::string out = path + ".sum";
    if (run("sha256sum < " + quoted(path) + " > " + quoted(out)) != 0) return "";
    std::ifstream in(out);
    std::string sum;
    in >> sum;
    return sum;
}

TEST_F(RenderE2e, UnderTheOldTimerWithoutSysexEveryCorpusSongIsItsRecordedLog) {
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    if (run("sha256sum < /dev/null > /dev/null") != 0) GTEST_SKIP() << "no sha256sum";
    // Given the logs the program gave for every corpus song before the exact timer and the
    // file's sysex (their lines as time and byte, hashed)
    std::ifstream list(SMF98_SOURCE_DIR "/tests/e2e/render_pc98_baseline.txt");
    ASSERT_TRUE(list.good());
    std::string line;
    int checked = 0;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string sum, interface, name;
        size_t lines = 0;
        fields >> sum >> lines >> interface >> name;
        const std::filesystem::path song = corpus / "jazz-soft" / name;
        if (!std::filesystem::exists(song)) continue;
        SCOPED_TRACE(name + " " + interface);
        // When it is rendered with --timer pc98 --no-sysex
        const std::string log = file("old.log");
        ASSERT_EQ(render("log:" + log, song.string(),
                         old_machine + (interface == "serial" ? "--serial" : "")),
                  0);
        // Then its times and bytes are those of the recorded log, line for line
        const std::vector<Logged> got = read_log(log);
        EXPECT_EQ(got.size(), lines);
        const std::string plain = file("old.txt");
        {
            std::ofstream out(plain);
            char text[40];
            for (const Logged& b : got) {
                std::snprintf(text, sizeof text, "%llu %02x\n",
                              static_cast<unsigned long long>(b.time_us), b.byte);
                out << text;
            }
        }
        EXPECT_EQ(sha256_of(plain), sum);
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// Tempo events mid-song and what the counter makes of them: one tick after another, a
// tick length whose count passes 16 bits, one whose count is 0 (65,536 clocks), two in
// one tick on two tracks (the later track's count stands).
TEST_F(RenderE2e, TempoChangesReprogramTheTimerAtOnce) {
    using testsupport::cat;
    using testsupport::mthd;
    using testsupport::mtrk;
    using testsupport::vlq;
    using testsupport::operator+;
    auto tempo = [](uint32_t delta, uint32_t us) {
        return vlq(delta) +
               Bytes{0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)};
    };
    auto note = [](uint32_t delta, uint8_t key) { return vlq(delta) + Bytes{0x90, key, 0x40}; };
    const Bytes eot = testsupport::end_of_track();
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"tick after tick",
         testsupport::smf0(note(0, 60) + tempo(4, 250'000) + note(0, 61) + tempo(1, 400'000) +
                               note(0, 62) + note(1, 63) + tempo(30, 1'000'000) + note(3, 64) + eot,
                           96)},
        // 0xFFFFFF / 24 = 699,050 us a tick: a count of 218,453, loaded as 21,845
        {"count past 16 bits",
         testsupport::smf0(note(0, 60) + tempo(2, 0xFFFFFF) + note(0, 61) + note(3, 62) + eot, 24)},
        // 0x100000 / 1 = 1,048,576 us a tick: a count of 327,680, whose low 16 bits are 0,
        // the longest period
        {"count of 0",
         testsupport::smf0(note(0, 60) + tempo(1, 0x100000) + note(1, 61) + note(2, 62) + eot, 1)},
        {"two tracks in one tick",
         cat({mthd(1, 2, 96), mtrk(note(0, 60) + tempo(3, 300'000) + note(5, 61) + eot),
              mtrk(tempo(3, 700'000) + note(0, 70) + note(4, 71) + eot)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the song, When it is rendered to a log through the board
        const std::string midi = file("tempo.mid");
        testsupport::write_bytes(midi, c.file);
        const std::optional<Song> song = read_song(c.file);
        ASSERT_TRUE(song.has_value());
        const std::string log = file("tempo.log");
        ASSERT_EQ(render("log:" + log, midi, old_machine), 0);

        // Then every byte comes at the counter's time
        EXPECT_EQ(read_log(log), schedule(*song, 400'000'000, 2));
    }
}

// Rests of 2^28 - 1 ticks (the longest delta time of four bytes), 16 days of song each:
// the render moves over them at once and every byte still comes at the counter's time.
// Rests of 2^28 - 1 ticks (the longest delta time of four bytes), 16 days of song each:
// the render moves over them at once and every byte still comes at its time: under the
// old timer the counter's, under the exact timer the tempo map's (5,208 1/3 us a tick) to
// within a microsecond from the first byte on.
TEST_F(RenderE2e, LongRestsComeOutAtTheTimersTimes) {
    using testsupport::cat;
    using testsupport::mthd;
    using testsupport::mtrk;
    using testsupport::operator+;
    const Bytes longest{0xFF, 0xFF, 0xFF, 0x7F}; // 2^28 - 1
    auto note = [](const Bytes& delta, uint8_t status, uint8_t key) {
        return delta + Bytes{status, key, 0x40};
    };
    const Bytes one{0x01};
    const Bytes eot = testsupport::end_of_track();
    Bytes rests0 = note(one, 0x90, 60), rests1 = note(Bytes{0x87, 0x68}, 0x91, 40); // 1,000
    for (int i = 0; i < 8; ++i) {
        rests0 = rests0 + note(longest, 0x80 | (i & 1) << 4, 60);
        rests1 = rests1 + note(longest, 0x81 | (i & 1) << 4, 40);
    }
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"one rest", testsupport::smf0(note(one, 0x90, 60) + note(longest, 0x80, 60) + eot, 96)},
        {"a first delta time as long",
         testsupport::smf0(note(longest, 0x90, 60) + note(one, 0x80, 60) + eot, 96)},
        {"sixteen rests on two tracks, 2^32 ticks",
         cat({mthd(1, 2, 96), mtrk(rests0 + eot), mtrk(rests1 + eot)})},
    };
    for (const Case& c : cases) {
        for (const bool old_timer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (old_timer ? ", old timer" : ", exact timer"));
            // Given the song, When it is rendered to a log (stopped should it take a minute)
            const std::string midi = file("rests.mid");
            testsupport::write_bytes(midi, c.file);
            const std::optional<Song> song = read_song(c.file);
            ASSERT_TRUE(song.has_value());
            const std::string log = file("rests.log");
            ASSERT_EQ(run("timeout 60 " + program + " --serial " +
                          (old_timer ? old_machine : std::string()) +
                          "--render log:" + quoted(log) + " " + quoted(midi)),
                      0);

            // Then every byte comes at its time
            const std::vector<Logged> got = read_log(log);
            const std::vector<Logged> expected = schedule(*song, 0, 1);
            ASSERT_FALSE(expected.empty());
            if (old_timer) {
                EXPECT_EQ(got, expected);
                continue;
            }
            std::vector<uint64_t> ticks; // each byte's tick
            for (const Action& a : song->actions)
                for (size_t k = 0; k < a.bytes.size(); ++k)
                    ticks.push_back(a.tick);
            ASSERT_EQ(got.size(), ticks.size());
            for (size_t k = 0; k < got.size(); ++k) {
                const double want =
                    double(got[0].time_us) + double(ticks[k] - ticks[0]) * 500'000.0 / 96;
                EXPECT_NEAR(double(got[k].time_us), want, 1.0) << "byte " << k;
                EXPECT_EQ(got[k].byte, expected[k].byte) << "byte " << k;
            }
        }
    }
}

// An organ song of division 96 at the default tempo: 500,000 / 96 = 5,208 us a tick, a count of
// 1,627, 650.8 us an interrupt, 5,206.4 us a tick. One note at tick 0 (sounding from the
// first tick); the end of the track 480 ticks after the first tick.
Bytes one_note_song(bool released) {
    Bytes t{0x00, 0xC0, 0x10, 0x00, 0x90, 0x45, 0x70}; // an organ: it sounds while held
    if (released)
        testsupport::append(t, {0x60, 0x80, 0x45, 0x00, 0x83, 0x00}); // off at 96, end at 480
    else
        testsupport::append(t, {0x83, 0x60}); // held to the end, at 480
    testsupport::append(t, {0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 96);
}

struct Wav {
    bool ok = false;
    std::vector<int16_t> left;
};

Wav read_wav(const std::string& path) {
    Wav wav;
    const Bytes s = testsupport::read_bytes(path);
    auto le32 = [&](size_t p) {
        return uint32_t(s[p]) | uint32_t(s[p + 1]) << 8 | uint32_t(s[p + 2]) << 16 |
               uint32_t(s[p + 3]) << 24;
    };
    if (s.size() < 44 || std::string(s.begin(), s.begin() + 4) != "RIFF" ||
        std::string(s.begin() + 36, s.begin() + 40) != "data" || le32(4) != s.size() - 8 ||
        le32(40) != s.size() - 44 || le32(24) != 44100 || s[22] != 2)
        return wav;
    for (size_t p = 44; p + 4 <= s.size(); p += 4)
        wav.left.push_back(static_cast<int16_t>(s[p] | s[p + 1] << 8));
    wav.ok = true;
    return wav;
}

double rms(const Wav& wav, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(wav.left[i]) * wav.left[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

class RenderWav : public RenderE2e {
  protected:
    void SetUp() override {
        RenderE2e::SetUp();
        if (platform::midi_sink_find_soundfont().empty()) GTEST_SKIP() << "no soundfont installed";
    }
};

TEST_F(RenderWav, TheFileLastsTheSongAndItsReleaseAndSoundsFromItsStart) {
    // The song's length, from its first byte (tick 1) to its end (tick 481), in frames
    constexpr uint64_t song_us = 480 * 8 * 6508 / 10; // 2,499,072 us
    constexpr size_t song_frames = song_us * 44100 / 1'000'000;
    constexpr size_t max_release = 3 * 44100;
    struct Case {
        const char* name;
        bool released; // the note ends 2 s before the song does
    };
    for (const Case c : {Case{"note released early", true}, Case{"note held to the end", false}}) {
        SCOPED_TRACE(c.name);
        // Given the song, When it is rendered into a WAV
        const std::string midi = file("note.mid");
        testsupport::write_bytes(midi, one_note_song(c.released));
        const std::string out = file("note.wav");
        ASSERT_EQ(render("wav:" + out, midi, old_machine), 0);
        const Wav wav = read_wav(out);
        ASSERT_TRUE(wav.ok);

        // Then its first 50 ms sound: the file starts with the note (levels at the default
        // gain, -20 dB; silence is below 1)
        EXPECT_GT(rms(wav, 0, 44100 / 20), 150);
        if (c.released) {
            // A song silent at its end has no release: the file is exactly the song
            EXPECT_EQ(wav.left.size(), song_frames);
        } else {
            // A note sounding at the end is let go there and dies away within 3 s
            ASSERT_GT(wav.left.size(), song_frames);
            EXPECT_LE(wav.left.size(), song_frames + max_release);
            EXPECT_GT(rms(wav, song_frames - 4410, song_frames), 150);
            EXPECT_LT(rms(wav, wav.left.size() - 441, wav.left.size()), 1);
        }
    }
}

TEST_F(RenderWav, ALongRestIsSilenceAndTheNoteAfterItSoundsAtItsTime) {
    // Given an organ note, two minutes of rest, and a second note (division 96)
    Bytes t{0x00, 0xC0, 0x10, 0x00, 0x90, 0x45, 0x70, 0x60, 0x80, 0x45, 0x00};
    testsupport::append(t, testsupport::vlq(23'050));
    testsupport::append(t, {0x90, 0x48, 0x70, 0x60, 0x80, 0x48, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    const std::string midi = file("rest.mid");
    testsupport::write_bytes(midi, testsupport::smf0(t, 96));

    // When it is rendered to a log and to a WAV
    ASSERT_EQ(render("log:" + file("rest.log"), midi), 0);
    ASSERT_EQ(render("wav:" + file("rest.wav"), midi), 0);

    // Then the WAV is silent through the rest and sounds from the second note's frame on,
    // the frame of its time in the log from the first byte's
    const std::vector<Logged> log = read_log(file("rest.log"));
    ASSERT_EQ(log.size(), 14u);
    const size_t second = (log[8].time_us - log[0].time_us) * 44100 / 1'000'000;
    const Wav wav = read_wav(file("rest.wav"));
    ASSERT_TRUE(wav.ok);
    ASSERT_GT(wav.left.size(), second + 44100);
    EXPECT_GT(rms(wav, 0, 4410), 300);
    EXPECT_EQ(rms(wav, second - 60 * 44100, second - 64), 0);
    EXPECT_GT(rms(wav, second, second + 4410), 300);
    // And it sets in as late after its frame as the first note after the first byte's, to
    // within the synthesizer's 64-frame block that takes a byte
    auto first_sound = [&](size_t from) {
        while (from < wav.left.size() && wav.left[from] == 0)
            ++from;
        return from;
    };
    const auto attack = static_cast<int64_t>(first_sound(0));
    const auto second_attack = static_cast<int64_t>(first_sound(second - 64) - second);
    EXPECT_LT(std::abs(second_attack - attack), 64) << attack << " " << second_attack;
}

TEST_F(RenderE2e, FailuresEndWithTheirStatusAndTheirMessage) {
    using testsupport::operator+;
    testsupport::write_bytes(file("SONG.MID"), one_note_song(true));
    testsupport::write_bytes(file("TEXT.MID"), Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'});
    // 2^28 - 1 ticks of 5,208 us: sixteen days, past the 6:45:47 a WAV holds
    testsupport::write_bytes(
        file("LONG.MID"),
        testsupport::smf0(Bytes{0x00, 0x90, 0x3C, 0x40, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x3C, 0x00} +
                              testsupport::end_of_track(),
                          96));
    std::filesystem::create_directory(file("folder.log"));
    struct Case {
        std::string args;
        int status;
        std::string message;  // the start of standard error
        std::string no_file;  // a file that must not exist afterwards
        bool usage = false;   // a usage error: the usage line follows
        bool no_room = false; // the program's files may not grow (a full disk as it sees it)
    };
    const std::string song = quoted(file("SONG.MID"));
    const Case cases[] = {
        {"--render log:" + file("a.log") + " " + quoted(file("NOPE.MID")), 1,
         "smf98play: " + file("NOPE.MID") + ": can't read: No such file or directory\n",
         file("a.log")},
        {"--render wav:" + file("a.wav") + " " + quoted(file("TEXT.MID")), 1,
         "smf98play: " + file("TEXT.MID") + ": no MThd header found\n", file("a.wav")},
        {"--render log:" + file("a.log") + " " + song, 2,
         "smf98play: --render log:" + file("a.log") + ": can't write " + file("a.log") +
             ": File too large",
         file("a.log"), false, true},
        {"--render wav:" + file("a.wav") + " " + quoted(file("LONG.MID")), 2,
         "smf98play: --render wav:" + file("a.wav") + ": the song lasts 388:", file("a.wav")},
        {"--render log:" + file("folder.log") + " " + song, 2,
         "smf98play: --render log:" + file("folder.log") + ": can't write " + file("folder.log") +
             ": Is a directory\n",
         ""},
        {"--render mp3:" + file("a.mp3") + " " + song, 2, "smf98play: --render takes wav:FILE",
         file("a.mp3"), true},
        {"--render log:" + file("a.log"), 2, "smf98play: --render needs a FILE", file("a.log"),
         true},
        {"--render", 2, "smf98play: --render needs wav:FILE or log:FILE", "", true},
        {"--render log:" + file("a.log") + " " + song + " " + song, 2,
         "smf98play: --render plays one FILE", file("a.log"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Given the arguments, When smf98play runs with no terminal
        std::string err;
        const std::string command = program + " " + c.args + " </dev/null";
        const int status =
            c.no_room ? run_without_room(command, &err) : run(command + " >/dev/null", &err);

        // Then it ends with the status, one line saying why (and for a usage error the
        // usage line), and no file left behind
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        const std::string usage_line = "\nTry 'smf98play --help'.\n";
        const bool usage_last =
            err.size() > usage_line.size() &&
            err.compare(err.size() - usage_line.size(), usage_line.size(), usage_line) == 0;
        EXPECT_EQ(usage_last, c.usage) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.usage ? 2 : 1) << err;
        if (!c.no_file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.no_file));
        }
    }
}

// Sign changes a second of the left channel between two times (seconds from the start): a
// noisy sound (a cymbal) changes sign thousands of times a second, a low piano note
// hundreds.
double crossings_per_s(const Wav& wav, double from_s, double to_s) {
    const size_t from = static_cast<size_t>(from_s * 44100);
    const size_t to = std::min(wav.left.size(), static_cast<size_t>(to_s * 44100));
    size_t n = 0;
    for (size_t i = from + 1; i < to; ++i)
        n += (wav.left[i - 1] < 0) != (wav.left[i] < 0);
    return to > from ? double(n) / (double(to - from) / 44100) : 0;
}

TEST_F(RenderWav, AGsDrumPartMessageOfTheFileMakesItsChannelPlayDrums) {
    const std::filesystem::path song =
        corpus / "jazz-soft" / "test-sysex-gs-40-1x-15-drum-part-change.mid";
    if (!std::filesystem::exists(song)) GTEST_SKIP() << "no corpus song " << song;
    // Given the corpus song whose GS message (40 11 15 02) makes channel 1 a rhythm part
    // before four notes on it (48, 52, 55, 60: toms, cymbals and a bongo in a drum kit)
    // When it is rendered with its sysex and without
    const std::string with = file("with.wav"), without = file("without.wav");
    ASSERT_EQ(render("wav:" + with, song.string()), 0);
    ASSERT_EQ(render("wav:" + without, song.string(), "--no-sysex"), 0);
    const Wav drums = read_wav(with), piano = read_wav(without);
    ASSERT_TRUE(drums.ok && piano.ok);
    // Then with it the cymbals of notes 52 and 55 sound (noise), without it piano notes
    const double noisy = crossings_per_s(drums, 0.5, 1.5);
    const double tonal = crossings_per_s(piano, 0.5, 1.5);
    EXPECT_GT(noisy, 5000.0);
    EXPECT_LT(tonal, 3000.0);
    EXPECT_GT(noisy, 3 * tonal);
}

TEST_F(RenderWav, AnInterruptedRenderPutsTheWavRenderedSoFarInPlace) {
    // Given an hour-long organ note being rendered into a WAV
    Bytes t{0x00, 0xC0, 0x10, 0x00, 0x90, 0x45, 0x70};
    testsupport::append(t, testsupport::vlq(96 * 2 * 3600)); // an hour at two beats a second
    testsupport::append(t, {0x80, 0x45, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    const std::string midi = file("hour.mid");
    testsupport::write_bytes(midi, testsupport::smf0(t, 96));
    const std::string out = file("hour.wav");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "--render", ("wav:" + out).c_str(), midi.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // (the WAV being written has no name yet: its size is seen through the process)
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
        if (testsupport::open_file_size(pid, temp_.path()) > 4'000'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // When SIGINT comes
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);

    // Then it ends with 128 + SIGINT, the WAV whole and in place, and no temporary left
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 128 + SIGINT);
    EXPECT_EQ(testsupport::file_names(temp_.path()),
              (std::vector<std::string>{"hour.mid", "hour.wav"}));
    const Wav wav = read_wav(out);
    ASSERT_TRUE(wav.ok);
    EXPECT_GT(wav.left.size(), 1'000'000u / 4);
    EXPECT_LT(wav.left.size(), size_t(3600) * 44100);
}

TEST_F(RenderE2e, AProgressLineOnATerminalNothingOnAFile) {
    SKIP_WITHOUT_TMUX();
    // Given a song of a few seconds
    testsupport::write_bytes(file("SONG.MID"), one_note_song(true));

    // When it is rendered with standard error on a file, Then nothing is said there
    std::string err;
    ASSERT_EQ(render("log:" + file("a.log"), file("SONG.MID"), "", &err), 0);
    EXPECT_EQ(err, "");

    // When it is rendered on a terminal, Then its last line tells the whole song done, its
    // length and the time it took
    tmux_test::Session s;
    ASSERT_TRUE(s.start({program, "--render", "log:" + file("b.log"), file("SONG.MID")}))
        << s.error();
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_NE(s.capture().find("SONG.MID: 100%  0:02 of song in "), std::string::npos)
        << s.capture();
    EXPECT_EQ(read_log(file("b.log")), read_log(file("a.log")));
}

TEST_F(RenderE2e, AProgressLineWiderThanTheTerminalKeepsToOneRow) {
    SKIP_WITHOUT_TMUX();
    // Given a song in a folder whose path is far wider than the terminal's 80 columns
    const std::string deep = file(std::string(70, 'd') + "/" + std::string(70, 'e'));
    std::filesystem::create_directories(deep);
    const std::string song = deep + "/SONG.MID";
    testsupport::write_bytes(song, one_note_song(true));

    struct Case {
        int cols;
        std::string shows; // what the row holds
        bool name;         // the row starts with the path's start, shortened
    };
    for (const Case& c : {Case{80, "eee/SONG.MID: 100%  0:02 of song in ", true},
                          Case{30, "100%  0:02 of song in", false}}) {
        SCOPED_TRACE(std::to_string(c.cols) + " columns");
        const int cols = c.cols;
        // When it is rendered on that terminal
        tmux_test::Options options;
        options.cols = cols;
        tmux_test::Session s(options);
        ASSERT_TRUE(s.start({program, "--render", "log:" + file("b.log"), song})) << s.error();
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 0);

        // Then the progress stands on one row: the path shortened in its middle, the
        // figures whole (on a narrow terminal the figures alone); no row holds a piece of
        // it wrapped
        const std::vector<std::string> rows = s.rows();
        int used = 0;
        for (const std::string& r : rows)
            used += r.empty() ? 0 : 1;
        EXPECT_EQ(used, 1) << s.capture();
        const std::string line = rows.empty() ? "" : rows[0];
        EXPECT_EQ(line.rfind(song.substr(0, 10), 0) == 0, c.name) << line;
        EXPECT_EQ(line.find("\u2026") != std::string::npos, c.name) << line;
        EXPECT_NE(line.find(c.shows), std::string::npos) << line;
        EXPECT_LT(platform::text_columns(line), cols) << line;
    }
}

} // namespace
