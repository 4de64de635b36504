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

// s as one word of the shell.
std::string testsupport_quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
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

// What the installed completion offers for the words, the last one being completed, in
// the folder dir: the candidates, one a line, sorted.
std::string completed(const std::string& file, const std::string& function,
                      const std::string& words, const std::string& dir) {
    const std::string script = "cd '" + dir + "' && source '" + file + "' && COMP_WORDS=(" + words +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && " + function +
                               " && printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    return run("bash -c " + testsupport_quoted(script) + " 2>&1").out;
}

TEST(InstallE2e, InstallsABashCompletionForEachProgram) {
    if (!have("cmake")) GTEST_SKIP() << "cmake is not on the PATH";
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    testsupport::TempDir prefix{"smf98-install"};
    ASSERT_TRUE(prefix.made());
    const Ran install =
        run("cmake --install '" SMF98_BINARY_DIR "' --prefix '" + prefix.path() + "' 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    const std::string folder = prefix.path() + "/share/bash-completion/completions/";
    for (const char* program : {"smf98", "smf98play", "smf98split"})
        EXPECT_TRUE(fs::is_regular_file(folder + program)) << program;

    // A folder of a song, a soundfont, another file and a sub-folder
    testsupport::TempDir dir{"smf98-complete"};
    for (const char* name : {"song.mid", "OLD.STD", "piano.sf2", "notes.txt"})
        std::fclose(std::fopen((dir.path() + "/" + name).c_str(), "w"));
    fs::create_directory(dir.path() + "/songs");
    const struct {
        const char* program;
        std::string words;
        std::string offered;
    } cases[] = {
        {"smf98play", "smf98play ''", "OLD.STD\nsong.mid\nsongs\n"},
        {"smf98play", "smf98play --re", "--render\n--reset\n"},
        {"smf98play", "smf98play --reset ''", "gm\ngs\nnone\nxg\n"},
        {"smf98play", "smf98play -o w", "wav:\n"},
        {"smf98play", "smf98play -o log:no", "log:notes.txt\n"},
        {"smf98play", "smf98play --render wav:s", "wav:song.mid\nwav:songs/\n"},
        {"smf98play", "smf98play --soundfont ''", "piano.sf2\nsongs\n"},
        {"smf98play", "smf98play --gain ''", "\n"},
        {"smf98play", "smf98play --timer ''", "exact\npc98\n"},
        {"smf98play", "smf98play --t", "--tempo\n--timer\n--transpose\n"},
        {"smf98split", "smf98split --format ''", "0\n1\n"},
        {"smf98split", "smf98split -d ''", "songs\n"},
        {"smf98split", "smf98split --c", "--conductor\n"},
        {"smf98", "smf98 ''", "--help\n--version\nr\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(completed(folder + c.program, std::string("_") + c.program, c.words, dir.path()),
                  c.offered);
    }
}

} // namespace
