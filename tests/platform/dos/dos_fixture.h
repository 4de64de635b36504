// Shared set-up of the DOS services' tests: a fresh temporary directory as the current
// directory, file helpers, and a way to run a case as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"
#include "support/temp_dir.h"

namespace dos_test {

namespace fs = std::filesystem;

// What a search delivers: DOS name and attribute byte.
struct Found {
    std::string name;
    int attrib;
    bool operator==(const Found&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.name << ", 0x" << std::hex << f.attrib << std::dec << "}";
}

// Every entry a whole search delivers, in order.
inline std::vector<Found> search(const char* pattern, int attrib) {
    std::vector<Found> out;
    platform::ffblk fb;
    for (int r = platform::findfirst(pattern, &fb, attrib); r == 0; r = platform::findnext(&fb)) {
        out.push_back(Found{fb.ff_name, static_cast<unsigned char>(fb.ff_attrib)});
        if (out.size() > 100000) break; // a search that never ends fails the test below
    }
    return out;
}

inline std::vector<std::string> names_of(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const Found& f : found)
        out.push_back(f.name);
    return out;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

using testsupport::read_file;

// The host names in a directory, sorted.
inline std::vector<std::string> host_names(const std::string& dir) {
    return testsupport::file_names(dir);
}

// Runs body in a forked child that has dropped to uid and gid 65534, where permission
// bits are enforced even when the tests run as root. Returns the body's result, 77 when
// the child could not drop its rights, or -1 when it did not end normally.
constexpr int Cannot_drop = 77;
inline int run_unprivileged(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if ((::getuid() == 0 && ::setgroups(0, nullptr) != 0) || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::access("/", W_OK) == 0) {
            ::_exit(Cannot_drop);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs body in a forked child with the same rights; its result, or -1 when it was
// killed (by a signal such as SIGXFSZ).
inline int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Each test starts in a new, empty directory that everyone may enter, with the DOS
// services reset, and leaves it removed and the old current directory restored.
class DosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::dos_reset();
        ASSERT_TRUE(temp_.entered());
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    }

    // The folder goes after this, with every right a test took away given back.
    void TearDown() override { platform::dos_reset(); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void make_dir(const std::string& name, mode_t mode = 0777) {
        ASSERT_EQ(::mkdir(path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0) << name;
    }

    // The temporary files of the writer left in a directory (there must be none).
    std::vector<std::string> leftovers(const std::string& sub = "") const {
        std::vector<std::string> out;
        for (const std::string& n : host_names(sub.empty() ? dir_ : path(sub))) {
            if (n.rfind(".smf98-", 0) == 0) out.push_back(n);
        }
        return out;
    }

    testsupport::EnteredTempDir temp_{"smf98-dos"};
    const std::string dir_{temp_.path()};
};

// Skips the running test when a child cannot drop to an unprivileged user.
#define SKIP_IF_CANNOT_DROP(result)                                                                \
    do {                                                                                           \
        if ((result) == ::dos_test::Cannot_drop) {                                                 \
            GTEST_SKIP() << "cannot run as an unprivileged user here, so permission bits "         \
                            "cannot be tested";                                                    \
        }                                                                                          \
    } while (0)

} // namespace dos_test
