// cmake --install of the build into a temporary prefix: the three programs in bin/, a
// manual page for each in share/man/man1/ that man renders without a warning.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a shell command; its standard output, and its exit status.
Ran run(const std::string& command) {
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        r.out.append(buf, n);
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

bool have(const char* tool) {
    return run(std::string("command -v ") + tool + " >/dev/null 2>&1").status == 0;
}

TEST(InstallE2e, InstallsTheProgramsAndAManualPageForEach) {
    if (!have("cmake")) GTEST_SKIP() << "cmake is not on the PATH";
    if (!have("man")) GTEST_SKIP() << "man is not installed (package man-db)";
    testsupport::TempDir prefix{"smf98-install"};
    ASSERT_TRUE(prefix.made());

    // When the build is installed into the prefix
    const Ran install =
        run("cmake --install '" SMF98_BINARY_DIR "' --prefix '" + prefix.path() + "' 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;

    for (const char* program : {"smf98", "smf98play", "smf98split"}) {
        SCOPED_TRACE(program);
        // Then the program is in bin/ and runs from there
        const fs::path bin = fs::path(prefix.path()) / "bin" / program;
        ASSERT_TRUE(fs::is_regular_file(bin));
        const Ran version = run("'" + bin.string() + "' --version");
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(program) + " " SMF98_VERSION "\n");

        // and its page renders without a single warning, with every section the page of a
        // tool is read for, and the version of the build
        const fs::path page =
            fs::path(prefix.path()) / "share/man/man1" / (std::string(program) + ".1");
        ASSERT_TRUE(fs::is_regular_file(page));
        const Ran warnings =
            run("MANWIDTH=80 man --warnings -l '" + page.string() + "' 2>&1 >/dev/null");
        EXPECT_EQ(warnings.status, 0);
        EXPECT_EQ(warnings.out, "");
        const Ran text = run("MANWIDTH=80 man -l '" + page.string() + "' 2>/dev/null");
        for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS",
                                    "ENVIRONMENT", "EXIT STATUS", "FILES", "LIMITS", "EXAMPLES"})
            EXPECT_NE(text.out.find("\n" + std::string(section) + "\n"), std::string::npos)
                << section;
        EXPECT_NE(text.out.find("smf98 " SMF98_VERSION), std::string::npos);
        EXPECT_EQ(text.out.find("@SMF98_VERSION@"), std::string::npos);
    }
}

} // namespace
