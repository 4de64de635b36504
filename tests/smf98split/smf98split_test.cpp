// smf98split as a host command: the targets it writes and refuses, inputs never replaced,
// exact host names, files past smf98's limits checked event by event, the same bytes as
// smf98 wherever smf98 converts, signals, standard input and output, and its messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "platform/console/conio.h"
#include "smf/smf.h"
#include "support/reset.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Bytes;
using testsupport::operator+;
using testsupport::read_bytes;
using testsupport::write_bytes;

const std::string Binary = SMF98_BINARY_DIR "/smf98split";

// How a run ended: the exit status, or minus the signal that killed it.
struct Ran {
    int status = 0;
    std::string err;
};

// Where the program's standard input and output go.
struct Io {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    int out_fd = -1; // instead of out, when not negative
};

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const Io& io,
            const std::string& err_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(io.in.c_str(), O_RDONLY);
        const int out =
            io.out_fd >= 0 ? io.out_fd : ::open(io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(120);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(121);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One event of a generated song: its absolute time, the output track it belongs to, and
// its bytes (every message with its own status byte).
struct Ev {
    uint64_t time;
    int track;
    Bytes bytes;
    bool operator==(const Ev& o) const {
        return time == o.time && track == o.track && bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.time << ", track " << e.track << ", " << e.bytes.size() << " bytes}";
}

// A format 0 song of `count` events: notes on the channels of `channels` at random, the
// first `weight` times as often as each other, with short text metas and sysex on the
// track of the last note, the first after a rest of `lead` ticks. Its events in *events.
Bytes make_song(int count, const std::vector<int>& channels, int weight, uint32_t seed,
                std::vector<Ev>* events, uint32_t lead = 0) {
    std::mt19937 rng(seed);
    Bytes track;
    uint64_t time = 0;
    int last = 0;
    events->clear();
    for (int i = 0; i < count; ++i) {
        const uint32_t delta = i == 0 ? lead : rng() % 300;
        time += delta;
        Bytes e;
        if (i % 53 == 7) {
            e = {0xFF, 0x01, 0x05, 'n', 'o', 't', 'e', static_cast<unsigned char>('0' + i % 10)};
        } else if (i % 97 == 11) {
            e = {0xF0, 0x04, 0x7E, 0x7F, 0x09, 0xF7};
        } else {
            const size_t w = static_cast<size_t>(weight);
            const size_t pick = rng() % (w + channels.size() - 1);
            last = channels[pick < w ? 0 : pick - w + 1];
            e = {static_cast<unsigned char>(0x90 | last), static_cast<unsigned char>(rng() % 128),
                 static_cast<unsigned char>(rng() % 128)};
        }
        testsupport::append(track, testsupport::vlq(delta));
        testsupport::append(track, e);
        events->push_back({time, last, e});
    }
    testsupport::append(track, testsupport::end_of_track());
    return testsupport::smf0(track, 0x0180);
}

// The events of a converted file read back, every track walked to its end-of-track;
// false when the file is not a format 1 file of sixteen closed tracks after `prefix`.
bool read_converted(const Bytes& file, size_t prefix, std::vector<Ev>* events) {
    events->clear();
    const Bytes head{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16};
    if (file.size() < prefix + 14 || !std::equal(head.begin(), head.end(), file.begin() + prefix))
        return false;
    size_t at = prefix + 14;
    for (int k = 0; k < 16; ++k) {
        if (file.size() < at + 8 || !std::equal(file.begin() + at, file.begin() + at + 4,
                                                Bytes{'M', 'T', 'r', 'k'}.begin()))
            return false;
        const size_t n = static_cast<size_t>(file[at + 4]) << 24 | size_t{file[at + 5]} << 16 |
                         size_t{file[at + 6]} << 8 | file[at + 7];
        const size_t end = at + 8 + n;
        if (end > file.size()) return false;
        size_t p = at + 8;
        uint64_t time = 0;
        for (;;) {
            uint32_t delta = 0;
            do {
                if (p >= end) return false;
                delta = delta << 7 | (file[p] & 0x7F);
            } while (file[p++] & 0x80);
            time += delta;
            if (p + 3 <= end && file[p] == 0xFF && file[p + 1] == 0x2F && file[p + 2] == 0) {
                if (p + 3 != end) return false;
                break;
            }
            const unsigned char s = file[p];
            const size_t len = s == 0xFF   ? 3 + size_t{file[p + 2]}
                               : s == 0xF0 ? 2 + size_t{file[p + 1]}
                                           : 3;
            if (p + len > end) return false;
            events->push_back({time, k, Bytes(file.begin() + p, file.begin() + p + len)});
            p += len;
        }
        at = end;
    }
    return at == file.size();
}

// The song's events ordered as the converted file holds them: by track, in source order.
std::vector<Ev> by_track(std::vector<Ev> events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Ev& a, const Ev& b) { return a.track < b.track; });
    return events;
}

class Smf98split : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(Binary)) GTEST_SKIP() << Binary << " is not built";
        ASSERT_TRUE(temp_.made());
        testsupport::reset_system();
        testsupport::use_buffers(work_buffer_);
        platform::console_start_headless();
    }

    void TearDown() override {
        platform::console_stop();
        testsupport::reset_system();
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const Bytes& bytes) const {
        write_bytes(path(name), bytes);
    }
    // count copies of the song (s0.mid, s1.mid, ...) and the command that converts them
    // all into the folder out (made here).
    std::vector<std::string> batch_into_out(const Bytes& song, int count) const {
        fs::create_directory(path("out"));
        std::vector<std::string> argv{Binary, "-d", "out"};
        for (int i = 0; i < count; ++i) {
            const std::string name = "s" + std::to_string(i) + ".mid";
            write(name, song);
            argv.push_back(name);
        }
        return argv;
    }
    Bytes read(const std::string& name) const { return read_bytes(path(name)); }

    Ran run(const std::vector<std::string>& args, const Io& io = Io{}) const {
        std::vector<std::string> argv{Binary};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string err = temp_.path() + ".err";
        Ran r;
        r.status = wait_status(spawn(argv, dir_, io, err));
        r.err = testsupport::read_file(err);
        ::unlink(err.c_str());
        return r;
    }

    // What smf98 itself writes for the file, converted in this process with its own
    // limits; empty when smf98 refuses it (*error says why).
    Bytes smf98_bytes(const std::string& file, std::string* error) const {
        testsupport::reset_file_globals();
        const std::string out = temp_.path() + ".smf98";
        ::unlink(out.c_str());
        if (get_file(file.c_str()) != 0) {
            *error = "load";
            return {};
        }
        if (convert_to_file(out.c_str(), error) != 0) return {};
        Bytes bytes = read_bytes(out);
        ::unlink(out.c_str());
        return bytes;
    }

    // Whether smf98's split of the file runs out of blocks and packs its tracks.
    bool smf98_packs(const std::string& file) const {
        testsupport::reset_file_globals();
        if (get_file(file.c_str()) != 0 || convert_check() != Convert_check::ready) return false;
        Split s;
        split_start(&s);
        const Split_step step = split_close(&s, split_walk(&s));
        return step == Split_step::end && s.packed;
    }

    // Names in the folder that are temporary files of a write.
    std::vector<std::string> temporaries(const std::string& sub = "") const {
        std::vector<std::string> out;
        for (const std::string& n : testsupport::file_names(sub.empty() ? dir_ : path(sub))) {
            if (n.rfind(".smf98-", 0) == 0) out.push_back(n);
        }
        return out;
    }

    testsupport::TempDir temp_{"smf98-split"};
    const std::string dir_{temp_.path()};

  private:
    Bytes work_buffer_;
};

// A small song with a prefix: notes on three channels, a meta and a sysex.
Bytes small_song(uint32_t seed = 1) {
    std::vector<Ev> events;
    const Bytes song = make_song(60, {0, 1, 9}, 1, seed, &events);
    return Bytes{'p', 'r', 'e'} + song;
}

// What is at a path: its kind, a link's target, a file's bytes.
std::string on_disk(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (!S_ISREG(st.st_mode)) return "special";
    return "file of " + std::to_string(st.st_size) + " bytes";
}

TEST_F(Smf98split, OutputTargets) {
    // Given a song, its conversion, and targets of every kind
    write("in.mid", small_song());
    std::string why;
    const Bytes converted = smf98_bytes(path("in.mid"), &why);
    ASSERT_FALSE(converted.empty()) << why;
    const std::string size = "file of " + std::to_string(converted.size()) + " bytes";
    fs::create_directory(path("real"));
    fs::create_directory(path("dir"));
    write("real/old.mid", Bytes(5, 'x'));
    write("plain.mid", Bytes(7, 'y'));
    fs::create_symlink("real/old.mid", path("link.mid"));
    fs::create_symlink("real/none.mid", path("dangling.mid"));
    fs::create_symlink("/dev/null", path("null.mid"));
    ASSERT_EQ(::mkfifo(path("fifo.mid").c_str(), 0644), 0);
    struct Case {
        std::string out;
        int status;
        std::string err;     // standard error
        std::string checked; // the path looked at afterwards
        std::string after;   // and what is there
    };
    const Case cases[] = {
        {"new.mid", 0, "", "new.mid", size},
        {"plain.mid", 0, "", "plain.mid", size},
        {"link.mid", 0, "", "real/old.mid", size},
        {"dangling.mid", 1,
         "smf98split: in.mid: can't write dangling.mid: Symbolic link to nothing\n", "dangling.mid",
         "link to real/none.mid"},
        {"null.mid", 1,
         "smf98split: in.mid: can't write null.mid: Symbolic link to /dev/null, not a regular "
         "file\n",
         "null.mid", "link to /dev/null"},
        {"fifo.mid", 1, "smf98split: in.mid: can't write fifo.mid: Not a regular file\n",
         "fifo.mid", "fifo"},
        {"dir", 1, "smf98split: in.mid: can't write dir: Is a directory\n", "dir", "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // When the song is converted to it
        const Ran r = run({"in.mid", c.out});
        // Then the status and the message are the table's, and so is what is on disk
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(on_disk(path(c.checked)), c.after);
        if (c.status == 0) {
            EXPECT_EQ(read(c.checked), converted);
        }
    }
    EXPECT_EQ(on_disk(path("link.mid")), "link to real/old.mid");
    EXPECT_TRUE(fs::is_empty(path("dir")));
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(temporaries("real").empty());

    // And "-" is standard output, refused on a terminal; "-" as IN is standard input
    Io io;
    io.out = path("stdout.bin");
    io.in = path("in.mid");
    Ran r = run({"-", "-"}, io);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("stdout.bin"), converted);
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(::grantpt(pty), 0);
    ASSERT_EQ(::unlockpt(pty), 0);
    const int tty = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    Io on_tty;
    on_tty.out_fd = tty;
    r = run({"in.mid", "-"}, on_tty);
    ::close(tty);
    ::close(pty);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "smf98split: in.mid: standard output is a terminal: nothing written\n");
}

TEST_F(Smf98split, NeverReplacesAnInput) {
    // Given a song, a hard link and a symbolic link to it, and a folder of outputs that
    // holds a hard link to it under another song's name
    const Bytes song = small_song();
    write("a.mid", song);
    write("b.mid", small_song(2));
    fs::create_hard_link(path("a.mid"), path("hard.mid"));
    fs::create_symlink("a.mid", path("sym.mid"));
    fs::create_directory(path("out"));
    fs::create_hard_link(path("a.mid"), path("out/b.mid"));
    struct Case {
        std::vector<std::string> args;
        std::string in; // standard input
        std::string err;
    };
    const Case cases[] = {
        {{"a.mid", "a.mid"},
         "",
         "smf98split: a.mid: a.mid is the input a.mid, never replaced: nothing written\n"},
        {{"a.mid", "hard.mid"},
         "",
         "smf98split: a.mid: hard.mid is the input a.mid, never replaced: nothing written\n"},
        {{"a.mid", "sym.mid"},
         "",
         "smf98split: a.mid: sym.mid is the input a.mid, never replaced: nothing written\n"},
        {{"-", "hard.mid"},
         "a.mid",
         "smf98split: -: hard.mid is the input on standard input, never replaced: nothing "
         "written\n"},
        {{"-", "a.mid"},
         "a.mid",
         "smf98split: -: a.mid is the input on standard input, never replaced: nothing written\n"},
        {{"-d", ".", "a.mid"},
         "",
         "smf98split: a.mid: ./a.mid is the input a.mid, never replaced: nothing written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        // When an output would be the input under any name
        Io io;
        if (!c.in.empty()) io.in = path(c.in);
        const Ran r = run(c.args, io);
        // Then it is refused, and the input is as it was
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("a.mid"), song);
    }

    // When a batch has one output that is an input's other name, and one that is free
    const Ran r = run({"-d", "out", "a.mid", "b.mid"});
    // Then the free one is written, the other refused, and the status says so
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "smf98split: b.mid: out/b.mid is the input a.mid, never replaced: nothing written\n");
    EXPECT_EQ(read("a.mid"), song);
    std::string why;
    EXPECT_EQ(read("out/a.mid"), smf98_bytes(path("a.mid"), &why));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Smf98split, NamesAreTheExactHostNames) {
    // Given files whose names differ from others only in case, or look like an alias
    const Bytes one = small_song(1);
    const Bytes two = small_song(2);
    write("y.mid", one);
    write("UPPER.MID", Bytes(3, 'u'));
    write("Long Song One.mid", Bytes(4, 'l'));
    fs::create_directories(path("a"));
    fs::create_directories(path("b"));
    fs::create_directories(path("out"));
    write("a/SONG.MID", one);
    write("b/song.mid", two);
    std::string why;
    const Bytes conv_one = smf98_bytes(path("a/SONG.MID"), &why);
    const Bytes conv_two = smf98_bytes(path("b/song.mid"), &why);
    ASSERT_NE(conv_one, conv_two);

    // When they are named in other cases and as aliases
    EXPECT_EQ(run({"y.mid", "upper.mid"}).status, 0);
    EXPECT_EQ(run({"y.mid", "LONGSO~1.MID"}).status, 0);
    const Ran missing = run({"Y.MID", "x.mid"});
    const Ran batch = run({"-d", "out", "a/SONG.MID", "b/song.mid"});

    // Then exactly the files named are written, and the others are untouched
    EXPECT_EQ(read("upper.mid"), conv_one);
    EXPECT_EQ(read("UPPER.MID"), Bytes(3, 'u'));
    EXPECT_EQ(read("LONGSO~1.MID"), conv_one);
    EXPECT_EQ(read("Long Song One.mid"), Bytes(4, 'l'));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "smf98split: Y.MID: can't read: No such file or directory\n");
    EXPECT_EQ(batch.status, 0);
    EXPECT_EQ(batch.err, "");
    EXPECT_EQ(read("out/SONG.MID"), conv_one);
    EXPECT_EQ(read("out/song.mid"), conv_two);
    EXPECT_EQ(testsupport::file_names(path("out")),
              (std::vector<std::string>{"SONG.MID", "song.mid"}));

    // And one input given twice writes its output once
    const Ran twice = run({"-d", "out", "a/SONG.MID", "a/SONG.MID"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "smf98split: a/SONG.MID: out/SONG.MID is already written from "
                         "a/SONG.MID: nothing written\n");
}

TEST_F(Smf98split, FilesPastSmf98sLimitsAreConvertedEventByEvent) {
    struct Case {
        const char* what;
        int count;
        std::vector<int> channels;
        int weight;
        uint32_t lead;           // ticks before the first event
        std::string smf98_error; // why smf98 refuses it
    };
    const Case cases[] = {
        {"a file over 122,880 bytes, a bar's rest before its first event",
         40000,
         {0, 1, 2, 9},
         1,
         1536,
         "load"},
        {"a channel over 65,535 bytes, a rest of 2,097,152 ticks before its first event",
         22000,
         {5, 0, 15},
         12,
         0x200000,
         "track 6 is over 65535 bytes: nothing written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a song that smf98 refuses
        std::vector<Ev> events;
        const Bytes song = make_song(c.count, c.channels, c.weight, 7, &events, c.lead);
        write("big.mid", song);
        if (c.smf98_error == "load") {
            ASSERT_GT(song.size(), 122880u);
        } else {
            ASSERT_LT(song.size(), 122880u);
        }
        std::string why;
        EXPECT_TRUE(smf98_bytes(path("big.mid"), &why).empty());
        EXPECT_EQ(why, c.smf98_error);

        // When smf98split converts it
        const Ran r = run({"big.mid", "out.mid"});

        // Then every event is in its channel's track at its time, in order
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<Ev> got;
        ASSERT_TRUE(read_converted(read("out.mid"), 0, &got));
        const std::vector<Ev> expected = by_track(events);
        ASSERT_EQ(got.size(), expected.size());
        const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
        if (diff.first != got.end()) {
            ADD_FAILURE() << "event " << diff.first - got.begin() << ": " << *diff.first
                          << " instead of " << *diff.second;
        }
    }
}

TEST_F(Smf98split, WritesSmf98sBytesWhereverSmf98Converts) {
    // Given the corpus's files and generated songs up to smf98's limits, one of them so
    // full that smf98 packs its tracks
    std::vector<std::string> inputs;
    const fs::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
    if (fs::is_directory(corpus)) {
        for (const auto& e : fs::recursive_directory_iterator(corpus)) {
            if (e.is_regular_file() && e.path().extension() == ".mid") inputs.push_back(e.path());
        }
    }
    std::vector<int> all(16);
    for (int k = 0; k < 16; ++k)
        all[k] = k;
    const struct {
        int count;
        std::vector<int> channels;
    } songs[] = {{200, {3}}, {5000, {0, 4, 9}}, {24500, all}, {14000, {1, 2}}};
    fs::create_directory(path("gen"));
    for (size_t i = 0; i < std::size(songs); ++i) {
        std::vector<Ev> events;
        const std::string name = path("gen/song" + std::to_string(i) + ".mid");
        write_bytes(name, make_song(songs[i].count, songs[i].channels, 1, 11 + i, &events));
        inputs.push_back(name);
    }
    int compared = 0;
    int packed = 0;
    int system = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        std::string why;
        const Bytes expected = smf98_bytes(inputs[i], &why);
        if (expected.empty()) continue;
        // When smf98split converts a file that smf98 converts
        const Ran r = run({inputs[i], "out.mid"});
        EXPECT_EQ(r.status, 0);
        // (A file with system common or real-time status bytes is read with their lengths
        // on the wire, where smf98 reads two data bytes after each: the two part there.)
        if (r.err.find("(F1-FE)") != std::string::npos) {
            ++system;
            continue;
        }
        // Then it writes the same bytes
        EXPECT_TRUE(read("out.mid") == expected);
        ++compared;
        if (smf98_packs(inputs[i])) ++packed;
    }
    EXPECT_GE(compared, 4);
    EXPECT_GE(packed, 1);
    EXPECT_LT(system, compared);
}

TEST_F(Smf98split, SizeLimitIs64MiB) {
    // Given songs padded to 64 MiB exactly and one byte more
    const Bytes song = small_song();
    const uintmax_t limit = 64u * 1024 * 1024;
    write("edge.mid", song);
    write("over.mid", song);
    fs::resize_file(path("edge.mid"), limit);
    fs::resize_file(path("over.mid"), limit + 1);
    std::string why;
    write("small.mid", song);
    const Bytes expected = smf98_bytes(path("small.mid"), &why);
    fs::create_directory(path("out"));

    // When both are converted
    const Ran r = run({"-d", "out", "edge.mid", "over.mid"});
    // Then the first is converted, the second refused with a message
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "smf98split: over.mid: larger than 67108864 bytes\n");
    EXPECT_EQ(read("out/edge.mid"), expected);
    EXPECT_FALSE(fs::exists(path("out/over.mid")));
}

TEST_F(Smf98split, MessagesShowNamesSafelyAndNameIgnoredTracks) {
    // Given a missing file whose name holds ESC, BEL, a newline and invalid UTF-8, and
    // format 0 files with more track chunks than the first
    const std::string hostile = "a\x1b[2Jb\x07\nc\xff\xc3(\xc2\x9b"
                                "d\xc3\xa9.mid";
    using testsupport::cat;
    using testsupport::mthd;
    using testsupport::mtrk;
    const Bytes first{0x00, 0x90, 0x40, 0x40, 0x10, 0x80, 0x40, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    write("three.mid", cat({mthd(0, 3, 96), mtrk(first), mtrk(first), mtrk(first)}));
    Bytes twenty = mthd(0, 20, 96);
    for (int i = 0; i < 20; ++i)
        testsupport::append(twenty, mtrk(first));
    write("twenty.mid", twenty);
    fs::create_directory(path("out"));

    // When they are converted
    const Ran r = run({"-d", "out", hostile, "three.mid", "twenty.mid"});

    // Then the name is escaped, and the ignored tracks are counted; both files converted
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "smf98split: a\\e[2Jb\\x07\\nc\\xff\\xc3(\\xc2\\x9bd\xc3\xa9.mid: can't "
                     "read: No such file or directory\n"
                     "smf98split: three.mid: 2 track chunks after the first ignored: only the "
                     "first is converted\n"
                     "smf98split: twenty.mid: 19 track chunks after the first ignored: only the "
                     "first is converted\n");
    EXPECT_TRUE(fs::exists(path("out/three.mid")));
    EXPECT_TRUE(fs::exists(path("out/twenty.mid")));
}

TEST_F(Smf98split, ASignalLeavesNoTemporaryFile) {
    // Given a batch of large songs
    std::vector<Ev> events;
    const std::vector<std::string> argv =
        batch_into_out(make_song(400000, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 3, &events), 12);
    std::mt19937 rng(5);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(sig) + " round " + std::to_string(round));
            // When the signal comes at some moment of the run
            const std::string err = temp_.path() + ".err";
            const pid_t pid = spawn(argv, dir_, Io{}, err);
            // (once its first output is begun, so that the program is surely running)
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (fs::is_empty(path("out")) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
            ::kill(pid, sig);
            const int status = wait_status(pid);
            ::unlink(err.c_str());
            // Then the program exits with 128 + the signal and leaves no temporary file
            EXPECT_EQ(status, 128 + sig);
            EXPECT_TRUE(temporaries("out").empty());
            for (const std::string& name : testsupport::file_names(path("out"))) {
                fs::remove(path("out/" + name)); // the next round starts from an empty folder
            }
        }
    }
}

TEST_F(Smf98split, SigkillLeavesNoTemporaryWhereUnnamedFilesWork) {
    const int probe = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) GTEST_SKIP() << "no O_TMPFILE here: a named temporary is used instead";
    ::close(probe);
    // Given a batch of songs and what each converts to
    std::vector<Ev> events;
    const std::vector<std::string> argv =
        batch_into_out(make_song(60000, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 9, &events), 40);
    ASSERT_EQ(run({"s0.mid", "whole.mid"}).status, 0);
    const Bytes whole = read("whole.mid");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // When SIGKILL ends the run once `round` outputs are there (or the run has ended)
        const std::string err = temp_.path() + ".err";
        const pid_t pid = spawn(argv, dir_, Io{}, err);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (testsupport::file_names(path("out")).size() < static_cast<size_t>(round) &&
               !(ended = ::waitpid(pid, nullptr, WNOHANG) == pid) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::unlink(err.c_str());
        // Then no temporary is left, and every output there is whole
        EXPECT_TRUE(temporaries("out").empty());
        for (const std::string& name : testsupport::file_names(path("out"))) {
            EXPECT_EQ(read("out/" + name), whole) << name;
            fs::remove(path("out/" + name)); // the next round starts from an empty folder
        }
    }
}

} // namespace

namespace {

// A format 1 song of three tracks: a tempo track, channel 1, channel 2 ending on a rest.
Bytes format1_song() {
    using testsupport::cat;
    using testsupport::mthd;
    using testsupport::mtrk;
    return cat({mthd(1, 3, 96),
                mtrk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00}),
                mtrk({0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
                mtrk({0x10, 0x91, 0x40, 0x40, 0x60, 0x81, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00})});
}

} // namespace

TEST_F(Smf98split, EveryModeKeepsTheCommandsPromises) {
    const struct {
        std::vector<std::string> options;
        Bytes head; // format and track count of the output
    } modes[] = {{{}, {0, 1, 0, 16}},
                 {{"--format", "1"}, {0, 1, 0, 16}},
                 {{"--conductor"}, {0, 1, 0, 17}},
                 {{"--format=0"}, {0, 0, 0, 1}}};
    write("in.mid", format1_song());
    fs::create_directory(path("out"));
    for (const auto& m : modes) {
        SCOPED_TRACE(m.options.empty() ? "default" : m.options[0]);
        auto with = [&m](std::vector<std::string> args) {
            args.insert(args.begin(), m.options.begin(), m.options.end());
            return args;
        };
        // When a format 1 file is converted to a file, through - to -, and into a folder
        const Ran to_file = run(with({"in.mid", "out.mid"}));
        Io io;
        io.in = path("in.mid");
        io.out = path("stdout.bin");
        const Ran piped = run(with({"-", "-"}), io);
        const Ran into = run(with({"-d", "out", "in.mid"}));
        // Then each writes the same file, of the mode's format and tracks
        EXPECT_EQ(to_file.status, 0) << to_file.err;
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(into.status, 0) << into.err;
        const Bytes out = read("out.mid");
        ASSERT_GE(out.size(), 14u);
        EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), m.head);
        EXPECT_EQ(read("stdout.bin"), out);
        EXPECT_EQ(read("out/in.mid"), out);
        EXPECT_TRUE(temporaries().empty());
        // And the input is never its own output
        const Ran self = run(with({"in.mid", "in.mid"}));
        EXPECT_EQ(self.status, 1);
        EXPECT_EQ(read("in.mid"), format1_song());
    }
}

TEST_F(Smf98split, ModesRefuseWhatTheyCannotConvertAndSayWhatTheyFound) {
    using testsupport::cat;
    using testsupport::mthd;
    using testsupport::mtrk;
    write("song.mid", format1_song());
    write("patterns.mid", cat({mthd(2, 1, 96), testsupport::mtrk(testsupport::end_of_track())}));
    // A last track declared 5 bytes longer than the file, after a chunk of another type
    write("cut.mid", cat({mthd(1, 2, 96), Bytes{'X', 'F', 'I', 'H', 0, 0, 0, 1, 7},
                          mtrk({0x00, 0x92, 0x3C, 0x40}, 9)}));
    // A second track that starts more than a delta time's reach after the first's end
    write("far.mid", cat({mthd(1, 2, 96), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
                          mtrk(testsupport::vlq(0x10000000) +
                               Bytes{0x91, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--format", "2", "song.mid", "o.mid"},
         2,
         "smf98split: --format takes 0 or 1, not 2\nTry 'smf98split --help'.\n"},
        {{"--format"}, 2, "smf98split: --format needs 0 or 1\nTry 'smf98split --help'.\n"},
        {{"--conductor", "--format", "0", "song.mid", "o.mid"},
         2,
         "smf98split: --conductor splits: not with --format 0\nTry 'smf98split --help'.\n"},
        {{"patterns.mid", "o.mid"},
         1,
         "smf98split: patterns.mid: format 2: its tracks are independent patterns, neither "
         "merged nor split: nothing written\n"},
        {{"-v", "song.mid", "o.mid"},
         0,
         "smf98split: song.mid: ch1 2 ch2 2, conductor 0, chunks passed over 0\n"},
        {{"-v", "--conductor", "song.mid", "o.mid"},
         0,
         "smf98split: song.mid: ch1 2 ch2 2, conductor 1, chunks passed over 0\n"},
        // Only the tracks with channel messages, each named by its channel
        {{"-v", "--omit-empty", "song.mid", "o.mid"},
         0,
         "smf98split: song.mid: ch1 2 ch2 2, conductor 0, chunks passed over 0, tracks 1 ch1, "
         "2 ch2\n"},
        {{"-v", "--omit-empty", "--conductor", "song.mid", "o.mid"},
         0,
         "smf98split: song.mid: ch1 2 ch2 2, conductor 1, chunks passed over 0, tracks 1 "
         "conductor, 2 ch1, 3 ch2\n"},
        {{"--omit-empty", "--format", "0", "song.mid", "o.mid"},
         2,
         "smf98split: --omit-empty splits: not with --format 0\nTry 'smf98split --help'.\n"},
        {{"-v", "--format", "0", "cut.mid", "o.mid"},
         0,
         "smf98split: cut.mid: track 1 runs past the end of the file, 5 bytes missing: "
         "converted what it holds\n"
         "smf98split: cut.mid: ch3 1, conductor 0, chunks passed over 1\n"},
        {{"--format", "0", "far.mid", "o.mid"},
         0,
         "smf98split: far.mid: a gap between two events is longer than a delta time holds "
         "(268,435,455 ticks): 1 empty text event (FF 01 00) carries it on, every event at its "
         "time\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        fs::remove(path("o.mid"));
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::exists(path("o.mid")), c.status == 0);
    }
}

TEST_F(Smf98split, TheCommandLineIsReadAsGetoptLongReadsIt) {
    write("song.mid", format1_song());
    write("-dash.mid", format1_song());
    fs::create_directory(path("out"));
    const std::string usage = "\nTry 'smf98split --help'.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;     // all of standard error
        std::string written; // the file that exists afterwards (none on a failure)
    } cases[] = {
        // The value joined to its option, options after the names, an abbreviation
        {{"-dout", "song.mid"}, 0, "", "out/song.mid"},
        {{"song.mid", "-v", "o.mid"},
         0,
         "smf98split: song.mid: ch1 2 ch2 2, conductor 0, chunks passed over 0\n",
         "o.mid"},
        {{"--form=0", "song.mid", "o.mid"}, 0, "", "o.mid"},
        // After "--" a name beginning with "-" is a file
        {{"--", "-dash.mid", "o.mid"}, 0, "", "o.mid"},
        // Without it, -dash.mid is -d with the folder ash.mid (missing: the output's target
        // is checked first), and o.mid an input
        {{"-dash.mid", "o.mid"},
         1,
         "smf98split: o.mid: can't write ash.mid/o.mid: No such file or directory\n",
         ""},
        // What getopt_long refuses, in this program's words and with the usage line
        {{"-x", "song.mid", "o.mid"}, 2, "smf98split: unknown option -x" + usage, ""},
        {{"--bogus=1", "song.mid", "o.mid"}, 2, "smf98split: unknown option --bogus" + usage, ""},
        {{"--conductor=1", "song.mid", "o.mid"},
         2,
         "smf98split: --conductor takes no value" + usage,
         ""},
        {{"song.mid", "-d"}, 2, "smf98split: -d needs a directory" + usage, ""},
        {{"-dout", "-d", "out", "song.mid"}, 2, "smf98split: -d given twice" + usage, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        fs::remove(path("o.mid"));
        fs::remove(path("out/song.mid"));
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (!c.written.empty()) {
            EXPECT_EQ(read(c.written).size() > 14, true);
        } else {
            EXPECT_FALSE(fs::exists(path("o.mid")));
            EXPECT_FALSE(fs::exists(path("out/song.mid")));
        }
    }
}
