// The three programs as a careless or hostile user runs them: no byte of an argument or a
// variable reaches the terminal raw, standard output that is an input is refused, the
// MIDI output's file is never the song, an answer that cannot be written fails, and every
// writer of an output file treats every kind of target alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sinks/midi_sink.h"

#include "support/midi_log.h"
#include "support/open_files.h"
#include "support/smf_bytes.h"
#include "support/soundfont_bytes.h"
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

// Starts argv in dir with the variables set (an empty value unsets), standard input from
// in_fd (closed here), standard output as out and standard error as the file err_path
// (created or emptied); keep_fd (a pipe's other end) is not the program's. Its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::pair<std::string, std::string>>& env, int in_fd, const Out& out,
            const std::string& err_path, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (keep_fd >= 0) ::close(keep_fd);
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        const int o = ::open(out.path.c_str(), out.flags, 0644);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(in_fd, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    if (in_fd >= 0) ::close(in_fd);
    return pid;
}

// Runs argv in dir with the variables set (an empty value unsets), standard input from
// /dev/null and standard output as out; its status and standard error.
Ran run(const std::vector<std::string>& argv, const std::string& dir,
        const std::vector<std::pair<std::string, std::string>>& env = {}, const Out& out = {}) {
    const std::string err_path = dir + "/.stderr";
    const pid_t pid = spawn(argv, dir, env, ::open("/dev/null", O_RDONLY), out, err_path);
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

// ---- Every writer meets every kind of target alike ----

// What a folder holds, entry by entry: the kind, and a regular file's mode and bytes or a
// link's target. Two snapshots are equal when nothing in the folder changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& name : testsupport::file_names(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string what;
        if (S_ISLNK(st.st_mode)) {
            what = "link to " + std::filesystem::read_symlink(path).string();
        } else if (S_ISREG(st.st_mode)) {
            what = "file " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_ino) +
                   " " + testsupport::read_file(path);
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto& [inner, kind] : snapshot(path))
                out[name + "/" + inner] = kind;
            what = "folder";
        } else {
            what = "special " + std::to_string(st.st_mode & S_IFMT);
        }
        out[name] = what;
    }
    return out;
}

// A socket bound at path and left there (its descriptor closed).
bool make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// The five writers of an output file: the two renders, the two sinks of a playing player,
// and smf98split.
enum class Writer { render_wav, render_log, play_wav, play_log, split };

struct WriterRun {
    Writer writer;
    const char* name;
    int refused_status;
};
constexpr WriterRun Writers[] = {
    {Writer::render_wav, "--render wav:", 2},
    {Writer::render_log, "--render log:", 2},
    {Writer::play_wav, "SMF98_MIDI_OUT=wav:", 2},
    {Writer::play_log, "SMF98_MIDI_OUT=log:", 2},
    {Writer::split, "smf98split", 1},
};

// Whether bytes are what the writer writes: a WAV, a log of bytes, a MIDI file.
bool looks_written(Writer w, const std::string& bytes) {
    switch (w) {
    case Writer::render_wav:
    case Writer::play_wav:
        return bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0;
    case Writer::render_log:
    case Writer::play_log:
        return !bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9' && bytes.back() == '\n';
    case Writer::split:
        return bytes.compare(0, 4, "MThd") == 0;
    }
    return false;
}

// A song of two seconds: long enough to be seen playing before q stops it.
Bytes two_second_song() {
    Bytes t{0x00, 0x90, 0x3C, 0x40};
    testsupport::append(t, testsupport::vlq(96 * 2 * 2));
    testsupport::append(t, {0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 96);
}

TEST_F(OutputSafety, EveryWriterRefusesAndReplacesEveryKindOfTargetAlike) {
    const bool root = ::geteuid() == 0;
    const bool as_nobody = root && ::access("/usr/bin/setpriv", X_OK) == 0;
    const bool soundfont = !platform::midi_sink_find_soundfont().empty();
    struct Kind {
        const char* what;
        std::string target;  // the name given
        std::string written; // the file that is written when accepted
        bool accepted;
        bool unprivileged = false; // the writer runs as nobody
        void (*make)(const std::string& dir) = nullptr;
    };
    const Kind kinds[] = {
        {"a new name", "new.out", "new.out", true},
        {"a regular file", "old.out", "old.out", true, false,
         [](const std::string& d) {
             testsupport::write_file(d + "/old.out", "old");
             ::chmod((d + "/old.out").c_str(), 0640);
         }},
        {"a link to a regular file", "link.out", "real/data.out", true, false,
         [](const std::string& d) {
             std::filesystem::create_directory(d + "/real");
             testsupport::write_file(d + "/real/data.out", "data");
             std::filesystem::create_symlink("real/data.out", d + "/link.out");
         }},
        {"a name whose .part is a link to a precious file", "side.out", "side.out", true, false,
         [](const std::string& d) {
             testsupport::write_file(d + "/precious.txt", "precious");
             std::filesystem::create_symlink("precious.txt", d + "/side.out.part");
         }},
        {"a name whose .part is the song", "song", "song", true, false,
         [](const std::string& d) { std::filesystem::rename(d + "/song.mid", d + "/song.part"); }},
        {"a dangling link", "dangling.out", "", false, false,
         [](const std::string& d) {
             std::filesystem::create_symlink("nowhere", d + "/dangling.out");
         }},
        {"a FIFO", "fifo.out", "", false, false,
         [](const std::string& d) { ::mkfifo((d + "/fifo.out").c_str(), 0644); }},
        {"a character device", root ? "null.out" : "/dev/null", "", false, false,
         [](const std::string& d) {
             if (::geteuid() == 0)
                 ::mknod((d + "/null.out").c_str(), S_IFCHR | 0666, makedev(1, 3));
         }},
        {"a socket", "sock.out", "", false, false,
         [](const std::string& d) { make_socket(d + "/sock.out"); }},
        {"a directory", "dir.out", "", false, false,
         [](const std::string& d) { std::filesystem::create_directory(d + "/dir.out"); }},
        {"a missing folder's file", "nodir/x.out", "", false},
        {"a name ending in /", "nodir/", "", false},
        {"a link to a directory", "todir.out", "", false, false,
         [](const std::string& d) {
             std::filesystem::create_directory(d + "/sub");
             std::filesystem::create_symlink("sub", d + "/todir.out");
         }},
        {"a 0444 file, as an unprivileged user", "ro.out", "", false, true,
         [](const std::string& d) {
             testsupport::write_file(d + "/ro.out", "read only");
             ::chmod((d + "/ro.out").c_str(), 0444);
         }},
        {"a 0444 file, as its owner", "ro.out", "ro.out", root, false,
         [](const std::string& d) {
             testsupport::write_file(d + "/ro.out", "read only");
             ::chmod((d + "/ro.out").c_str(), 0444);
         }},
        {"the song under a hard link", "hard.out", "", false, false,
         [](const std::string& d) {
             ::link((d + "/song.mid").c_str(), (d + "/hard.out").c_str());
         }},
        {"the song under a symbolic link", "sym.out", "", false, false,
         [](const std::string& d) { std::filesystem::create_symlink("song.mid", d + "/sym.out"); }},
        {"the song itself", "song.mid", "", false},
    };
    int n = 0;
    for (const WriterRun& w : Writers) {
        const bool wav = w.writer == Writer::render_wav || w.writer == Writer::play_wav;
        const bool playing = w.writer == Writer::play_wav || w.writer == Writer::play_log;
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(w.name) + " on " + k.what);
            if (k.unprivileged && !as_nobody && root) continue; // no way to drop privilege
            if (wav && k.accepted && !soundfont) continue;      // nothing to render with
            if (playing && k.accepted && !tmux_test::available()) continue;
            // Given a folder of its own with the song and the target
            const std::string dir = path("case" + std::to_string(n++));
            std::filesystem::create_directory(dir);
            testsupport::write_bytes(dir + "/song.mid", two_second_song());
            if (k.make != nullptr) k.make(dir);
            std::string song =
                std::filesystem::exists(dir + "/song.mid") ? "song.mid" : "song.part";
            if (k.unprivileged) {
                ::chmod(dir.c_str(), 0777);
                ::chmod((dir + "/song.mid").c_str(), 0644);
            }
            auto before = snapshot(dir);

            // When the writer writes to it
            int status = -1;
            std::string err;
            const std::string value = (wav ? "wav:" : "log:") + k.target;
            if (playing && k.accepted) {
                // a player on a terminal, stopped with q and left with ESC
                tmux_test::Options options;
                options.cwd = dir;
                options.env.push_back({"SMF98_MIDI_OUT", value});
                tmux_test::Session s(options);
                ASSERT_TRUE(s.start({Play, song})) << s.error();
                ASSERT_TRUE(s.wait_for("playing")) << s.capture();
                s.send_keys({"q"});
                ASSERT_TRUE(s.wait_for("ESC or q")) << s.capture();
                s.send_keys({"Escape"});
                ASSERT_TRUE(s.wait_exit()) << s.capture();
                status = s.exit_status();
                err = s.capture();
            } else {
                std::vector<std::string> argv;
                if (k.unprivileged && root)
                    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
                std::vector<std::pair<std::string, std::string>> env;
                if (w.writer == Writer::split) {
                    argv.insert(argv.end(), {Split, song, k.target});
                } else if (playing) {
                    argv.insert(argv.end(), {Play, song});
                    env.push_back({"SMF98_MIDI_OUT", value});
                } else {
                    argv.insert(argv.end(), {Play, "--render", value, song});
                }
                const Ran r = run(argv, dir, env);
                status = r.status;
                err = r.err;
            }

            // Then an accepted target holds the new output, and nothing else changed
            auto after = snapshot(dir);
            if (k.accepted) {
                EXPECT_EQ(status, 0) << err;
                EXPECT_TRUE(looks_written(w.writer, testsupport::read_file(dir + "/" + k.written)))
                    << testsupport::read_file(dir + "/" + k.written).substr(0, 40);
                struct stat st {};
                ASSERT_EQ(::stat((dir + "/" + k.written).c_str(), &st), 0);
                const auto old = before.find(k.written);
                if (old != before.end()) {
                    // a replacement keeps the old file's mode
                    EXPECT_EQ(old->second.rfind("file " + std::to_string(st.st_mode & 07777), 0),
                              0u)
                        << old->second;
                }
                before.erase(k.written);
                after.erase(k.written);
            } else {
                // And a refused one is said, naming it, with nothing on disk changed
                EXPECT_EQ(status, w.refused_status) << err;
                EXPECT_NE(err.find(k.target), std::string::npos) << err;
            }
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(OutputSafety, APlayerThatCannotStartItsScreenKeepsTheOldOutput) {
    SKIP_WITHOUT_TMUX();
    const bool soundfont = !platform::midi_sink_find_soundfont().empty();
    for (const char* value : {"log:old.out", "wav:old.out"}) {
        if (std::string(value).rfind("wav:", 0) == 0 && !soundfont) continue;
        SCOPED_TRACE(value);
        // Given an old output, and a player started on a terminal it cannot draw on
        ASSERT_TRUE(testsupport::write_file(path("old.out"), "old output\n"));
        const auto before = snapshot(dir_);
        tmux_test::Options options;
        options.cwd = dir_;
        options.env.push_back({"SMF98_MIDI_OUT", value});
        options.env.push_back({"TERM", "dumb"});
        tmux_test::Session s(options);
        ASSERT_TRUE(s.start({Play, "song.mid"})) << s.error();

        // When it gives up before anything plays
        ASSERT_TRUE(s.wait_exit()) << s.capture();

        // Then it says why, and the old output and the folder are as they were
        EXPECT_EQ(s.exit_status(), 1) << s.capture();
        EXPECT_NE(s.capture().find("terminal"), std::string::npos) << s.capture();
        EXPECT_EQ(snapshot(dir_), before);
    }
}

// ---- Signals at any point of a render ----

// A whole WAV: its header's sizes agree with the file's.
bool whole_wav(const std::string& bytes) {
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    return bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0 && le32(4) == bytes.size() - 8 &&
           le32(40) == bytes.size() - 44;
}

// A whole log: lines of a time and a byte in hex, the last one ended (none before the
// first byte).
bool whole_log(const std::string& bytes) {
    // Every line whole: "deadline_us byte late_us", nothing after the last.
    if (bytes.empty()) return true;
    if (bytes.back() != '\n') return false;
    return testsupport::parse_midi_log(bytes).size() ==
           static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The songs a render is still busy with when a signal comes: an hour-long organ note for
// a WAV (the synthesizer renders it), and for a log a note on and off on every tick for
// an hour of song.
Bytes hour_note_song() {
    Bytes t{0x00, 0xC0, 0x10, 0x00, 0x90, 0x45, 0x70};
    testsupport::append(t, testsupport::vlq(96 * 2 * 3600));
    testsupport::append(t, {0x80, 0x45, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 96);
}
Bytes dense_song() {
    Bytes t;
    for (int i = 0; i < 96 * 2 * 3600 / 2; ++i)
        testsupport::append(t, {0x00, 0x90, 0x3C, 0x40, 0x01, 0x80, 0x3C, 0x00});
    testsupport::append(t, {0x01, 0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 96);
}

// The termination signals at their default action while it lives: a shell's background
// job ignores SIGINT, nohup SIGHUP, and a render inherits that until it sets its handlers.
class DefaultSignals {
  public:
    DefaultSignals() {
        for (size_t i = 0; i < std::size(signals_); ++i)
            old_[i] = std::signal(signals_[i], SIG_DFL);
    }
    ~DefaultSignals() {
        for (size_t i = 0; i < std::size(signals_); ++i)
            std::signal(signals_[i], old_[i]);
    }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;

  private:
    const int signals_[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    void (*old_[4])(int) = {};
};

TEST_F(OutputSafety, SignalsAtAnyPointOfARenderLeaveTheOldTargetOrAWholeNewOne) {
    // Rounds of each destination: a few here, SMF98_SIGNAL_ROUNDS for the long campaign
    // (bench/render_signals); the seed in SMF98_SIGNAL_SEED repeats one.
    const char* rounds_env = std::getenv("SMF98_SIGNAL_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 8;
    const char* seed_env = std::getenv("SMF98_SIGNAL_SEED");
    const unsigned seed =
        seed_env != nullptr ? static_cast<unsigned>(std::atol(seed_env)) : std::random_device{}();
    std::printf("signal rounds: %d, seed %u\n", rounds, seed);
    std::mt19937 random(seed);
    const size_t first_action = random();
    const bool soundfont = !platform::midi_sink_find_soundfont().empty();
    // What is sent: one signal, two (the second while the first is being handled), SIGKILL
    struct Action {
        const char* what;
        int first;
        int second; // 0: none
    };
    const Action actions[] = {
        {"SIGINT", SIGINT, 0},
        {"SIGTERM", SIGTERM, 0},
        {"SIGHUP", SIGHUP, 0},
        {"SIGINT, SIGTERM", SIGINT, SIGTERM},
        {"SIGTERM, SIGINT", SIGTERM, SIGINT},
        {"SIGINT twice", SIGINT, SIGINT},
        {"SIGKILL", SIGKILL, 0},
    };
    const DefaultSignals defaults;
    const Bytes songs[2] = {hour_note_song(), dense_song()};
    const std::string old_bytes = "the old target, byte for byte\n";
    struct Tally {
        int whole = 0, old = 0;
    } tally;
    for (int round = 0; round < rounds; ++round) {
        for (const bool wav : {true, false}) {
            if (wav && !soundfont) continue;
            // every action in turn, from a random one on
            const Action& a = actions[(first_action + round) % std::size(actions)];
            // a point of the render: at once, or once the output has grown this far
            const int64_t at_size =
                random() % 5 == 0 ? -1 : random() % (wav ? 6'000'000 : 3'000'000);
            SCOPED_TRACE(std::string(wav ? "wav" : "log") + ", round " + std::to_string(round) +
                         ", " + a.what + " at " + std::to_string(at_size));
            // Given an old target beside the song, and a render into it
            const std::string dir = path("signal" + std::to_string(round) + (wav ? "w" : "l"));
            std::filesystem::create_directory(dir);
            testsupport::write_bytes(dir + "/song.mid", songs[wav ? 0 : 1]);
            const std::string target = wav ? "out.wav" : "out.log";
            ASSERT_TRUE(testsupport::write_file(dir + "/" + target, old_bytes));
            const std::string value = (wav ? "wav:" : "log:") + target;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl(Play.c_str(), Play.c_str(), "--render", value.c_str(), "song.mid",
                        static_cast<char*>(nullptr));
                ::_exit(121);
            }
            // When the signal comes at that point
            int raw = 0;
            bool ended = false;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (at_size >= 0 && testsupport::open_file_size(pid, dir) < at_size &&
                   std::chrono::steady_clock::now() < give_up) {
                if (::waitpid(pid, &raw, WNOHANG) == pid) {
                    ended = true; // done before the point came
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!ended) {
                ::kill(pid, a.first);
                if (a.second != 0) {
                    // the second once the first has been taken
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ::kill(pid, a.second);
                }
                ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
            }

            // Then the folder holds the song and the target, nothing else
            EXPECT_EQ(testsupport::file_names(dir),
                      (std::vector<std::string>{wav ? "out.wav" : "out.log", "song.mid"}));
            const std::string now = testsupport::read_file(dir + "/" + target);
            // And the target is the old one byte for byte, or whole: after one signal (or a
            // second that came once the first had finished the output) the render's output
            // up to the signal, put in place
            const bool exited = WIFEXITED(raw);
            if (ended) {
                EXPECT_TRUE(exited && WEXITSTATUS(raw) == 0);
            } else if (exited) {
                EXPECT_EQ(WEXITSTATUS(raw), 128 + a.first);
                EXPECT_NE(a.first, SIGKILL);
            } else {
                // (one signal before the render set its handlers ends it as by default)
                EXPECT_TRUE(WIFSIGNALED(raw));
            }
            if (now == old_bytes) {
                ++tally.old;
                // (sent at once, one signal may come while the song loads: nothing written)
                EXPECT_FALSE(exited && a.second == 0 && a.first != SIGKILL && at_size >= 0)
                    << "one signal: the output is finished and put in place";
            } else {
                // (a second signal or SIGKILL may come once the output is in place)
                ++tally.whole;
                EXPECT_TRUE(wav ? whole_wav(now) : whole_log(now)) << now.size() << " bytes";
            }
            std::filesystem::remove_all(dir);
        }
    }
    std::printf("signal rounds: %d outputs put in place whole, %d old targets kept\n", tally.whole,
                tally.old);
}

// spawn with standard output to the file out_path, created or emptied.
pid_t start(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::pair<std::string, std::string>>& env, int in_fd,
            const std::string& out_path, const std::string& err_path, int keep_fd = -1) {
    return spawn(argv, dir, env, in_fd, Out{out_path, O_WRONLY | O_CREAT | O_TRUNC}, err_path,
                 keep_fd);
}

// Whether process pid has a handler of its own for sig, as /proc shows it.
bool catches(pid_t pid, int sig) {
    const std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    return (mask >> (sig - 1) & 1U) != 0;
}

TEST_F(OutputSafety, AWavOutputIsNeverTheSoundfont) {
    // A soundfont the synthesizer loads (no sound in it): without the refusal a render
    // would replace it with its WAV.
    testsupport::write_bytes(path("font.sf2"), testsupport::soundfont_bytes());
    ASSERT_EQ(::symlink("font.sf2", path("font-link.sf2").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* said;
    };
    const Case cases[] = {
        {{Play, "--render", "wav:font.sf2", "song.mid"},
         {{"SMF98_SOUNDFONT", "font.sf2"}},
         "--render writes font.sf2, the soundfont: refused"},
        {{Play, "--soundfont", "font.sf2", "--render", "wav:font-link.sf2", "song.mid"},
         {},
         "--render writes font-link.sf2, the soundfont: refused"},
        {{Play, "--no-screen", "-o", "wav:./font.sf2", "song.mid"},
         {{"SMF98_SOUNDFONT", "font.sf2"}},
         "-o wav:./font.sf2 writes ./font.sf2, the soundfont: refused"},
        {{Play, "--no-screen", "--soundfont", "font-link.sf2", "song.mid"},
         {{"SMF98_MIDI_OUT", "wav:font.sf2"}},
         "SMF98_MIDI_OUT writes font.sf2, the soundfont: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const auto before = snapshot(dir_);
        // When a WAV output would write the soundfont it is made with, under any name
        const Ran r = run(c.args, dir_, c.env);
        // Then it is refused before any work, naming the file, and nothing changed
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "smf98play: " + std::string(c.said) + "\n");
        EXPECT_EQ(snapshot(dir_), before);
    }
}

TEST_F(OutputSafety, ARenderToStandardOutputThatIsAnInputIsRefused) {
    ASSERT_EQ(::link(path("song.mid").c_str(), path("hard.mid").c_str()), 0);
    ASSERT_EQ(::symlink("song.mid", path("soft.mid").c_str()), 0);
    ASSERT_TRUE(testsupport::write_file(path("font.sf2"), "the soundfont, byte for byte"));
    struct Case {
        const char* shape;
        const char* value;
        const char* song;
        Out out;
        const char* said;
    };
    // (The shell's > truncates before the program starts; here the descriptor is open for
    // writing without that.)
    const Case cases[] = {
        {"log:- 1<> song.mid",
         "log:-",
         "song.mid",
         {path("song.mid"), O_RDWR},
         "standard output is song.mid, the song to play: refused"},
        {"wav:- >> its hard link",
         "wav:-",
         "song.mid",
         {path("hard.mid"), O_WRONLY | O_APPEND},
         "standard output is song.mid, the song to play: refused"},
        {"log:- of a link to it, 1<> song.mid",
         "log:-",
         "soft.mid",
         {path("song.mid"), O_RDWR},
         "standard output is soft.mid, the song to play: refused"},
        {"wav:- 1<> the soundfont",
         "wav:-",
         "song.mid",
         {path("font.sf2"), O_RDWR},
         "standard output is the soundfont font.sf2: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        const auto before = snapshot(dir_);
        // When smf98play renders to a standard output that is one of its inputs
        const Ran r = run({Play, "--render", c.value, c.song}, dir_,
                          {{"SMF98_SOUNDFONT", "font.sf2"}}, c.out);
        // Then it is refused before any work, saying why, and nothing in the folder changed
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "smf98play: --render " + std::string(c.value) + ": " + c.said + "\n");
        EXPECT_EQ(snapshot(dir_), before);
    }
    // And so is a song on standard input that standard output writes
    const auto before = snapshot(dir_);
    const std::string cmd = "cd '" + dir_ + "' && exec '" + Play +
                            "' --render log:- - < song.mid 1<> song.mid 2> ../stdin.err";
    const int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << raw;
    EXPECT_EQ(testsupport::read_file(dir_ + "/../stdin.err"),
              "smf98play: --render log:-: standard output is the song on standard input: "
              "refused\n");
    ::unlink((dir_ + "/../stdin.err").c_str());
    EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(OutputSafety, ARenderToStandardOutputLeavesNoFileAnywhere) {
    const bool soundfont = !platform::midi_sink_find_soundfont().empty();
    struct Action {
        const char* what;
        int first;
        int second; // 0: none
    };
    const Action actions[] = {
        {"SIGKILL", SIGKILL, 0},
        {"SIGINT twice", SIGINT, SIGINT},
        {"SIGTERM", SIGTERM, 0}, // the render so far, copied to standard output
    };
    for (const bool wav : {true, false}) {
        if (wav && !soundfont) continue;
        for (const Action& a : actions) {
            SCOPED_TRACE(std::string(wav ? "wav:- " : "log:- ") + a.what);
            // Given a long render to standard output, its temporary files under TMPDIR
            const std::string tmp = path("tmp");
            std::filesystem::create_directory(tmp);
            testsupport::write_bytes(path("long.mid"), wav ? hour_note_song() : dense_song());
            const int in = ::open("/dev/null", O_RDONLY);
            const pid_t pid = start({Play, "--render", wav ? "wav:-" : "log:-", "long.mid"}, dir_,
                                    {{"TMPDIR", tmp}}, in, path("out"), path("err"));
            ASSERT_GT(pid, 0);
            // When the signals come while it writes
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (testsupport::open_file_size(pid, tmp) < 200'000 &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::kill(pid, a.first);
            if (a.second != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::kill(pid, a.second);
            }
            int raw = 0;
            ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
            // Then nothing is left under TMPDIR nor beside the song
            EXPECT_EQ(testsupport::file_names(tmp), std::vector<std::string>{});
            EXPECT_EQ(testsupport::file_names(dir_),
                      (std::vector<std::string>{"err", "long.mid", "out", "song.mid", "tmp"}));
            // And standard output has the whole render so far after one signal, nothing
            // after SIGKILL (a second signal may cut the copy the first one started)
            const std::string out = testsupport::read_file(path("out"));
            if (a.second == 0 && a.first != SIGKILL) {
                EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + a.first) << raw;
                EXPECT_TRUE(wav ? whole_wav(out) : whole_log(out) && !out.empty()) << out.size();
            } else {
                // (the second signal may come once the first has ended the render)
                EXPECT_TRUE(
                    (WIFSIGNALED(raw) && WTERMSIG(raw) == (a.second ? a.second : a.first)) ||
                    (a.second != 0 && WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + a.first))
                    << raw;
                if (a.first == SIGKILL) {
                    EXPECT_EQ(out.size(), 0U);
                }
            }
            std::filesystem::remove_all(tmp);
        }
    }
}

TEST_F(OutputSafety, ASignalWhileARenderLoadsItsSongEndsItWithNothingWritten) {
    const Bytes bytes = song();
    ASSERT_TRUE(testsupport::write_file(path("old.log"), "the old log, byte for byte\n"));
    const testsupport::TempDir logs("smf98-load");
    struct Case {
        int sig;
        const char* value;
    };
    const Case cases[] = {{SIGINT, "log:old.log"},
                          {SIGTERM, "log:new.log"},
                          {SIGHUP, "log:-"},
                          {SIGTERM, "wav:new.wav"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + strsignal(c.sig));
        const auto before = snapshot(dir_);
        // Given a render of a song that comes through a pipe, half of it given so far
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = start({Play, "--render", c.value, "-"}, dir_, {}, pipe_fds[0],
                                logs.file("load.out"), logs.file("load.err"), pipe_fds[1]);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size() / 2),
                  static_cast<ssize_t>(bytes.size() / 2));
        // When a signal comes while the render reads its song (its handlers in place)
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!catches(pid, c.sig) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(catches(pid, c.sig)) << "no handler while the song loads";
        ::kill(pid, c.sig);
        // (and the rest of the song then comes)
        const size_t rest = bytes.size() - bytes.size() / 2;
        EXPECT_EQ(::write(pipe_fds[1], bytes.data() + bytes.size() / 2, rest),
                  static_cast<ssize_t>(rest));
        ::close(pipe_fds[1]);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        // Then it ends with 128 + the signal, nothing written and no file left
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + c.sig) << raw;
        EXPECT_EQ(snapshot(dir_), before);
        EXPECT_EQ(testsupport::read_file(logs.file("load.out")), "");
    }
}

TEST_F(OutputSafety, AFileTooLargeFailsNamingItAndKeepsTheOldTarget) {
    const bool soundfont = !platform::midi_sink_find_soundfont().empty();
    // Songs whose output passes the size limit: a WAV of two seconds, a log of a note on and
    // off on every tick for two seconds
    testsupport::write_bytes(path("two.mid"), two_second_song());
    Bytes dense;
    for (int i = 0; i < 96 * 2 * 2 / 2; ++i)
        testsupport::append(dense, {0x00, 0x90, 0x3C, 0x40, 0x01, 0x80, 0x3C, 0x00});
    testsupport::append(dense, {0x01, 0xFF, 0x2F, 0x00});
    testsupport::write_bytes(path("dense.mid"), testsupport::smf0(dense, 96));
    ASSERT_TRUE(testsupport::write_file(path("out"), "the old target, byte for byte\n"));
    struct Case {
        const char* what;
        bool wav;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* said; // how the message names the output
    };
    const Case cases[] = {
        {"--render wav:", true, {Play, "--render", "wav:out", "two.mid"}, {}, "--render wav:out"},
        {"--render log:",
         false,
         {Play, "--render", "log:out", "dense.mid"},
         {},
         "--render log:out"},
        {"SMF98_MIDI_OUT=wav: while playing",
         true,
         {Play, "--no-screen", "two.mid"},
         {{"SMF98_MIDI_OUT", "wav:out"}},
         "SMF98_MIDI_OUT=wav:out"},
        {"SMF98_MIDI_OUT=log: while playing",
         false,
         {Play, "--no-screen", "dense.mid"},
         {{"SMF98_MIDI_OUT", "log:out"}},
         "SMF98_MIDI_OUT=log:out"},
    };
    const testsupport::TempDir logs("smf98-fsize");
    for (const Case& c : cases) {
        if (c.wav && !soundfont) continue;
        SCOPED_TRACE(c.what);
        const auto before = snapshot(dir_);
        // When the output passes the size limit (SIGXFSZ left at its default: the program
        // ignores it itself)
        const int in = ::open("/dev/null", O_RDONLY);
        const pid_t run_pid = [&] {
            const pid_t p = ::fork();
            if (p == 0) {
                const rlimit limit{8 * 1024, 8 * 1024};
                std::signal(SIGXFSZ, SIG_DFL);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(122);
                for (const auto& [name, value] : c.env)
                    ::setenv(name.c_str(), value.c_str(), 1);
                const int o = ::open("/dev/null", O_WRONLY);
                const int e = ::open(logs.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (o < 0 || e < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(120);
                ::dup2(in, 0);
                ::dup2(o, 1);
                ::dup2(e, 2);
                std::vector<char*> args;
                for (const std::string& a : c.args)
                    args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                ::execv(args[0], args.data());
                ::_exit(121);
            }
            return p;
        }();
        ::close(in);
        ASSERT_GT(run_pid, 0);
        int raw = 0;
        ASSERT_EQ(::waitpid(run_pid, &raw, 0), run_pid);
        // Then the program fails with status 2, saying so and naming the file, and nothing in
        // the folder changed: the old target byte for byte, nothing beside it
        const std::string err = testsupport::read_file(logs.file("err"));
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << raw << " " << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(err.find("File too large"), std::string::npos) << err;
        EXPECT_TRUE(snapshot(dir_) == before) << "the folder changed";
    }
}

TEST_F(OutputSafety, TheExamplesAreWrittenAsEveryOutputIs) {
    const std::string examples = SMF98_BINARY_DIR "/smf98examples";
    if (!std::filesystem::exists(examples)) GTEST_SKIP() << examples << " is not built";
    ASSERT_TRUE(testsupport::write_file(path("precious.txt"), "precious, byte for byte\n"));
    struct Case {
        const char* what;
        bool (*make)(const std::string& scale); // makes SCALE.MID as the case says
        bool written;                           // else refused, nothing changed
    };
    const Case cases[] = {
        {"a link that leads nowhere",
         [](const std::string& p) { return ::symlink("../nowhere.mid", p.c_str()) == 0; }, false},
        {"a link to a device",
         [](const std::string& p) { return ::symlink("/dev/null", p.c_str()) == 0; }, false},
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, false},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, false},
        {"an old file", [](const std::string& p) { return testsupport::write_file(p, "old"); },
         true},
        {"a new name", [](const std::string&) { return true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a folder of examples whose SCALE.MID is this
        const std::string dir = path("examples");
        std::filesystem::create_directory(dir);
        ASSERT_TRUE(c.make(dir + "/SCALE.MID"));
        const auto before = snapshot(dir_);
        // When smf98examples writes into it
        const Ran r = run({examples, dir}, dir_);
        if (c.written) {
            // Then every example is written whole, and nothing else is there
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(testsupport::read_file(dir + "/SCALE.MID").compare(0, 4, "MThd"), 0);
            EXPECT_EQ(testsupport::file_names(dir),
                      (std::vector<std::string>{"BAND.MID", "MORE", "NOTMIDI.MID", "SCALE.MID",
                                                "TWOTRK.MID"}));
        } else {
            // Then it is refused, naming the file, and SCALE.MID and all else are as they were
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("smf98examples: can't write " + dir + "/SCALE.MID: "),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(snapshot(dir_) == before) << r.err;
        }
        EXPECT_EQ(testsupport::read_file(path("precious.txt")), "precious, byte for byte\n");
        std::filesystem::remove_all(dir);
    }
}

TEST_F(OutputSafety, ARealTimeLogHasNoNameUntilItCloses) {
    // A song longer than the test: an hour-long note
    testsupport::write_bytes(path("long.mid"), hour_note_song());
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "SIGKILL" : "SIGTERM");
        // Given a player writing its log in real time under a new name
        const int in = ::open("/dev/null", O_RDONLY);
        const pid_t pid = start({Play, "--no-screen", "long.mid"}, dir_,
                                {{"SMF98_MIDI_OUT", "log:new.log"}}, in, "/dev/null", "/dev/null");
        ASSERT_GT(pid, 0);
        // When its first lines are written
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (testsupport::open_file_size(pid, dir_) <= 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GT(testsupport::open_file_size(pid, dir_), 0);
        // Then the log has no name yet
        EXPECT_EQ(testsupport::file_names(dir_),
                  (std::vector<std::string>{"long.mid", "song.mid"}));
        // And a SIGKILL leaves nothing, while an ending player puts the whole log in place
        ::kill(pid, killed ? SIGKILL : SIGTERM);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        if (killed) {
            EXPECT_EQ(testsupport::file_names(dir_),
                      (std::vector<std::string>{"long.mid", "song.mid"}));
        } else {
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + SIGTERM) << raw;
            const std::string log = testsupport::read_file(path("new.log"));
            EXPECT_TRUE(whole_log(log) && !log.empty()) << log.size();
            ::unlink(path("new.log").c_str());
        }
    }
}

} // namespace
