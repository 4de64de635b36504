// Binary streams: reading, and writing that replaces its target only when all went well.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "dos_fixture.h"
#include "platform/dos/dos_memory.h"

namespace {

using dos_test::DosTest;
using dos_test::host_names;
using dos_test::read_file;
using dos_test::write_file;

class DosStream : public DosTest {};

// Reads the ten bytes "0123456789" of name in blocks of 4 bytes, 3 items of 4, and 4
// bytes: the counts are of whole items only, the bytes the file's, and the reading
// stream takes no writes.
void expect_block_reads(const char* name) {
    platform::Stream* s = platform::fopen(name, "rb");
    ASSERT_NE(s, nullptr);
    char buf[16] = {};
    const size_t first = platform::fread(buf, 1, 4, s);
    const size_t items = platform::fread(buf + 4, 4, 3, s); // six bytes left: one item short
    const size_t after = platform::fread(buf, 1, 4, s);
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(items, 1u);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    EXPECT_EQ(platform::fwrite("x", 1, 1, s), 0u);
    EXPECT_EQ(platform::fclose(s), 0);
}

mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Writes bytes through a "wb" stream and closes it; the result of fclose.
int write_through(const char* name, const std::string& bytes) {
    platform::Stream* s = platform::fopen(name, "wb");
    if (s == nullptr) return -2;
    if (platform::fwrite(bytes.data(), 1, bytes.size(), s) != bytes.size()) {
        platform::fdiscard(s);
        return -3;
    }
    return platform::fclose(s);
}

TEST_F(DosStream, ReadsBlocksAndCountsItems) {
    // Given a file of ten bytes
    write_file(path("a.mid"), "0123456789");

    // When it is read in blocks, then the counts are those of whole items, and the bytes
    // are the file's
    expect_block_reads("a.mid");
}

TEST_F(DosStream, ReadOpenFailsForWhatIsNoFile) {
    // Given a directory and a fifo (whose open would wait for a writer if it blocked)
    make_dir("sub");
    ASSERT_EQ(::mkfifo(path("pipe.mid").c_str(), 0666), 0);
    struct Case {
        const char* name;
        const char* mode;
        const char* error;
    };
    const Case cases[] = {
        {"missing.mid", "rb", "No such file or directory"},
        {"sub", "rb", "Is a directory"},
        {"pipe.mid", "rb", "Not a regular file"},
        {"", "rb", "No such file or directory"},
        {"a.mid", "r+", "Invalid argument"},
        {"sub", "wb", "Is a directory"},
        {"pipe.mid", "wb", "Not a regular file"},
        {"sub/", "wb", "Is a directory"},
    };
    for (const Case& c : cases) {
        // When it is opened, Then the open fails at once with a clear reason
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::fopen(c.name, c.mode), nullptr) << c.name;
        EXPECT_EQ(platform::dos_error(), c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DosStream, WriteCreatesAFileLikeAnyOther) {
    // Given no file of the name
    const mode_t mask = ::umask(022);
    ::umask(mask);

    // When it is written and closed
    ASSERT_EQ(write_through("new.mid", std::string("\0\1\2\r\n\x1a", 6)), 0);

    // Then it holds the bytes untranslated, with the permissions of a new file, and
    // nothing else is left in the directory
    EXPECT_EQ(read_file(path("new.mid")), std::string("\0\1\2\r\n\x1a", 6));
    EXPECT_EQ(mode_of(path("new.mid")), 0666 & ~mask);
    EXPECT_EQ(host_names(dir_), std::vector<std::string>{"new.mid"});
}

TEST_F(DosStream, WriteReplacesOnlyAtClose) {
    // Given an existing file with its own permission bits
    write_file(path("out.mid"), "old contents");
    ASSERT_EQ(::chmod(path("out.mid").c_str(), 0640), 0);

    // When a stream writes to it, large and small blocks
    platform::Stream* s = platform::fopen("out.mid", "wb");
    ASSERT_NE(s, nullptr);
    const std::string big(200000, 'b');
    ASSERT_EQ(platform::fwrite(big.data(), 1, big.size(), s), big.size());
    ASSERT_EQ(platform::fwrite("end", 1, 3, s), 3u);

    // Then until the close the old file stays as it was
    EXPECT_EQ(read_file(path("out.mid")), "old contents");

    // And after it the new contents stand under the old permissions, with no temporary
    ASSERT_EQ(platform::fclose(s), 0);
    EXPECT_EQ(read_file(path("out.mid")), big + "end");
    EXPECT_EQ(mode_of(path("out.mid")), 0640u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DosStream, WriteFindsItsTargetAsDosWould) {
    // Given a file under an upper-case name, one under a long name, and a sub-directory
    write_file(path("SONG.MID"), "song");
    write_file(path("my long name.mid"), "long");
    make_dir("Sub Dir");
    write_file(path("Sub Dir/in.mid"), "in");
    struct Case {
        const char* name; // as typed
        const char* host; // the file it writes
    };
    const Case cases[] = {
        {"song.mid", "SONG.MID"},             // another case names the same file
        {"MYLONG~1.MID", "my long name.mid"}, // an alias writes the aliased file
        {"subdir~1/IN.MID", "Sub Dir/in.mid"},
        {"fresh name.mid", "fresh name.mid"}, // a new file under the name as typed
    };
    for (const Case& c : cases) {
        // When it is written, Then its host file holds the new bytes
        ASSERT_EQ(write_through(c.name, c.name), 0) << c.name;
        EXPECT_EQ(read_file(path(c.host)), c.name);
    }
    // And no file arose under a DOS name
    EXPECT_EQ(host_names(dir_), (std::vector<std::string>{"SONG.MID", "Sub Dir", "fresh name.mid",
                                                          "my long name.mid"}));
}

TEST_F(DosStream, WritingTheOpenSourceReplacesIt) {
    // Given a file open for reading
    write_file(path("song.mid"), "source");
    platform::Stream* in = platform::fopen("song.mid", "rb");
    ASSERT_NE(in, nullptr);

    // When the same name is written
    ASSERT_EQ(write_through("song.mid", "converted"), 0);

    // Then the file is replaced while the reader still sees what it opened
    EXPECT_EQ(read_file(path("song.mid")), "converted");
    char buf[16] = {};
    EXPECT_EQ(platform::fread(buf, 1, sizeof buf, in), 6u);
    EXPECT_EQ(std::string(buf, 6), "source");
    platform::fclose(in);
}

TEST_F(DosStream, WriteThroughALinkReplacesItsTarget) {
    // Given a link to a file in a sub-directory
    make_dir("real");
    write_file(path("real/data.mid"), "old");
    ASSERT_EQ(::symlink("real/data.mid", path("link.mid").c_str()), 0);

    // When the link is written
    ASSERT_EQ(write_through("link.mid", "new"), 0);

    // Then the link stays a link and its target holds the new bytes
    struct stat st {};
    ASSERT_EQ(::lstat(path("link.mid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(path("real/data.mid")), "new");
    EXPECT_TRUE(leftovers("real").empty());
}

TEST_F(DosStream, DiscardLeavesEverythingAsItWas) {
    // Given an existing file
    write_file(path("keep.mid"), "keep");

    // When streams to it and to a new name are written and then discarded
    for (const char* name : {"keep.mid", "never.mid"}) {
        platform::Stream* s = platform::fopen(name, "wb");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(platform::fwrite("xxxx", 1, 4, s), 4u);
        platform::fdiscard(s);
    }

    // Then the file is untouched and nothing else exists
    EXPECT_EQ(read_file(path("keep.mid")), "keep");
    EXPECT_EQ(host_names(dir_), std::vector<std::string>{"keep.mid"});
}

TEST_F(DosStream, MissingDirectoryFailsAtOpen) {
    // When a file in a directory that does not exist is opened for writing
    EXPECT_EQ(platform::fopen("nodir/x.mid", "wb"), nullptr);

    // Then the reason is clear and nothing was created
    EXPECT_EQ(platform::dos_error(), "No such file or directory");
    EXPECT_TRUE(host_names(dir_).empty());
}

// Whether this directory's file system takes unnamed files (O_TMPFILE).
bool takes_unnamed_files(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST_F(DosStream, TemporariesRemovedOnRequest) {
    const bool unnamed = takes_unnamed_files(dir_);
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed file");
        if (!named && !unnamed) continue; // this file system has named ones only
        platform::dos_detail::use_unnamed_temporaries(!named);
        // Given a stream writing over an existing file, and one writing a new file
        write_file(path("keep.mid"), "keep");
        platform::Stream* s = platform::fopen("keep.mid", "wb");
        platform::Stream* fresh = platform::fopen("fresh.mid", "wb");
        ASSERT_NE(s, nullptr);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(platform::fwrite("xxxx", 1, 4, s), 4u);
        ASSERT_EQ(platform::fwrite("yyyy", 1, 4, fresh), 4u);
        // a named temporary shows while it is written, an unnamed file does not
        ASSERT_EQ(leftovers().size(), named ? 2u : 0u);

        // When the temporaries are removed, as a fatal signal's handler does
        platform::dos_remove_temporaries();

        // Then no temporary is left, the closes fail, and no file is created or touched
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(platform::fclose(s), -1);
        EXPECT_EQ(platform::fclose(fresh), -1);
        EXPECT_EQ(read_file(path("keep.mid")), "keep");
        EXPECT_EQ(host_names(dir_), std::vector<std::string>{"keep.mid"});
    }
}

TEST_F(DosStream, UnnamedFilesReplaceAndCreateWithoutANameInBetween) {
    if (!takes_unnamed_files(dir_)) GTEST_SKIP() << "no O_TMPFILE on this file system";
    // Given an existing read-only-for-others file and a new name
    write_file(path("old.mid"), "old");
    ASSERT_EQ(::chmod(path("old.mid").c_str(), 0640), 0);
    platform::Stream* a = platform::fopen("old.mid", "wb");
    platform::Stream* b = platform::fopen("new.mid", "wb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    platform::fwrite("replaced", 1, 8, a);
    platform::fwrite("created", 1, 7, b);
    // While they are written, nothing new is in the directory
    EXPECT_EQ(host_names(dir_), std::vector<std::string>{"old.mid"});
    // When a third writer takes the new name first, then both close
    write_file(path("new.mid"), "other");
    EXPECT_EQ(platform::fclose(a), 0);
    EXPECT_EQ(platform::fclose(b), 0);
    // Then each holds its stream's bytes, the replacement keeps the mode, and no
    // temporary is left
    EXPECT_EQ(read_file(path("old.mid")), "replaced");
    EXPECT_EQ(read_file(path("new.mid")), "created");
    EXPECT_EQ(mode_of(path("old.mid")), 0640u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DosStream, NamedAndUnnamedTemporariesKeepTheSamePromises) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed file");
        if (!named && !takes_unnamed_files(dir_)) continue;
        platform::dos_detail::use_unnamed_temporaries(!named);
        const std::string sub = named ? "named" : "unnamed";
        make_dir(sub);
        make_dir(sub + "/real");
        write_file(path(sub + "/old.mid"), "old");
        ASSERT_EQ(::chmod(path(sub + "/old.mid").c_str(), 0604), 0);
        write_file(path(sub + "/real/data.mid"), "data");
        ASSERT_EQ(::symlink("real/data.mid", path(sub + "/link.mid").c_str()), 0);
        // When a new file, an existing one and a link are written, one write is dropped
        // and one fails at its close
        EXPECT_EQ(write_through((sub + "/new.mid").c_str(), "new"), 0);
        EXPECT_EQ(write_through((sub + "/old.mid").c_str(), "replaced"), 0);
        EXPECT_EQ(write_through((sub + "/link.mid").c_str(), "through"), 0);
        platform::Stream* dropped = platform::fopen((sub + "/old.mid").c_str(), "wb");
        ASSERT_NE(dropped, nullptr);
        platform::fwrite("lost", 1, 4, dropped);
        platform::fdiscard(dropped);
        platform::Stream* late = platform::fopen((sub + "/late.mid").c_str(), "wb");
        ASSERT_NE(late, nullptr);
        platform::fwrite("late", 1, 4, late);
        make_dir(sub + "/late.mid");
        make_dir(sub + "/late.mid/sub");
        EXPECT_EQ(platform::fclose(late), -1);
        // Then each holds what its last successful write gave it, the replacement keeps
        // the mode, the link stays a link, and no temporary is left anywhere
        EXPECT_EQ(read_file(path(sub + "/new.mid")), "new");
        EXPECT_EQ(read_file(path(sub + "/old.mid")), "replaced");
        EXPECT_EQ(mode_of(path(sub + "/old.mid")), 0604u);
        EXPECT_EQ(read_file(path(sub + "/real/data.mid")), "through");
        struct stat link {};
        EXPECT_EQ(::lstat(path(sub + "/link.mid").c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_TRUE(leftovers(sub).empty());
        EXPECT_TRUE(leftovers(sub + "/real").empty());
    }
}

TEST_F(DosStream, StaleTemporariesOfDeadProcessesAreRemovedWhenOld) {
    // A process id that is gone: a child that has ended and been waited for
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        long age; // seconds
        bool kept;
    };
    const Case cases[] = {
        {".smf98-" + dead + "-0.tmp", 120, false}, // dead and old: removed
        {".smf98-" + dead + "-1.tmp", 61, false},
        {".smf98-" + dead + "-2.tmp", 10, true},     // dead but fresh: it may be just starting
        {".smf98-" + live + "-3.tmp", 3600, true},   // its process is alive
        {".smf98-" + self + "-4.tmp", 3600, true},   // this process's own
        {".smf98-" + dead + "-5.tmp.x", 3600, true}, // not the pattern
        {".smf98-x" + dead + "-6.tmp", 3600, true},
        {".smf98--7.tmp", 3600, true},
        {"smf98-" + dead + "-8.tmp", 3600, true},
    };
    make_dir("out");
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (const Case& c : cases) {
        write_file(path("out/" + c.name), "t");
        const struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path("out/" + c.name).c_str(), times, 0), 0);
    }
    // a directory of the pattern is no temporary of ours
    make_dir("out/.smf98-" + dead + "-9.tmp");
    ASSERT_EQ(::utimensat(AT_FDCWD, path("out/.smf98-" + dead + "-9.tmp").c_str(), nullptr, 0), 0);

    // When a file is written into that folder (and another folder is left alone)
    make_dir("other");
    write_file(path("other/.smf98-" + dead + "-0.tmp"), "t");
    const struct timespec old_times[2] = {{now - 3600, 0}, {now - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("other/.smf98-" + dead + "-0.tmp").c_str(), old_times, 0),
              0);
    EXPECT_EQ(write_through("out/song.mid", "song"), 0);

    // Then exactly the old ones of dead processes are gone
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(::access(path("out/" + c.name).c_str(), F_OK) == 0, c.kept);
    }
    EXPECT_EQ(::access(path("out/.smf98-" + dead + "-9.tmp").c_str(), F_OK), 0);
    EXPECT_EQ(::access(path("other/.smf98-" + dead + "-0.tmp").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(path("out/song.mid")), "song");
}

TEST_F(DosStream, ForkedChildLeavesItsParentsTemporaries) {
    // Given a stream writing a file
    platform::Stream* s = platform::fopen("out.mid", "wb");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(platform::fwrite("data", 1, 4, s), 4u);

    // When a forked child removes its temporaries, as its exit would
    const int result = dos_test::run_in_child([] {
        platform::dos_remove_temporaries();
        return 0;
    });

    // Then the parent's write still completes
    EXPECT_EQ(result, 0);
    EXPECT_EQ(platform::fclose(s), 0);
    EXPECT_EQ(read_file(path("out.mid")), "data");
}

TEST_F(DosStream, WriteOverTheFileSizeLimitFailsAndKeepsTheTarget) {
    // Given an existing file and a process whose files may not pass 1000 bytes
    write_file(path("out.mid"), "original");
    struct Case {
        size_t block;  // bytes per fwrite
        size_t blocks; // fwrite calls
    };
    // Small writes fail only at the close; a large one fails in fwrite itself.
    for (const Case c : {Case{100, 30}, Case{300000, 1}}) {
        SCOPED_TRACE(c.block);
        const int result = dos_test::run_in_child([c] {
            const rlimit limit{1000, 1000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
            platform::Stream* s = platform::fopen("out.mid", "wb");
            if (s == nullptr) return 2;
            const std::string block(c.block, 'z');
            for (size_t i = 0; i < c.blocks; ++i) {
                platform::fwrite(block.data(), 1, block.size(), s);
            }
            // When it is closed, Then it fails and says why
            if (platform::fclose(s) != -1) return 3;
            if (platform::dos_error() != "File too large") return 4;
            return 0;
        });

        // And the process was not killed, the target is byte-identical, and no
        // temporary is left
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_file(path("out.mid")), "original");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(DosStream, ProtectedTargetsAreLeftUntouched) {
    // Given a directory without write permission holding a file, and a write-protected
    // file in a writable directory
    make_dir("ro");
    write_file(path("ro/in.mid"), "in ro dir");
    ASSERT_EQ(::chmod(path("ro/in.mid").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(path("ro").c_str(), 0555), 0);
    write_file(path("locked.mid"), "locked");
    ASSERT_EQ(::chmod(path("locked.mid").c_str(), 0444), 0);

    // When an unprivileged user writes to them, new files and existing ones
    const int result = dos_test::run_unprivileged([] {
        int step = 1;
        for (const char* name : {"ro/in.mid", "ro/new.mid", "locked.mid"}) {
            if (platform::fopen(name, "wb") != nullptr) return step;
            if (platform::dos_error() != "Permission denied") return step + 10;
            ++step;
        }
        return 0;
    });

    // Then every open fails with the reason, and the files are as they were
    SKIP_IF_CANNOT_DROP(result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(path("ro/in.mid")), "in ro dir");
    EXPECT_EQ(read_file(path("locked.mid")), "locked");
    EXPECT_EQ(host_names(path("ro")), std::vector<std::string>{"in.mid"});
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DosStream, NullStreamsAreRefused) {
    // When calls get no stream, Then they fail without touching anything
    char buf[4];
    EXPECT_EQ(platform::fread(buf, 1, 4, nullptr), 0u);
    EXPECT_EQ(platform::fwrite(buf, 1, 4, nullptr), 0u);
    EXPECT_EQ(platform::fclose(nullptr), -1);
    platform::fdiscard(nullptr);
    EXPECT_EQ(platform::fopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(platform::fopen("a.mid", nullptr), nullptr);
}

std::string contents_of(const char* name) {
    std::vector<unsigned char> bytes;
    if (!platform::dos_memory_contents(name, &bytes)) return "<none>";
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(DosStream, AMemoryFileIsReadInsteadOfTheHostsWithoutTouchingIt) {
    // Given a host file and a memory file of the same name, and a host file of the name
    // in other letter case
    write_file(path("a.mid"), "host bytes");
    write_file(path("A.MID"), "upper host");
    platform::dos_memory_file("a.mid", "0123456789", 10);

    // When the name is read in blocks, then the counts and bytes are the memory file's,
    // as for a host file
    expect_block_reads("a.mid");
    // and only the exact name is in memory: the other is the host's
    platform::Stream* s = platform::fopen("A.MID", "rb");
    ASSERT_NE(s, nullptr);
    char buf[16] = {};
    EXPECT_EQ(platform::fread(buf, 1, sizeof buf, s), 10u);
    EXPECT_EQ(std::string(buf, 10), "upper host");
    platform::fclose(s);
    EXPECT_EQ(read_file(path("a.mid")), "host bytes");
    // and an empty memory file reads as an empty file
    platform::dos_memory_file("empty.mid", nullptr, 0);
    s = platform::fopen("empty.mid", "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform::fread(buf, 1, sizeof buf, s), 0u);
    EXPECT_EQ(platform::fclose(s), 0);
}

TEST_F(DosStream, AMemoryWriteReplacesTheContentsOnlyAtClose) {
    // Given a memory file, a reader open on it, and nothing of its name on the host
    platform::dos_memory_file("out.mid", "old", 3);
    platform::Stream* reader = platform::fopen("out.mid", "rb");
    ASSERT_NE(reader, nullptr);

    // When a write is discarded, and another writes two blocks and closes
    platform::Stream* dropped = platform::fopen("out.mid", "wb");
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(platform::fwrite("lost", 1, 4, dropped), 4u);
    platform::fdiscard(dropped);
    EXPECT_EQ(contents_of("out.mid"), "old");
    platform::Stream* w = platform::fopen("out.mid", "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(platform::fwrite("new ", 1, 4, w), 4u);
    EXPECT_EQ(platform::fwrite("data", 2, 2, w), 2u);
    EXPECT_EQ(contents_of("out.mid"), "old");
    char buf[8] = {};
    EXPECT_EQ(platform::fread(buf, 1, 1, w), 0u); // a writing stream gives no reads
    EXPECT_EQ(platform::fclose(w), 0);

    // Then the contents are the written bytes, the reader still reads what it opened,
    // and nothing reached the host
    EXPECT_EQ(contents_of("out.mid"), "new data");
    EXPECT_EQ(platform::fread(buf, 1, sizeof buf, reader), 3u);
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(platform::fclose(reader), 0);
    EXPECT_TRUE(host_names(dir_).empty());
}

TEST_F(DosStream, ResetForgetsMemoryFiles) {
    // Given a memory file of a name the host does not have
    platform::dos_memory_file("m.mid", "abc", 3);
    ASSERT_EQ(contents_of("m.mid"), "abc");

    // When the DOS services are reset
    platform::dos_reset();

    // Then the name is the host's again: nothing there
    EXPECT_EQ(contents_of("m.mid"), "<none>");
    EXPECT_EQ(platform::fopen("m.mid", "rb"), nullptr);
}

} // namespace

namespace {

// What a path is on disk: its kind, a link's target, a file's bytes.
std::string on_disk(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        char to[256] = {};
        const ssize_t n = ::readlink(p.c_str(), to, sizeof to - 1);
        return "link to " + std::string(to, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (!S_ISREG(st.st_mode)) return "special";
    return "file " + read_file(p);
}

} // namespace

TEST_F(DosStream, WriteTargetsThatAreNoRegularFileAreRefused) {
    // Given a regular file, a link to it, a dangling link, links to a device and to a
    // directory, a fifo and a directory
    make_dir("real");
    make_dir("dir");
    write_file(path("real/data.mid"), "old");
    write_file(path("plain.mid"), "plain");
    ASSERT_EQ(::symlink("real/data.mid", path("link.mid").c_str()), 0);
    ASSERT_EQ(::symlink("real/none.mid", path("dangling.mid").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", path("null.mid").c_str()), 0);
    ASSERT_EQ(::symlink("dir", path("dirlink.mid").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo.mid").c_str(), 0644), 0);
    // a socket bound there, and (for root) a character device made there
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = path("sock.mid");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    const bool device = ::mknod(path("dev.mid").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    struct Case {
        const char* name;
        int result;          // of write_through
        std::string error;   // dos_error() after a refusal
        std::string checked; // the path looked at afterwards
        std::string after;   // and what it is then
    };
    std::vector<Case> cases = {
        {"new.mid", 0, "", "new.mid", "file new"},
        {"plain.mid", 0, "", "plain.mid", "file new"},
        {"link.mid", 0, "", "real/data.mid", "file new"},
        {"dangling.mid", -2, "Symbolic link to nothing", "dangling.mid", "link to real/none.mid"},
        {"null.mid", -2, "Symbolic link to /dev/null, not a regular file", "null.mid",
         "link to /dev/null"},
        {"dirlink.mid", -2, "Symbolic link to " + path("dir") + ", a directory", "dirlink.mid",
         "link to dir"},
        {"fifo.mid", -2, "Not a regular file", "fifo.mid", "fifo"},
        {"sock.mid", -2, "Not a regular file", "sock.mid", "special"},
        {"dir", -2, "Is a directory", "dir", "directory"},
    };
    if (device) cases.push_back({"dev.mid", -2, "Not a regular file", "dev.mid", "special"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // When each is written
        EXPECT_EQ(write_through(c.name, "new"), c.result);
        // Then a refusal says why, and each is what the table says
        if (c.result != 0) {
            EXPECT_EQ(platform::dos_error(), c.error);
        }
        EXPECT_EQ(on_disk(path(c.checked)), c.after);
    }
    EXPECT_EQ(on_disk(path("link.mid")), "link to real/data.mid");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(leftovers("real").empty());
    EXPECT_TRUE(host_names(path("dir")).empty());
}

TEST_F(DosStream, HostNamesOnlyAndBackAfterReset) {
    // Given an upper-case file and host names only
    write_file(path("UPPER.MID"), "upper");
    platform::dos_use_host_names(true);

    // When another case of its name is read and written
    EXPECT_EQ(platform::fopen("upper.mid", "rb"), nullptr);
    EXPECT_EQ(write_through("upper.mid", "lower"), 0);
    EXPECT_EQ(write_through("upper.mid", "again"), 0);

    // Then the names are distinct files
    EXPECT_EQ(read_file(path("UPPER.MID")), "upper");
    EXPECT_EQ(read_file(path("upper.mid")), "again");
    platform::dos_reset();

    // And DOS names are back after the reset
    platform::Stream* s = platform::fopen("Upper.Mid", "rb");
    ASSERT_NE(s, nullptr);
    platform::fclose(s);
}

TEST_F(DosStream, StreamsOverADescriptorLeaveItOpen) {
    // Given a file open for writing and one for reading
    const int out = ::open(path("out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    platform::Stream* w = platform::fdopen(out, "wb");
    ASSERT_NE(w, nullptr);
    // When bytes are written, flushed by fclose, and more written by the descriptor
    EXPECT_EQ(platform::fwrite("abc", 1, 3, w), 3u);
    EXPECT_EQ(platform::fclose(w), 0);
    EXPECT_EQ(::write(out, "d", 1), 1);
    ::close(out);
    // Then the file holds both, in order; a discarded stream writes nothing
    EXPECT_EQ(read_file(path("out.bin")), "abcd");
    const int in = ::open(path("out.bin").c_str(), O_RDONLY);
    platform::Stream* r = platform::fdopen(in, "rb");
    char buf[8] = {};
    EXPECT_EQ(platform::fread(buf, 1, sizeof buf, r), 4u);
    EXPECT_EQ(platform::fclose(r), 0);
    EXPECT_EQ(::lseek(in, 0, SEEK_SET), 0); // still open
    ::close(in);
    EXPECT_EQ(platform::fdopen(-1, "wb"), nullptr);
    EXPECT_EQ(platform::fdopen(1, "r+"), nullptr);
}
