// smf98split beside smf98play: one count of a file's track chunks, the loader's, and a
// binary that holds no screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dos/dos.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "support/reset.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;

const std::string Split = SMF98_BINARY_DIR "/smf98split";

// What a shell command prints (standard output and error); its exit status in *status.
std::string output_of(const std::string& command, int* status) {
    std::string text;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    const int raw = ::pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

TEST(OneCount, SmfSplitAndTheLoaderCountTheSameTrackChunks) {
    if (!std::filesystem::exists(Split)) GTEST_SKIP() << "smf98split was not built";
    testsupport::TempDir dir("smf98-one-count");
    ASSERT_TRUE(dir.made());
    // A format 0 file of 18 chunks whose 17th declares a length two bytes short of its
    // data: the locator finds the 18th all the same.
    const Bytes track = {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    Bytes file = testsupport::mthd(0, 18, 96);
    for (int i = 0; i < 18; ++i)
        testsupport::append(file, testsupport::mtrk(track, i == 16 ? 6 : -1));
    testsupport::write_bytes(dir.file("short.mid"), file);

    // When smf98split converts it, and smf98play's load counts it
    int status = -1;
    const std::string err =
        output_of(Split + " " + dir.file("short.mid") + " " + dir.file("out.mid"), &status);
    testsupport::reset_system();
    std::vector<unsigned char> work;
    testsupport::use_buffers(work);
    ASSERT_TRUE(load_smf(dir.file("short.mid").c_str(), play_load_limits()).loaded());
    const int counted = Track_count;
    testsupport::reset_system();

    // Then both say 18: the first converted and 17 more
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(counted, 18);
    EXPECT_NE(err.find("17 track chunks after the first ignored"), std::string::npos) << err;
}

TEST(OneCount, SmfSplitHoldsNoScreen) {
    if (!std::filesystem::exists(Split)) GTEST_SKIP() << "smf98split was not built";
    int status = -1;
    const std::string symbols = output_of("nm -C " + Split, &status);
    if (status != 0) GTEST_SKIP() << "no nm to read the binary: " << symbols;
    ASSERT_NE(symbols.find("load_smf"), std::string::npos) << "a binary with its symbols";
    // Neither the console model nor ncurses, defined or wanted
    for (const char* word : {"console", "curses", "platform::printf", "platform::getch"})
        EXPECT_EQ(symbols.find(word), std::string::npos) << word;
}

} // namespace
