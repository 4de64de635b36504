// The conversion end to end: smf98 on a real terminal in tmux (choose a format 0 file,
// type a name, the closing message, the file on disk), and smf98split on the command
// line (the same bytes, messages on standard error, exit status, failed writes).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace fs = std::filesystem;

namespace {

const std::string Smf98 = SMF98_BINARY_DIR "/smf98";
const std::string Split = SMF98_BINARY_DIR "/smf98split";

// Files here are byte strings, so that text can stand in for them.
using Bytes = std::string;

// A format 0 file with a 4-byte prefix: a tempo, then 400 notes over three channels,
// most of them under running status, so that channel 1's track grows past one block.
Bytes song() {
    using testsupport::append;
    testsupport::Bytes track{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    int last = -1;
    for (int i = 0; i < 400; ++i) {
        const int ch = i % 5 == 0 ? 9 : (i % 3 == 0 ? 1 : 0);
        append(track, testsupport::vlq(i == 0 ? 0 : 30 + i % 7));
        if (ch != last) track.push_back(static_cast<unsigned char>(0x90 | ch));
        last = ch;
        track.push_back(static_cast<unsigned char>(0x30 + i % 40));
        track.push_back(static_cast<unsigned char>(i % 2 == 0 ? 0x60 : 0x00));
    }
    append(track, testsupport::end_of_track());
    const testsupport::Bytes file = testsupport::smf0(track, 0x01E0);
    return "pre!" + Bytes(file.begin(), file.end());
}

class ConvertE2e : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    Bytes read(const std::string& name) const { return testsupport::read_file(dir_ / name); }
    std::vector<std::string> files() const { return testsupport::file_names(dir_); }

    // Runs a shell command in the test directory: its exit status, and its standard
    // error in *err.
    int shell(const std::string& command, std::string* err = nullptr) const {
        const fs::path err_file = dir_.parent_path() / (dir_.filename().string() + ".err");
        const std::string full =
            "cd '" + dir_.string() + "' && { " + command + " ; } 2>'" + err_file.string() + "'";
        const int status = std::system(full.c_str());
        if (err != nullptr) *err = testsupport::read_file(err_file);
        fs::remove(err_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What smf98split writes for the input, read from a directory of its own.
    Bytes reference(const std::string& input) const {
        const fs::path ref = dir_.parent_path() / (dir_.filename().string() + ".ref");
        const int status = shell("'" + Split + "' '" + input + "' '" + ref.string() + "'");
        EXPECT_EQ(status, 0);
        Bytes bytes = testsupport::read_file(ref);
        fs::remove(ref);
        return bytes;
    }

    tmux_test::Options options() const {
        tmux_test::Options o;
        o.cwd = dir_.string();
        o.env = {{"SMF98_MIDI_OUT", "none"}};
        return o;
    }

    // Chooses the only file in the selector and types the name at the prompt.
    static void choose_and_name(tmux_test::Session& s, const std::string& name) {
        ASSERT_TRUE(s.wait_for("SONG.MID")) << s.capture();
        s.send_keys({"Enter"});
        ASSERT_TRUE(s.wait_for("new file_name=")) << s.capture();
        EXPECT_EQ(s.rows()[0].substr(9, 14), "new file_name=") << s.capture();
        s.send_text(name);
        s.send_keys({"Enter"});
    }

    // Puts a format 0 SONG.MID in the folder, chooses it in smf98 in s and types the name;
    // what smf98split writes for the song in *expected.
    void convert_song(tmux_test::Session& s, const std::string& name, Bytes* expected) const {
        write("SONG.MID", song());
        *expected = reference("SONG.MID");
        ASSERT_TRUE(s.start({Smf98})) << s.error();
        ASSERT_NO_FATAL_FAILURE(choose_and_name(s, name));
    }

    static void leave(tmux_test::Session& s) {
        s.send_keys({"Escape"});
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_EQ(s.stty_after(), s.stty_before());
    }

    testsupport::TempDir temp_{"smf98-convert-e2e"};
    const fs::path dir_{temp_.path()};
};

#define SKIP_WITHOUT(program)                                                                      \
    do {                                                                                           \
        if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";                      \
    } while (0)

TEST_F(ConvertE2e, Smf98WritesWhatSmf98splitWrites) {
    SKIP_WITHOUT_TMUX();
    SKIP_WITHOUT(Smf98);
    SKIP_WITHOUT(Split);
    // Given a folder with one format 0 file
    // When it is chosen in smf98 and a new name is typed
    tmux_test::Session s(options());
    Bytes expected;
    ASSERT_NO_FATAL_FAILURE(convert_song(s, "OUT.MID", &expected));

    // Then the prompt and the closing message stand on row 1 from column 10
    ASSERT_TRUE(s.wait_for("convert end  press anykey")) << s.capture();
    EXPECT_EQ(s.rows()[0].substr(9), "convert end  press anykey") << s.capture();
    // And the file on disk is the one smf98split writes
    EXPECT_EQ(read("OUT.MID"), expected);
    EXPECT_EQ(files(), (std::vector<std::string>{"OUT.MID", "SONG.MID"}));

    // When a key is pressed the message goes and the selector is back
    s.send_keys({"x"});
    ASSERT_TRUE(s.wait_gone("convert end")) << s.capture();
    ASSERT_TRUE(s.wait_for("OUT.MID")) << s.capture();
    leave(s);
}

TEST_F(ConvertE2e, TypingTheSourcesOwnNameReplacesIt) {
    SKIP_WITHOUT_TMUX();
    SKIP_WITHOUT(Smf98);
    SKIP_WITHOUT(Split);
    // Given a format 0 file
    // When it is converted under its own name
    tmux_test::Session s(options());
    Bytes expected;
    ASSERT_NO_FATAL_FAILURE(convert_song(s, "SONG.MID", &expected));

    // Then it holds the converted file, and no temporary file is left
    ASSERT_TRUE(s.wait_for("convert end  press anykey")) << s.capture();
    EXPECT_EQ(read("SONG.MID"), expected);
    EXPECT_EQ(files(), std::vector<std::string>{"SONG.MID"});
    s.send_keys({"x"});
    ASSERT_TRUE(s.wait_gone("convert end")) << s.capture();
    leave(s);
}

TEST_F(ConvertE2e, FailedWritesLeaveTheFilesAsTheyWere) {
    SKIP_WITHOUT_TMUX();
    SKIP_WITHOUT(Smf98);
    struct Case {
        const char* what;
        std::string limit; // a shell ulimit -f value, or empty
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"the source's own name over a file-size limit", "1", "SONG.MID",
         "can't write SONG.MID: File too large"},
        {"a directory that does not exist", "", "NODIR/X.MID",
         "can't write NODIR/X.MID: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a format 0 file
        const Bytes source = song();
        write("SONG.MID", source);

        // When its conversion cannot be written
        tmux_test::Session s(options());
        const std::string run = c.limit.empty() ? "exec '" + Smf98 + "'"
                                                : "ulimit -f " + c.limit + "; exec '" + Smf98 + "'";
        ASSERT_TRUE(s.start({"/bin/sh", "-c", run})) << s.error();
        ASSERT_NO_FATAL_FAILURE(choose_and_name(s, c.name));

        // Then row 1 names the file and the reason, and the folder is unchanged
        ASSERT_TRUE(s.wait_for(c.shown)) << s.capture();
        EXPECT_EQ(s.rows()[0].substr(9), c.shown) << s.capture();
        EXPECT_EQ(read("SONG.MID"), source);
        EXPECT_EQ(files(), std::vector<std::string>{"SONG.MID"});
        leave(s);
    }
}

TEST_F(ConvertE2e, Smf98splitConvertsManyFilesIntoADirectory) {
    SKIP_WITHOUT(Split);
    // Given two format 0 files, a format 2 file, a text file, a missing name, a file
    // over the load limit, and a second input of an earlier one's name
    write("A.MID", song());
    write("B.MID", song().substr(4)); // without the prefix
    write("F2.MID", std::string("MThd\0\0\0\6\0\2\0\1\0\x60MTrk\0\0\0\4\0\xFF\x2F\0", 26));
    write("TEXT.MID", "just some text");
    write("BIG.MID", song());
    fs::resize_file(dir_ / "BIG.MID", 64 * 1024 * 1024 + 1); // one byte over the limit
    fs::create_directories(dir_ / "again");
    std::ofstream(dir_ / "again" / "A.MID", std::ios::binary) << song();
    fs::create_directory(dir_ / "out");
    const Bytes a = reference("A.MID");
    const Bytes b = reference("B.MID");

    // When smf98split converts them all into a directory
    std::string err;
    const int status = shell(
        "'" + Split + "' -d out A.MID F2.MID TEXT.MID GONE.MID BIG.MID again/A.MID B.MID", &err);

    // Then the format 0 files are converted, each failure has its line naming the file,
    // and the status says that some failed
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read("out/A.MID"), a);
    EXPECT_EQ(read("out/B.MID"), b);
    EXPECT_EQ(err, "smf98split: F2.MID: format 2: its tracks are independent patterns, neither "
                   "merged nor split: nothing written\n"
                   "smf98split: TEXT.MID: no MThd header found\n"
                   "smf98split: GONE.MID: can't read: No such file or directory\n"
                   "smf98split: BIG.MID: larger than 67108864 bytes\n"
                   "smf98split: again/A.MID: out/A.MID is already written from A.MID: "
                   "nothing written\n");
    EXPECT_EQ(testsupport::file_names(dir_ / "out"), (std::vector<std::string>{"A.MID", "B.MID"}));
}

TEST_F(ConvertE2e, Smf98splitExitStatus) {
    SKIP_WITHOUT(Split);
    write("A.MID", song());
    fs::create_directory(dir_ / "out");
    struct Case {
        std::string args;
        int status;
        std::string err_start;
    };
    const Case cases[] = {
        {"A.MID OUT.MID", 0, ""},
        {"-d out A.MID", 0, ""},
        {"--help", 0, ""},
        {"--version", 0, ""},
        {"", 2, "smf98split: expected IN OUT"},
        {"A.MID", 2, "smf98split: expected IN OUT"},
        {"A.MID B.MID C.MID", 2, "smf98split: expected IN OUT"},
        {"-d", 2, "smf98split: -d needs a directory"},
        {"-d out", 2, "smf98split: no input file"},
        {"-d out -d out A.MID", 2, "smf98split: -d given twice"},
        {"-x A.MID OUT.MID", 2, "smf98split: unknown option -x"},
        {"-d out A.MID -", 2, "smf98split: -d takes no - (standard input has no file name)"},
        {"A.MID NODIR/OUT.MID", 1,
         "smf98split: A.MID: can't write NODIR/OUT.MID: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_EQ(shell("'" + Split + "' " + c.args + " >/dev/null", &err), c.status);
        EXPECT_EQ(err.substr(0, c.err_start.size()), c.err_start);
        if (c.err_start.empty()) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(ConvertE2e, Smf98splitOverAFileSizeLimitLeavesTheTargetAsItWas) {
    SKIP_WITHOUT(Split);
    // Given a format 0 file and an existing target
    write("A.MID", song());
    write("OUT.MID", "the old contents");

    // When smf98split writes the target under a file-size limit of 512 bytes
    std::string err;
    const int status = shell("ulimit -f 1; exec '" + Split + "' A.MID OUT.MID", &err);

    // Then it fails with a message naming the file, the target is unchanged, and no
    // temporary file is left
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "smf98split: A.MID: can't write OUT.MID: File too large\n");
    EXPECT_EQ(read("OUT.MID"), "the old contents");
    EXPECT_EQ(files(), (std::vector<std::string>{"A.MID", "OUT.MID"}));
}

} // namespace
