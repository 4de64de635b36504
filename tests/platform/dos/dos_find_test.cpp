// Directory search, aliases and change of directory on a real temporary directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <set>

#include "dos_fixture.h"

namespace {

using dos_test::DosTest;
using dos_test::Found;
using dos_test::names_of;
using dos_test::read_file;
using dos_test::search;
using dos_test::write_file;
using platform::FA_DIREC;
using platform::FA_HIDDEN;
using platform::FA_RDONLY;

class DosFind : public DosTest {};

std::string cwd() {
    return dos_test::fs::current_path().string();
}

TEST_F(DosFind, PatternsPickFilesWithoutRegardToCase) {
    // Given files of mixed case, with and without extension, and a sub-directory
    for (const char* n : {"SONG.MID", "tune.mid", "Mixed.Mid", "other.std", "README", "noext"}) {
        write_file(path(n), n);
    }
    make_dir("sub");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*.mid", {"Mixed.Mid", "SONG.MID", "tune.mid"}},
        {"*.MID", {"Mixed.Mid", "SONG.MID", "tune.mid"}},
        {"*.std", {"other.std"}},
        {"*", {"noext", "README"}},
        {"*.*", {"Mixed.Mid", "noext", "other.std", "README", "SONG.MID", "tune.mid"}},
        {"?ONG.*", {"SONG.MID"}},
        {"t*.m?d", {"tune.mid"}},
        {"*.txt", {}},
    };
    for (const Case& c : cases) {
        // When an ordinary search runs, Then it delivers the matching files by name
        EXPECT_EQ(names_of(search(c.pattern, 0)), c.names) << c.pattern;
    }
}

TEST_F(DosFind, SearchAttributeDecidesWhatComes) {
    // Given a plain file, a hidden file, a plain and a hidden directory
    write_file(path("x.mid"), "x");
    write_file(path(".secret.mid"), "s");
    make_dir("sub");
    make_dir(".git");
    struct Case {
        int attrib;
        std::vector<Found> found;
    };
    const Case cases[] = {
        {0, {{"x.mid", 0}}},
        {FA_HIDDEN, {{"SECRET~1.MID", FA_HIDDEN}, {"x.mid", 0}}},
        {FA_DIREC, {{".", FA_DIREC}, {"..", FA_DIREC}, {"sub", FA_DIREC}, {"x.mid", 0}}},
        {FA_DIREC | FA_HIDDEN,
         {{".", FA_DIREC},
          {"..", FA_DIREC},
          {"GIT~1", FA_DIREC | FA_HIDDEN},
          {"SECRET~1.MID", FA_HIDDEN},
          {"sub", FA_DIREC},
          {"x.mid", 0}}},
    };
    for (const Case& c : cases) {
        // When "*.*" is searched with the attribute, Then exactly the allowed entries come
        EXPECT_EQ(search("*.*", c.attrib), c.found) << c.attrib;
    }
}

TEST_F(DosFind, DotsFirstInSubDirectoryAndAbsentAtRoot) {
    // Given a sub-directory with entries that sort before the dots' names
    write_file(path("!first.mid"), "");
    make_dir("#dir");

    // When all directories are searched here
    const auto here = search("*.*", FA_DIREC);

    // Then "." and ".." come first
    ASSERT_GE(here.size(), 4u);
    EXPECT_EQ(here[0], (Found{".", FA_DIREC}));
    EXPECT_EQ(here[1], (Found{"..", FA_DIREC}));

    // And at the root neither comes at all
    ASSERT_EQ(platform::chdir("/"), 0);
    for (const Found& f : search("*.*", FA_DIREC | FA_HIDDEN)) {
        EXPECT_NE(f.name, ".");
        EXPECT_NE(f.name, "..");
    }
}

TEST_F(DosFind, LinksAreFollowedAndOddEntriesLeftOut) {
    // Given links to a directory and a file, a broken link, a fifo and a socket
    make_dir("real");
    write_file(path("data.mid"), "12345");
    ASSERT_EQ(::symlink("real", path("linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("data.mid", path("link.mid").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path("broken.mid").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo.mid").c_str(), 0666), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = path("sock.mid");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // When everything is searched
    const auto found = search("*.*", FA_DIREC);
    ::close(sock);

    // Then links take their target's type, a broken one is a file, the rest is left out
    const std::vector<Found> expected = {{".", FA_DIREC},   {"..", FA_DIREC}, {"broken.mid", 0},
                                         {"data.mid", 0},   {"link.mid", 0},  {"linkdir", FA_DIREC},
                                         {"real", FA_DIREC}};
    EXPECT_EQ(found, expected);
    platform::ffblk fb;
    ASSERT_EQ(platform::findfirst("link.mid", &fb, 0), 0);
    EXPECT_EQ(fb.ff_fsize, 5u);
}

TEST_F(DosFind, SizeAndTimeInDosForm) {
    // Given a file of 300 bytes last changed on 2001-02-03 at 04:05:06 local time
    write_file(path("a.mid"), std::string(300, 'x'));
    std::tm t{};
    t.tm_year = 2001 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 4;
    t.tm_min = 5;
    t.tm_sec = 6;
    t.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a.mid").c_str(), times, 0), 0);

    // When it is found
    platform::ffblk fb;
    ASSERT_EQ(platform::findfirst("*.MID", &fb, 0), 0);

    // Then size, date and time are packed as DOS packs them (seconds in twos)
    EXPECT_EQ(fb.ff_fsize, 300u);
    EXPECT_EQ(fb.ff_fdate, (21 << 9) | (2 << 5) | 3);
    EXPECT_EQ(fb.ff_ftime, (4 << 11) | (5 << 5) | 3);
}

TEST_F(DosFind, SearchEndsCleanly) {
    // Given two matching files
    write_file(path("a.mid"), "");
    write_file(path("b.mid"), "");

    // When a search runs to its end, findnext keeps saying there is nothing more
    platform::ffblk fb;
    ASSERT_EQ(platform::findfirst("*.mid", &fb, 0), 0);
    EXPECT_STREQ(fb.ff_name, "a.mid");
    ASSERT_EQ(platform::findnext(&fb), 0);
    EXPECT_STREQ(fb.ff_name, "b.mid");
    EXPECT_EQ(platform::findnext(&fb), -1);
    EXPECT_EQ(platform::findnext(&fb), -1);

    // And a single match, no match and a block never used all end at once
    ASSERT_EQ(platform::findfirst("b.*", &fb, 0), 0);
    EXPECT_EQ(platform::findnext(&fb), -1);
    EXPECT_EQ(platform::findfirst("z*.*", &fb, 0), -1);
    EXPECT_EQ(platform::findnext(&fb), -1);
    platform::ffblk zero{};
    EXPECT_EQ(platform::findnext(&zero), -1);

    // And patterns with a path or nothing in them are refused
    EXPECT_EQ(platform::findfirst("sub/*.mid", &fb, 0), -1);
    EXPECT_EQ(platform::findfirst("", &fb, 0), -1);
}

TEST_F(DosFind, UnfinishedSearchesLeaveNothingBehind) {
    // Given many searches abandoned after their first entry
    for (const char* n : {"a.mid", "b.mid", "c.mid"})
        write_file(path(n), "");
    for (int i = 0; i < 200; ++i) {
        platform::ffblk fb;
        ASSERT_EQ(platform::findfirst("*.mid", &fb, 0), 0);
    }

    // When two searches then run interleaved
    platform::ffblk one;
    platform::ffblk two;
    ASSERT_EQ(platform::findfirst("*.mid", &one, 0), 0);
    ASSERT_EQ(platform::findfirst("?.mid", &two, 0), 0);
    std::vector<std::string> a{one.ff_name};
    std::vector<std::string> b{two.ff_name};
    while (platform::findnext(&one) == 0) {
        a.push_back(one.ff_name);
        if (platform::findnext(&two) == 0) b.push_back(two.ff_name);
    }
    while (platform::findnext(&two) == 0)
        b.push_back(two.ff_name);

    // Then each delivers its own entries completely
    const std::vector<std::string> all = {"a.mid", "b.mid", "c.mid"};
    EXPECT_EQ(a, all);
    EXPECT_EQ(b, all);
}

// Files under names that are not 8.3 names, each holding its own host name.
const std::vector<std::string> Odd_names = {
    "my song.mid",
    "longfilename.mid",
    "longfilename2.mid",
    "\xe6\x9b\xb2.mid",
    "x\x1b[31m.mid",
    "a.mid",
    "A.MID",
    "LONGFI~1.MID",
    "tab\there.mid",
    "new\nline.mid",
    "abcdefghijkl",
    "song.midi",
    "\x7f\x80\xff.std",
};

TEST_F(DosFind, AliasesArePrintableUniqueAndOpenTheirFile) {
    // Given files whose names are too long, have spaces, non-ASCII bytes, control
    // characters, differ only in case, or look like an alias
    for (const std::string& n : Odd_names)
        write_file(path(n), n);

    // When all files are listed
    const auto found = search("*.*", 0);

    // Then every file has one DOS name: a valid 8.3 name of printable ASCII, unique
    // without regard to case, that opens exactly that file
    ASSERT_EQ(found.size(), Odd_names.size());
    std::set<std::string> upper_names;
    std::set<std::string> opened;
    for (const Found& f : found) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(platform::dos_detail::is_83_name(f.name));
        for (char c : f.name)
            EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
        std::string up = f.name;
        for (char& c : up)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(upper_names.insert(up).second);
        platform::Stream* s = platform::fopen(f.name.c_str(), "rb");
        ASSERT_NE(s, nullptr);
        char buf[64] = {};
        const size_t n = platform::fread(buf, 1, sizeof buf, s);
        platform::fclose(s);
        opened.insert(std::string(buf, n));
    }
    EXPECT_EQ(opened, std::set<std::string>(Odd_names.begin(), Odd_names.end()));

    // And the real 8.3 names keep theirs; of two names differing in case the first
    // in byte order keeps its name; an alias never takes a real name
    const auto names = names_of(found);
    for (const char* real : {"A.MID", "LONGFI~1.MID"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), real), names.end()) << real;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "a.mid"), names.end());
    EXPECT_EQ(read_file(path("LONGFI~1.MID")), "LONGFI~1.MID");
}

TEST_F(DosFind, AliasesStayWhileTheirFileIsThere) {
    // Given files with aliases, listed once
    for (const char* n : {"longfilename.mid", "longfilename2.mid", "my song.mid"}) {
        write_file(path(n), n);
    }
    const auto first = search("*.*", 0);

    // When the directory is listed again, also after a look-alike that sorts first
    // has been added
    const auto again = search("*.*", 0);
    write_file(path("longfilena!.mid"), "new");
    const auto later = search("*.*", 0);

    // Then each file keeps its alias and the new file gets one of its own
    EXPECT_EQ(again, first);
    for (const Found& f : first) {
        EXPECT_NE(std::find(later.begin(), later.end(), f), later.end()) << f.name;
        platform::Stream* s = platform::fopen(f.name.c_str(), "rb");
        ASSERT_NE(s, nullptr);
        char buf[32] = {};
        platform::fread(buf, 1, sizeof buf, s);
        platform::fclose(s);
        EXPECT_NE(std::string(buf), "new");
    }
    EXPECT_EQ(later.size(), first.size() + 1);
}

TEST_F(DosFind, AliasesAreTheSameForAFreshListing) {
    // Given a directory of aliased names
    for (const std::string& n : Odd_names)
        write_file(path(n), n);

    // When it is listed, everything remembered is forgotten, and it is listed again
    const auto first = search("*.*", 0);
    platform::dos_reset();
    const auto fresh = search("*.*", 0);

    // Then the same aliases come, since they follow from the names alone
    EXPECT_EQ(fresh, first);
}

TEST_F(DosFind, ChdirTakesAliasesDotsAndAbsolutePaths) {
    // Given a directory whose name has a space, with a sub-directory of a long name
    make_dir("My Documents");
    make_dir("My Documents/very long directory");
    const auto dirs = search("*.*", FA_DIREC);
    ASSERT_EQ(names_of(dirs), (std::vector<std::string>{".", "..", "MYDOCU~1"}));
    struct Case {
        const char* name;
        std::string where; // host directory afterwards, relative to the test's
    };
    const Case cases[] = {
        {"MYDOCU~1", "/My Documents"},
        {".", "/My Documents"},
        {"verylo~1", "/My Documents/very long directory"}, // any case
        {"..", "/My Documents"},
        {"..\\MYDOCU~1\\VERYLO~1", "/My Documents/very long directory"},
        {"../..", ""},
        {"MYDOCU~1/VERYLO~1", "/My Documents/very long directory"},
    };
    for (const Case& c : cases) {
        // When the directory is changed, Then the host's current directory follows
        EXPECT_EQ(platform::chdir(c.name), 0) << c.name;
        EXPECT_EQ(cwd(), dir_ + c.where) << c.name;
    }
    ASSERT_EQ(platform::chdir(dir_.c_str()), 0);
    EXPECT_EQ(cwd(), dir_);
}

TEST_F(DosFind, ChdirFailuresLeaveTheDirectory) {
    // Given a file and nothing else
    write_file(path("file.mid"), "");
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"missing", "No such file or directory"},
        {"file.mid", "Not a directory"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        // When the directory is changed to it, Then it fails and nothing moves
        EXPECT_EQ(platform::chdir(c.name), -1) << c.name;
        EXPECT_EQ(platform::dos_error(), c.error) << c.name;
        EXPECT_EQ(cwd(), dir_);
    }
}

TEST_F(DosFind, PermissionRulesForAnUnprivilegedUser) {
    // Given a directory one may enter but not read, one one may not enter, and a
    // file one may not write
    make_dir("locked", 0111);
    make_dir("closed", 0700);
    write_file(path("ro.mid"), "r");
    ASSERT_EQ(::chmod(path("ro.mid").c_str(), 0444), 0);

    // When an unprivileged user lists, enters and leaves them
    const int result = dos_test::run_unprivileged([this] {
        if (platform::chdir("closed") != -1) return 1;
        if (platform::dos_error() != "Permission denied") return 2;
        const auto files = search("*.*", 0);
        if (files != std::vector<Found>{{"ro.mid", FA_RDONLY}}) return 3;
        if (platform::chdir("locked") != 0) return 4;
        // An unreadable directory still offers the way back.
        if (search("*.*", FA_DIREC) != std::vector<Found>{{".", FA_DIREC}, {"..", FA_DIREC}}) {
            return 5;
        }
        if (platform::chdir("..") != 0 || cwd() != dir_) return 6;
        return 0;
    });

    // Then each step went as the rights say
    SKIP_IF_CANNOT_DROP(result);
    EXPECT_EQ(result, 0);
}

} // namespace
