// smf98play's command line end to end: the output chosen by option over the variable,
// the transposition, and --render to standard output, with the real program.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;
const std::string Play = SMF98_BINARY_DIR "/smf98play";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of a log, in order, as hex words ("90", "3c", ...).
std::vector<std::string> logged_bytes(const std::string& log) {
    std::vector<std::string> bytes;
    for (const testsupport::LogByte& b : testsupport::parse_midi_log(log)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b.byte);
        bytes.push_back(hex);
    }
    return bytes;
}

// Notes on channel 1 at keys 60 and 122, and on channel 10 at key 38, each a tick long.
Bytes three_notes() {
    const Bytes track{0x00, 0x90, 60,   0x40, 0x01, 0x80, 60,   0x00, 0x00, 0x90,
                      122,  0x40, 0x01, 0x80, 122,  0x00, 0x00, 0x99, 38,   0x40,
                      0x01, 0x89, 38,   0x00, 0x00, 0xFF, 0x2F, 0x00};
    return testsupport::smf0(track, 96);
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        testsupport::write_bytes(path("song.mid"), three_notes());
    }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // Runs smf98play with the arguments and the redirections in the test's folder, no
    // terminal, SMF98_MIDI_OUT=none; its status and standard error.
    int run(const std::string& args, std::string* err) const {
        const std::string command = "cd '" + temp_.path() + "' && SMF98_MIDI_OUT=none " + Play +
                                    " " + args + " </dev/null 2>" + path("err");
        const int raw = std::system(command.c_str());
        *err = slurp(path("err"));
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    testsupport::TempDir temp_{"smf98-cmdline"};
};

TEST_F(CommandLine, TheOutputOptionHoldsOverTheVariableAndIsNamedInMessages) {
    const std::string usage = "\nTry 'smf98play --help'.\n";
    const struct {
        std::string args;
        int status;
        std::string err_begins;
        bool logged; // out.log holds the song
    } cases[] = {
        {"-q -o log:out.log --no-screen song.mid", 0, "", true},
        {"-q --output=log:out.log song.mid >/dev/null", 0, "", true},
        {"-q -o log:/no/such/dir/x.log --no-screen song.mid", 2,
         "smf98play: -o log:/no/such/dir/x.log: ", false},
        {"-o mp3:x --no-screen song.mid", 2,
         "smf98play: -o takes synth[:SF2], alsa[:CLIENT:PORT], wav:FILE, log:FILE or none, "
         "not mp3:x" +
             usage,
         false},
        {"-p 128 --no-screen song.mid", 2, "smf98play: -p takes CLIENT:PORT, not 128" + usage,
         false},
        {"-o none -p 128:0 song.mid", 2, "smf98play: one output: -o or -p, once" + usage, false},
        {"-o log:out.log --render log:x.log song.mid", 2,
         "smf98play: --render chooses the output: not with -o" + usage, false},
        {"-o log:song.mid --no-screen song.mid", 2,
         "smf98play: -o log:song.mid writes song.mid, the song to play: refused", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(path("out.log"));
        std::string err;
        EXPECT_EQ(run(c.args, &err), c.status);
        EXPECT_EQ(err.rfind(c.err_begins, 0), 0u) << err;
        if (c.err_begins.empty()) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(std::filesystem::exists(path("out.log")), c.logged);
        if (c.logged) {
            EXPECT_EQ(logged_bytes(slurp(path("out.log"))).at(0), "90");
        }
    }
}

TEST_F(CommandLine, TransposeMovesEveryNoteButTheDrumsAndDropsKeysPastTheRange) {
    const struct {
        const char* semitones;
        std::vector<std::string> notes; // the note messages logged, in order
    } cases[] = {
        {"0",
         {"90", "3c", "40", "80", "3c", "00", "90", "7a", "40", "80", "7a", "00", "99", "26", "40",
          "89", "26", "00"}},
        // 122 + 12 is past 127: that note-on and its note-off both stay out
        {"12", {"90", "48", "40", "80", "48", "00", "99", "26", "40", "89", "26", "00"}},
        {"-60",
         {"90", "00", "40", "80", "00", "00", "90", "3e", "40", "80", "3e", "00", "99", "26", "40",
          "89", "26", "00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.semitones);
        // When the song is rendered transposed
        std::string err;
        ASSERT_EQ(
            run(std::string("--transpose ") + c.semitones + " --render log:out.log song.mid", &err),
            0)
            << err;
        // Then the notes are as said; what follows them is the player's silence at the end
        const std::vector<std::string> bytes = logged_bytes(slurp(path("out.log")));
        ASSERT_GE(bytes.size(), c.notes.size());
        EXPECT_EQ(std::vector<std::string>(bytes.begin(), bytes.begin() + c.notes.size()), c.notes);
    }
    for (const char* bad : {"128", "-128", "1.5", "x", ""}) {
        SCOPED_TRACE(bad);
        std::string err;
        EXPECT_EQ(run(std::string("--transpose '") + bad + "' --no-screen song.mid", &err), 2);
        EXPECT_EQ(err.rfind("smf98play: --transpose takes semitones from -127 to 127", 0), 0u)
            << err;
    }
}

TEST_F(CommandLine, RenderToStandardOutputWritesWhatRenderToAFileWrites) {
    // The render's unnamed file goes under TMPDIR
    std::filesystem::create_directory(path("tmp"));
    const std::string tmp = "TMPDIR=" + path("tmp") + " ";
    for (const std::string kind : {"wav", "log"}) {
        SCOPED_TRACE(kind);
        // When the song is rendered into a file, and to standard output
        std::string err;
        ASSERT_EQ(run("--render " + kind + ":file." + kind + " song.mid", &err), 0) << err;
        const std::string piped = "cd '" + temp_.path() + "' && " + tmp + Play + " --render " +
                                  kind + ":- song.mid >piped." + kind + " 2>err";
        ASSERT_EQ(std::system(piped.c_str()), 0) << slurp(path("err"));
        // Then the bytes are the same
        const std::string file = slurp(path("file." + kind));
        EXPECT_GT(file.size(), 44u);
        EXPECT_EQ(slurp(path("piped." + kind)), file);
    }
    // A reader that goes away before the end is a write that failed, said, status 2
    const std::string gone = "cd '" + temp_.path() + "' && (" + tmp + Play +
                             " --render wav:- song.mid 2>err; echo $? >status) | true";
    ASSERT_EQ(std::system(gone.c_str()), 0);
    EXPECT_EQ(slurp(path("status")), "2\n");
    EXPECT_EQ(slurp(path("err")),
              "smf98play: --render wav:-: can't write standard output: Broken pipe\n");
    // And nothing is left in the temporary folder
    EXPECT_TRUE(std::filesystem::is_empty(path("tmp")));
}

TEST_F(CommandLine, RenderToStandardOutputIsRefusedOnATerminal) {
    SKIP_WITHOUT_TMUX();
    tmux_test::Options options;
    options.cwd = temp_.path();
    tmux_test::Session s(options);
    ASSERT_TRUE(s.start({Play, "--render", "log:-", "song.mid"})) << s.error();
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 2);
    EXPECT_TRUE(s.wait_for("smf98play: --render log:-: standard output is a terminal: nothing "
                           "written"))
        << s.capture();
}

// The times of a log's lines, in microseconds, read by the log's one reader.
std::vector<long> logged_times(const std::string& log) {
    std::vector<long> times;
    for (const testsupport::LogByte& b : testsupport::parse_midi_log(log))
        times.push_back(static_cast<long>(b.time_us));
    return times;
}

TEST_F(CommandLine, TempoHoldsOverTheFilesTempoEvents) {
    // A quarter note of one second by the file's tempo event (1,000,000 us), at 96 ticks
    const Bytes track{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0x90, 0x3C,
                      0x40, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    testsupport::write_bytes(path("slow.mid"), testsupport::smf0(track, 96));
    const struct {
        const char* percent;
        long note_us; // from the note-on to its note-off
    } cases[] = {{"100", 1'000'000}, {"50", 2'000'000}, {"200", 500'000}, {"1000", 100'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        std::string err;
        ASSERT_EQ(run(std::string("--tempo ") + c.percent + " --render log:out.log slow.mid", &err),
                  0)
            << err;
        // The note-on's three bytes, then the note-off's at the tempo asked, to the count
        const std::vector<long> times = logged_times(slurp(path("out.log")));
        ASSERT_GE(times.size(), 6u);
        EXPECT_NEAR(times[3] - times[0], c.note_us, 1);
    }
    for (const char* bad : {"0", "1001", "50%", "x"}) {
        SCOPED_TRACE(bad);
        std::string err;
        EXPECT_EQ(run(std::string("--tempo ") + bad + " --no-screen slow.mid", &err), 2);
        EXPECT_EQ(err.rfind("smf98play: --tempo takes a percentage from 1 to 1000, not ", 0), 0u)
            << err;
    }
    std::string err;
    EXPECT_EQ(run("--tempo 50 --timer pc98 --no-screen slow.mid", &err), 2);
    EXPECT_EQ(err.rfind("smf98play: --tempo holds over the file's tempo with --timer exact", 0), 0u)
        << err;
}

// The loudest sample of a 16-bit stereo WAV written by the render (44-byte header).
int loudest(const std::string& wav) {
    int peak = 0;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        const int16_t v = static_cast<int16_t>(static_cast<unsigned char>(wav[i]) |
                                               static_cast<unsigned char>(wav[i + 1]) << 8);
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

TEST_F(CommandLine, GainScalesTheWavByItsDecibels) {
    // When the same song is rendered at the default gain and 6 dB above and below it
    std::string err;
    int peak[3] = {};
    const char* gains[] = {"-20", "-14", "-26"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run(std::string("--gain ") + gains[i] + " --render wav:g.wav song.mid", &err), 0)
            << err;
        peak[i] = loudest(slurp(path("g.wav")));
    }
    ASSERT_EQ(run("--render wav:default.wav song.mid", &err), 0) << err;
    // Then the default is -20 dB, and 6 dB doubles or halves the level (to 2%)
    EXPECT_EQ(loudest(slurp(path("default.wav"))), peak[0]);
    ASSERT_GT(peak[0], 300);
    EXPECT_NEAR(double(peak[1]) / peak[0], 1.995, 0.04);
    EXPECT_NEAR(double(peak[2]) / peak[0], 0.501, 0.01);
    for (const char* bad : {"21", "-61", "loud", "nan", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(std::string("--gain ") + bad + " --render wav:g.wav song.mid", &err), 2);
        EXPECT_EQ(err.rfind("smf98play: --gain takes decibels from -60 to 20, not ", 0), 0u) << err;
    }
}

bool has_sequencer() {
    return std::filesystem::exists("/dev/snd/seq");
}

TEST_F(CommandLine, ListAndPortWithoutASequencerSaySoAndFail) {
    if (has_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer (/dev/snd/seq)";
    std::string err;
    EXPECT_EQ(run("-l >out.txt", &err), 1);
    EXPECT_EQ(err.rfind("smf98play: -l: no ALSA sequencer: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(slurp(path("out.txt")), "");
    // And a port cannot be opened, the message naming -p and its value as given
    EXPECT_EQ(run("-p 128:0 --no-screen song.mid", &err), 2);
    EXPECT_EQ(err.rfind("smf98play: -p 128:0: cannot open the ALSA sequencer: ", 0), 0u) << err;
}

TEST_F(CommandLine, ListShowsTheSequencersPortsThatTakeMidi) {
    if (!has_sequencer()) GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq)";
    std::string err;
    ASSERT_EQ(run("--list >out.txt", &err), 0) << err;
    // A header, then one "CLIENT:PORT  client  port" line per port
    std::istringstream out(slurp(path("out.txt")));
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(line.rfind(" Port    Client name", 0), 0u) << line;
    const std::regex port_line(R"( *\d+:\d+ +\S.*)");
    while (std::getline(out, line))
        EXPECT_TRUE(std::regex_match(line, port_line)) << line;
}

} // namespace
