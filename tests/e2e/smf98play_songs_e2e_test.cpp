// smf98play on the songs and names a Linux user has: every track of a large file played
// into the log sink, names shown as ls shows them, the selector coming back where it was,
// and a stopped player that leaves the processor alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/smf_reference.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using tmux_test::Options;
using tmux_test::Session;

const std::string program = SMF98_BINARY_DIR "/smf98play";

// Notes of half a second for about a minute: a song that outlasts any test.
Bytes long_song() {
    Bytes t{0x00, 0xC0, 0x00};
    for (int i = 0; i < 120; ++i) {
        const auto key = static_cast<unsigned char>(48 + i % 24);
        t.insert(t.end(), {0x00, 0x90, key, 0x64, 0x83, 0x60, 0x80, key, 0x00});
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 480);
}

class Smf98playSongsE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_TMUX();
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        ASSERT_TRUE(temp_.made());
    }

    void write(const std::string& name, const Bytes& bytes) {
        testsupport::write_bytes(temp_.file(name), bytes);
    }

    Session& start(const std::vector<std::string>& args, const std::string& sink = "none") {
        Options options;
        options.cwd = dir_;
        options.env.push_back({"SMF98_MIDI_OUT", sink});
        session_ = std::make_unique<Session>(options);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(session_->start(argv)) << session_->error();
        return *session_;
    }

    std::string row(int y) const {
        const auto rows = session_->rows();
        return y <= static_cast<int>(rows.size()) ? rows[y - 1] : "";
    }

    void leave() {
        session_->send_keys({"q"});
        ASSERT_TRUE(session_->wait_for("ESC or q end")) << session_->capture();
        session_->send_keys({"Escape"});
        ASSERT_TRUE(session_->wait_exit()) << session_->capture();
        EXPECT_EQ(session_->exit_status(), 0);
    }

    testsupport::TempDir temp_{"smf98play-songs"};
    const std::string dir_{temp_.path()};
    std::unique_ptr<Session> session_;
};

TEST_F(Smf98playSongsE2e, AFileOf300TracksPlaysEveryTrackIntoTheLog) {
    // Given a format 1 file of 300 tracks and 150 KB
    const Bytes file = testsupport::make_song({1, 300, 96, 2, 400, 11});
    ASSERT_GT(file.size(), 122'880u);
    write("BIG.MID", file);

    // When smf98play plays it to its end into the log sink
    // (the old machine's player, as the reference reads it: channel messages, the first
    // tick's events together)
    Session& s = start({"--timer", "pc98", "--no-sysex", "BIG.MID"}, "log:" + dir_ + "/midi.log");
    ASSERT_TRUE(s.wait_for("BIG.MID  at end", 20s)) << s.capture();

    // Then the status line gave the loader's count, and the log holds every channel
    // message of every track, with its status byte, in the order of a reading of its own
    EXPECT_NE(row(26).find("  300 tracks  "), std::string::npos) << row(26);
    leave();
    Bytes logged;
    for (const testsupport::LogByte& b : testsupport::read_midi_log(dir_ + "/midi.log"))
        logged.push_back(static_cast<unsigned char>(b.byte));
    const Bytes want = testsupport::reference_bytes(testsupport::reference_play(file));
    ASSERT_GE(logged.size(), want.size());
    // After the song the player silences every channel (sustain off, all notes off).
    EXPECT_EQ(Bytes(logged.begin(), logged.begin() + long(want.size())), want);
}

TEST_F(Smf98playSongsE2e, NamesShowAsTheUserWroteThem) {
    const std::string music = "\xe3\x81\xbf\xe3\x82\x85\xe3\x83\xbc\xe3\x81\x98\xe3\x81\xa3"
                              "\xe3\x81\x8f.mid"; // six wide characters
    const std::string longname =
        "A very long name of a song that a game once had, track 7 (final version).mid";
    struct Case {
        const char* what;
        std::string name;
        std::string begins; // row 26 while it plays
    };
    const Case cases[] = {
        {"UTF-8", music, music + "  playing "},
        {"long", longname, "A very long name "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.name, long_song());
        // Given smf98play started on the file
        Session& s = start({c.name});
        ASSERT_TRUE(s.wait_for("playing")) << s.capture();
        // Then the status line begins with its real name, shortened in its middle when it
        // is long, and shows state, times, tempo and destination whole
        const std::string status = row(26);
        EXPECT_EQ(status.rfind(c.begins, 0), 0u) << status;
        EXPECT_NE(status.find("playing 0:0"), std::string::npos) << status;
        // (a minute by the file, as the exact timer plays it)
        EXPECT_NE(status.find("/1:00  tempo 100%  none  "), std::string::npos) << status;
        if (c.name == longname) {
            EXPECT_NE(status.find("\u2026"), std::string::npos) << status;
            EXPECT_NE(status.find("version).mid  playing"), std::string::npos) << status;
        }
        leave();
        std::filesystem::remove(temp_.file(c.name));
    }
}

TEST_F(Smf98playSongsE2e, TheSelectorNamesTheHighlightedAliasByItsNameAndComesBackOnIt) {
    // Given three songs, the second with a name the DOS grid shows as an alias
    write("alpha.mid", long_song());
    write("My Long Song Name.mid", long_song());
    write("zeta.mid", long_song());
    Session& s = start({});
    ASSERT_TRUE(s.wait_for("MYLONG~1.MID")) << s.capture();

    // When the highlight moves onto the alias, its real name is on the status line
    s.send_keys({"Right"});
    ASSERT_TRUE(s.wait_for("My Long Song Name.mid  " + dir_)) << s.capture();
    EXPECT_EQ(row(26).rfind("My Long Song Name.mid  ", 0), 0u) << row(26);

    // and the player calls it so
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("My Long Song Name.mid  stopped")) << s.capture();

    // Then after q the highlight stands on it again, with the status line naming it
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    EXPECT_EQ(row(26).rfind("My Long Song Name.mid  ", 0), 0u) << row(26);
    const std::string grid = s.capture(true);
    EXPECT_NE(grid.find("\x1b[7m    MYLONG~1.MID"), std::string::npos) << grid;
    s.send_keys({"Right"}); // and moves on from there
    ASSERT_TRUE(s.wait_for("zeta.mid  " + dir_)) << s.capture();
    s.send_keys({"Escape"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
}

// Processor time of every thread of the process so far, in nanoseconds.
uint64_t cpu_ns(int pid) {
    uint64_t sum = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(e.path() / "schedstat");
        uint64_t on_cpu = 0;
        if (in >> on_cpu) sum += on_cpu;
    }
    return sum;
}

TEST_F(Smf98playSongsE2e, AStoppedPlayerLeavesTheProcessorAlone) {
    if (!std::filesystem::exists("/proc/self/schedstat")) GTEST_SKIP() << "no schedstat";
    // Given a song playing, then stopped with z
    write("SONG.MID", long_song());
    Session& s = start({"SONG.MID"});
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
    s.send_keys({"z"});
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();
    const int pid = s.pid();
    ASSERT_GT(pid, 0);

    // When it stands stopped for three seconds, and three more after a tempo key
    for (const char* key : {"", "]"}) {
        SCOPED_TRACE(key);
        if (*key != '\0') {
            s.send_keys({key});
            ASSERT_TRUE(s.wait_for("tempo=")) << s.capture();
        }
        const uint64_t before = cpu_ns(pid);
        const auto since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double wall_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since)
                .count();
        // Then it used under 1% of a core
        EXPECT_LT(double(cpu_ns(pid) - before) / wall_ns, 0.01);
    }
    leave();
}

} // namespace
