// The three programs as a careless or hostile user runs them: no byte of an argument or a
// variable reaches the terminal raw, standard output that is an input is refused, the
// MIDI output's file is never the song, and an answer that cannot be written fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;

const std::string Smf98 = SMF98_BINARY_DIR "/smf98";
const std::string Play = SMF98_BINARY_DIR "/smf98play";
const std::string Split = SMF98_BINARY_DIR "/smf98split";

// Hostile bytes: a terminal title sequence ended by BEL, and bytes that are no UTF-8.
const std::string Hostile = "\x1b]0;pwned\x07\xff\xc3";

struct Ran {
    int status = -1;
    std::string err;
};

// How standard output is opened for a run: by path with these open flags, or /dev/null.
struct Out {
    std::string path = "/dev/null";
    int flags = O_WRONLY;
};

// Runs argv in dir with the variables set (an empty value unsets), standard input from
// /dev/null and standard output as out; its status and standard error.
Ran run(const std::vector<std::string>& argv, const std::string& dir,
        const std::vector<std::pair<std::string, std::string>>& env = {}, const Out& out = {}) {
    const std::string err_path = dir + "/.stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.path.c_str(), out.flags);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    Ran r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.err = testsupport::read_file(err_path);
    ::unlink(err_path.c_str());
    return r;
}

bool has_raw_control(const std::string& text) {
    return text.find('\x1b') != std::string::npos || text.find('\x07') != std::string::npos;
}

// A small format 0 song: two notes on two channels.
Bytes song() {
    return testsupport::smf0(Bytes{0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x00, 0x91,
                                   0x40, 0x40, 0x60, 0x81, 0x40, 0x00, 0x00, 0xFF, 0x2F, 0x00},
                             0x0060);
}

class OutputSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& p : {Smf98, Play, Split}) {
            if (!std::filesystem::exists(p)) GTEST_SKIP() << p << " is not built";
        }
        ASSERT_TRUE(temp_.made());
        testsupport::write_bytes(path("song.mid"), song());
    }
    std::string path(const std::string& name) const { return temp_.file(name); }

    testsupport::TempDir temp_{"smf98-safety"};
    const std::string dir_{temp_.path()};
};

TEST_F(OutputSafety, HostileBytesNeverReachStandardErrorRaw) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        // What standard error shows of the bytes: all of them, or for a short option the
        // one byte that names it
        std::string escaped = "\\e]0;pwned\\x07\\xff\\xc3";
    };
    const std::string none = "/no/such/dir/";
    const Case cases[] = {
        {"smf98play folder in a playlist", {Play, "song.mid", Hostile + "dir"}, {}, 2},
        {"smf98play reset", {Play, "--reset", Hostile, "song.mid"}, {}, 2},
        {"smf98play option", {Play, "--" + Hostile}, {}, 2},
        {"smf98play short option", {Play, "-" + Hostile + ".mid"}, {}, 2, "unknown option -\\e\n"},
        {"smf98play render value", {Play, "--render", "x" + Hostile, "song.mid"}, {}, 2},
        {"smf98play render file", {Play, "--render=log:" + none + Hostile, "song.mid"}, {}, 2},
        {"smf98play render song", {Play, "--render", "log:out.log", Hostile + ".mid"}, {}, 1},
        {"smf98play unknown output", {Play}, {{"SMF98_MIDI_OUT", Hostile}}, 2},
        {"smf98play log output", {Play}, {{"SMF98_MIDI_OUT", "log:" + none + Hostile}}, 2},
        {"smf98play wav output", {Play}, {{"SMF98_MIDI_OUT", "wav:" + none + Hostile}}, 2},
        {"smf98 unknown output", {Smf98}, {{"SMF98_MIDI_OUT", Hostile + ":x"}}, 2},
        {"smf98 log output", {Smf98}, {{"SMF98_MIDI_OUT", "log:" + none + Hostile}}, 2},
        {"smf98split option",
         {Split, "-" + Hostile + ".mid", "out.mid"},
         {},
         2,
         "unknown option -\\e\n"},
        {"smf98split input", {Split, Hostile + ".mid", "out.mid"}, {}, 1},
        {"smf98split output", {Split, "song.mid", none + Hostile + ".mid"}, {}, 1},
        {"smf98split folder", {Split, "-d", none + Hostile, "song.mid"}, {}, 1},
        {"smf98split inputs", {Split, "-d", ".", Hostile + "a.mid", Hostile + "b.mid"}, {}, 1},
    };
    std::filesystem::create_directory(path(Hostile + "dir"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // When the program meets the bytes
        const Ran r = run(c.argv, dir_, c.env);
        // Then it fails as it should, names them escaped, and no ESC or BEL is written
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(has_raw_control(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.escaped), std::string::npos) << r.err;
    }
}

TEST_F(OutputSafety, HostileNamesLeaveTheTerminalAsItWas) {
    SKIP_WITHOUT_TMUX();
    // A real song under a hostile name, to be played with its name on the status line, and
    // a folder under one
    testsupport::write_bytes(path(Hostile + "song.mid"), song());
    std::filesystem::create_directory(path(Hostile + "dir"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string shown;              // what the pane shows once the name has been written
        std::vector<std::string> leave; // the keys that end the program
        int status;
    };
    const Case cases[] = {
        {"usage error on the terminal", {"song.mid", Hostile + "dir"}, "is a folder", {}, 2},
        {"unknown option on the terminal", {"--" + Hostile}, "unknown option", {}, 2},
        {"a name that cannot be opened",
         {Hostile + ".mid"},
         "\\e]0;pwned\\x07\\xff\\xc3.mid: can't read",
         {},
         1},
        {"a song's name on the status line",
         {Hostile + "song.mid"},
         "\\e]0;pwned\\x07\\xff\\xc3song.mid",
         {"q", "q"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a pane in the test's folder
        tmux_test::Options options;
        options.cwd = dir_;
        options.env.push_back({"SMF98_MIDI_OUT", "none"});
        tmux_test::Session s(options);
        // When smf98play is given the hostile name
        std::vector<std::string> argv{Play};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(s.start(argv)) << s.error();
        // (what is written before this text has been read by the terminal)
        ASSERT_TRUE(s.wait_for(c.shown)) << s.capture();
        const std::string title = s.query("#{pane_title}");
        for (const std::string& key : c.leave) {
            s.send_keys({key});
            if (&key != &c.leave.back()) {
                ASSERT_TRUE(s.wait_for("ESC or q")) << s.capture();
            }
        }
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        // Then the pane's title is not what the name asked for
        EXPECT_EQ(title.find("pwned"), std::string::npos) << title;
        EXPECT_EQ(s.exit_status(), c.status);
    }
}

TEST_F(OutputSafety, StandardOutputThatIsAnInputIsRefused) {
    const Bytes original = testsupport::read_bytes(path("song.mid"));
    ASSERT_EQ(::link(path("song.mid").c_str(), path("hard.mid").c_str()), 0);
    ASSERT_EQ(::symlink("song.mid", path("soft.mid").c_str()), 0);
    struct Case {
        const char* shape;
        std::vector<std::string> args;
        Out out;
    };
    // (The shell's > truncates before the program starts; here the descriptor is open for
    // writing without that.)
    const Case cases[] = {
        {"> song.mid", {"song.mid", "-"}, {path("song.mid"), O_WRONLY}},
        {">> song.mid", {"song.mid", "-"}, {path("song.mid"), O_WRONLY | O_APPEND}},
        {"1<> song.mid", {"song.mid", "-"}, {path("song.mid"), O_RDWR}},
        {">> its hard link", {"song.mid", "-"}, {path("hard.mid"), O_WRONLY | O_APPEND}},
        {"1<> a link to it", {"song.mid", "-"}, {path("soft.mid"), O_RDWR}},
        {"input by a link, >> song.mid",
         {"soft.mid", "-"},
         {path("song.mid"), O_WRONLY | O_APPEND}},
        {"- < song.mid, 1<> song.mid", {"-", "-"}, {path("song.mid"), O_RDWR}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        // When smf98split converts to a standard output that is its input
        Ran r;
        if (std::string(c.args[0]) == "-") {
            // standard input from the song itself
            const std::string cmd =
                "cd '" + dir_ + "' && exec '" + Split + "' - - < song.mid 1<> song.mid 2> .err";
            const int raw = std::system(cmd.c_str());
            r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            r.err = testsupport::read_file(path(".err"));
        } else {
            r = run({Split, c.args[0], c.args[1]}, dir_, {}, c.out);
        }
        // Then it is refused with the usual message, and the input is as it was
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("standard output is the input"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("never replaced: nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::read_bytes(path("song.mid")), original);
    }
    // And a standard output that is another file is written
    testsupport::write_bytes(path("other.mid"), Bytes{});
    const Ran ok = run({Split, "song.mid", "-"}, dir_, {}, {path("other.mid"), O_WRONLY});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_GT(testsupport::read_bytes(path("other.mid")).size(), original.size());
}

TEST_F(OutputSafety, TheMidiOutputsFileIsNeverTheSong) {
    const Bytes original = testsupport::read_bytes(path("song.mid"));
    ASSERT_EQ(::symlink("song.mid", path("link.mid").c_str()), 0);
    for (const char* sink : {"log:song.mid", "wav:song.mid", "log:link.mid"}) {
        for (const char* arg : {"song.mid", "link.mid"}) {
            SCOPED_TRACE(std::string(sink) + " " + arg);
            // When smf98play is to play the file that its MIDI output writes
            const Ran r = run({Play, arg}, dir_, {{"SMF98_MIDI_OUT", sink}});
            // (also as one of a playlist)
            const Ran listed = run({Play, "other.mid", arg}, dir_, {{"SMF98_MIDI_OUT", sink}});
            EXPECT_EQ(listed.status, 2) << listed.err;
            EXPECT_NE(listed.err.find("SMF98_MIDI_OUT writes"), std::string::npos) << listed.err;
            // Then it refuses before anything starts, naming the file, and the song is whole
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("SMF98_MIDI_OUT writes " + std::string(sink + 4)),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(testsupport::read_bytes(path("song.mid")), original);
            // And a render into it is refused the same way
            const Ran render = run({Play, "--render", sink, arg}, dir_);
            EXPECT_EQ(render.status, 2) << render.err;
            EXPECT_NE(render.err.find("--render writes " + std::string(sink + 4)),
                      std::string::npos)
                << render.err;
            EXPECT_EQ(testsupport::read_bytes(path("song.mid")), original);
        }
    }
}

TEST_F(OutputSafety, AnAnswerThatCannotBeWrittenFails) {
    for (const std::string& program : {Smf98, Play, Split}) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(program + " " + option);
            // When the answer goes to a full device, then to one that takes it
            const Ran full = run({program, option}, dir_, {}, {"/dev/full", O_WRONLY});
            const Ran fine = run({program, option}, dir_, {}, {"/dev/null", O_WRONLY});
            // Then the first fails with a message, the second succeeds in silence
            EXPECT_EQ(full.status, 1);
            EXPECT_NE(full.err.find("write error: No space left on device"), std::string::npos)
                << full.err;
            EXPECT_EQ(fine.status, 0);
            EXPECT_EQ(fine.err, "");
        }
    }
}

} // namespace
