// smf98play without a screen, end to end: the real program plays its FILEs in real time
// into a log, as a script runs it, and ends with the status a script reads.
#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/midi_log.h"
#include "support/open_files.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;
const std::string Play = SMF98_BINARY_DIR "/smf98play";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A song of one note on channel 1 of ticks ticks at 96 a quarter note (120 bpm).
Bytes one_note(uint32_t ticks, unsigned char key) {
    Bytes track{0x00, 0x90, key, 0x40};
    testsupport::append(track, testsupport::vlq(ticks));
    testsupport::append(track, Bytes{0x80, key, 0x00});
    testsupport::append(track, testsupport::end_of_track());
    return testsupport::smf0(track, 96);
}

// How many times the log holds a line of each of bytes in a row.
int times_logged(const std::string& log, const std::vector<std::string>& bytes) {
    std::vector<std::string> seen;
    for (const testsupport::LogByte& b : testsupport::parse_midi_log(log)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b.byte);
        seen.push_back(hex);
    }
    int count = 0;
    for (size_t i = 0; i + bytes.size() <= seen.size(); ++i) {
        if (std::equal(bytes.begin(), bytes.end(), seen.begin() + i)) ++count;
    }
    return count;
}

class NoScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        testsupport::write_bytes(path("a.mid"), one_note(48, 0x3C)); // a quarter of a second
        testsupport::write_bytes(path("b.mid"), one_note(48, 0x40));
        testsupport::write_bytes(path("text.mid"), Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'});
        std::filesystem::create_directory(path("folder"));
    }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // Runs the shell command line in the test's folder with the log as the output, with
    // no terminal; its status and standard error.
    int run(const std::string& line, std::string* err) const {
        const std::string command = "cd '" + temp_.path() +
                                    "' && export SMF98_MIDI_OUT=log:" + path("out.log") + " && " +
                                    line + " 2>" + path("err");
        const int raw = std::system(command.c_str());
        *err = slurp(path("err"));
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    testsupport::TempDir temp_{"smf98-noscreen"};
};

TEST_F(NoScreen, AScriptPlaysAPlaylistAndReadsTheStatus) {
    const std::string log = "log:" + path("out.log");
    const std::string usage = "\nTry 'smf98play --help'.\n";
    const struct {
        std::string args; // after the program, with the redirections
        int status;
        std::string err;
        int a_notes, b_notes; // the note-ons of a.mid and b.mid in the log
    } cases[] = {
        {"--no-screen a.mid b.mid", 0,
         "smf98play: a.mid: 0:00 on " + log + "\nsmf98play: b.mid: 0:00 on " + log + "\n", 1, 1},
        // A FILE that cannot be played is named, the others still play, and the status is 1
        {"--no-screen a.mid nope.mid text.mid b.mid", 1,
         "smf98play: a.mid: 0:00 on " + log +
             "\nsmf98play: nope.mid: can't read: No such file or directory"
             "\nsmf98play: text.mid: no MThd header found\nsmf98play: b.mid: 0:00 on " +
             log + "\n",
         1, 1},
        {"-q --no-screen a.mid nope.mid", 1,
         "smf98play: nope.mid: can't read: No such file or directory\n", 1, 0},
        // Without a terminal on standard output there is no screen, with no option
        {"-q b.mid a.mid >/dev/null", 0, "", 1, 1},
        // The song on standard input, through a pipe, as - or /dev/stdin
        {"-q - < a.mid", 0, "", 1, 0},
        {"cat b.mid | " + Play + " --quiet --no-screen /dev/stdin", 0, "", 0, 1},
        {"cat b.mid | " + Play + " --no-screen -q -- -", 0, "", 0, 1},
        // Standard input holds at most 64 MiB, as a file does
        {"head -c 67108865 /dev/zero | " + Play + " --no-screen -", 1,
         "smf98play: -: larger than 67108864 bytes\n", 0, 0},
        // Usage errors start nothing
        {"--no-screen", 2, "smf98play: --no-screen needs a FILE to play" + usage, 0, 0},
        {"--no-screen folder", 2, "smf98play: folder is a folder: --no-screen plays FILEs" + usage,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(path("out.log"));
        // When a script runs smf98play with the arguments and no terminal
        std::string err;
        const bool own_input = c.args.find('<') != std::string::npos;
        const bool piped = c.args.find(" | ") != std::string::npos;
        const std::string line = piped       ? c.args
                                 : own_input ? Play + " " + c.args
                                             : Play + " " + c.args + " </dev/null";
        const int status = run(line, &err);
        // Then the status, the lines on standard error and the notes played are as said
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, c.err);
        const std::string played = slurp(path("out.log"));
        EXPECT_EQ(times_logged(played, {"90", "3c", "40"}), c.a_notes) << played;
        EXPECT_EQ(times_logged(played, {"90", "40", "40"}), c.b_notes) << played;
        // And every song played ends with its note's note-off
        EXPECT_EQ(times_logged(played, {"80", "3c", "00"}), c.a_notes);
        EXPECT_EQ(times_logged(played, {"80", "40", "00"}), c.b_notes);
    }
}

TEST_F(NoScreen, ASignalLetsEveryNoteGoAndEndsWith128PlusTheSignal) {
    // A note held for nearly six minutes, longer than the test
    testsupport::write_bytes(path("long.mid"), one_note(0x0FFFFF / 16, 0x3C));
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::filesystem::remove(path("out.log"));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("SMF98_MIDI_OUT", ("log:" + path("out.log")).c_str(), 1);
            std::freopen("/dev/null", "w", stdout);
            std::freopen(path("err").c_str(), "w", stderr);
            ::execl(Play.c_str(), Play.c_str(), "--no-screen", path("long.mid").c_str(),
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        // When the note sounds (in the log, which has no name until it closes) and the
        // signal comes
        const auto so_far = [&] { return slurp(testsupport::open_unnamed_file(temp_.path())); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (times_logged(so_far(), {"90", "3c", "40"}) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(times_logged(so_far(), {"90", "3c", "40"}), 1);
        ::kill(pid, sig);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        // Then the status is 128 + the signal, and sustain and every note are let go on
        // every channel
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 128 + sig);
        const std::string played = slurp(path("out.log"));
        for (int ch = 0; ch < 16; ++ch) {
            char status[3];
            std::snprintf(status, sizeof status, "%02x", 0xB0 | ch);
            EXPECT_EQ(times_logged(played, {status, "40", "00"}), 1) << ch;
            EXPECT_EQ(times_logged(played, {status, "7b", "00"}), 1) << ch;
        }
    }
}

TEST_F(NoScreen, AFileThatCannotBeReadNeverOpensTheSelector) {
    SKIP_WITHOUT_TMUX();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"/nonexistent.mid"}, "smf98play: /nonexistent.mid: can't read: No such file"},
        {{"text.mid"}, "smf98play: text.mid: no MThd header found"},
        {{"nope.mid", "text.mid"}, "smf98play: text.mid: no MThd header found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Given a terminal, When smf98play is given only FILEs it cannot read
        tmux_test::Options options;
        options.cwd = temp_.path();
        options.env.push_back({"SMF98_MIDI_OUT", "none"});
        tmux_test::Session s(options);
        std::vector<std::string> argv{Play};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(s.start(argv)) << s.error();
        // Then it ends with status 1 and the message, and no selector was ever shown
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 1);
        ASSERT_TRUE(s.wait_for(c.message)) << s.capture();
        EXPECT_EQ(s.capture().find("ESC or q"), std::string::npos) << s.capture();
        EXPECT_EQ(s.query("#{alternate_on}"), "0");
    }
}

} // namespace
