// Replacing an existing file: the step that gives the finished file the target's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/output_file.h"
#include "platform/files/output_test_hooks.h"
#include "support/temp_dir.h"

namespace {

class OutputPlace : public ::testing::Test {
  protected:
    void SetUp() override { platform::output_files_reset(); }
    void TearDown() override { platform::output_files_reset(); }
};

// Writes text over target and commits it; 0, or the step that failed.
int replace(const std::string& target, const std::string& text) {
    std::string reason;
    platform::OutputFile* out = platform::output_open(target, &reason);
    if (out == nullptr) return 1;
    if (::write(platform::output_fd(out), text.data(), text.size()) !=
        static_cast<ssize_t>(text.size())) {
        platform::output_abort(out);
        return 2;
    }
    return platform::output_commit(out, &reason) == 0 ? 0 : 3;
}

// Every process this one has been left (the helper of a killed writer) is waited for.
void reap_orphans() {
    int status = 0;
    while (::waitpid(-1, &status, __WALL) > 0 || errno == EINTR) {
    }
}

TEST_F(OutputPlace, ASigkillBetweenNamingAndRenamingLeavesTheWholeNewFileInPlace) {
    using platform::Kill_while_placing;
    // The helper is left to this process when its writer dies, so that it can be awaited.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* what;
        Kill_while_placing who;
        bool helper;
        bool new_in_place; // else the old file stays and the new one has a temporary name
    };
    const Case cases[] = {
        {"the writer killed", Kill_while_placing::writer, true, true},
        {"the writer's group killed", Kill_while_placing::writer_group, true, true},
        // Without a helper, the same kill splits the two steps: the test's kill comes
        // between them.
        {"the writer killed, no helper", Kill_while_placing::writer, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given an existing target
        testsupport::TempDir dir;
        ASSERT_TRUE(dir.made());
        const std::string target = dir.file("out.mid");
        ASSERT_TRUE(testsupport::write_file(target, "old bytes"));
        const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (probe < 0) GTEST_SKIP() << dir.path() << " holds no unnamed files";
        ::close(probe);
        // When a writer (alone in its process group) replacing it is sent SIGKILL once the
        // new file has its temporary name
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::setpgid(0, 0);
            platform::output_place_by_helper(c.helper);
            platform::output_kill_while_placing(c.who);
            ::_exit(10 + replace(target, "the new bytes, whole"));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        reap_orphans();
        // Then the writer is dead, and the folder holds the whole new file alone
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::vector<std::string> names = testsupport::file_names(dir.path());
        if (c.new_in_place) {
            EXPECT_EQ(testsupport::read_file(target), "the new bytes, whole");
            EXPECT_EQ(names, std::vector<std::string>{"out.mid"});
        } else {
            EXPECT_EQ(testsupport::read_file(target), "old bytes");
            ASSERT_EQ(names.size(), 2U);
            EXPECT_EQ(names[0].rfind(".smf98-", 0), 0U) << names[0];
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(OutputPlace, ThreadsReplacingTheirFilesAtOnceEachGetTheirOwn) {
    // Given eight existing targets in one folder
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.made());
    constexpr int Threads = 8;
    constexpr int Rounds = 25;
    for (int i = 0; i < Threads; ++i) {
        ASSERT_TRUE(testsupport::write_file(dir.file("out" + std::to_string(i)), "old"));
    }
    // When eight threads replace them, each its own, over and over
    std::vector<int> failed(Threads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < Rounds; ++r) {
                const std::string text = std::to_string(i) + " round " + std::to_string(r);
                if (replace(dir.file("out" + std::to_string(i)), text) != 0) ++failed[i];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Then every replacement succeeded, each file holds its last round, nothing else is left
    std::vector<std::string> expected;
    for (int i = 0; i < Threads; ++i) {
        EXPECT_EQ(failed[i], 0) << i;
        EXPECT_EQ(testsupport::read_file(dir.file("out" + std::to_string(i))),
                  std::to_string(i) + " round " + std::to_string(Rounds - 1));
        expected.push_back("out" + std::to_string(i));
    }
    EXPECT_EQ(testsupport::file_names(dir.path()), expected);
}

} // namespace
