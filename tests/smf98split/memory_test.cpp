// smf98split when memory runs out for one file of a batch: one line names it, the other
// files are converted, the exit status is 1. The limit is the address space (ulimit -v),
// found for the run itself: the least that converts the small files, and a little more.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;

const std::string Split = SMF98_BINARY_DIR "/smf98split";

// A sanitizer's shadow memory takes more address space than any limit the test sets.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// Runs smf98split in dir with the arguments under an address space of kb kilobytes; the
// exit status, standard error in *err.
int run_limited(const std::string& dir, long kb, const std::string& args, std::string* err) {
    const std::string err_file = dir + "/err.txt";
    const std::string command = "cd '" + dir + "' && rm -rf out && mkdir out && (ulimit -v " +
                                std::to_string(kb) + " && exec " + Split + " " + args + ") 2>" +
                                err_file;
    const int raw = std::system(command.c_str());
    *err = testsupport::read_file(err_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A format 1 file of two tracks of notes under running status, about `bytes` long.
Bytes big_song(size_t bytes) {
    Bytes file = testsupport::mthd(1, 2, 96);
    for (unsigned channel = 0; channel < 2; ++channel) {
        Bytes track = {0x00, static_cast<unsigned char>(0x90 | channel), 0x3C, 0x40};
        track.reserve(bytes / 2 + 8);
        while (track.size() < bytes / 2)
            track.insert(track.end(), {0x00, 0x3C, 0x40});
        track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
        testsupport::append(file, testsupport::mtrk(track));
    }
    return file;
}

TEST(Smf98splitMemory, AFileThatDoesNotFitIsSaidAndTheBatchGoesOn) {
    if (!std::filesystem::exists(Split)) GTEST_SKIP() << "smf98split was not built";
    if (Sanitized)
        GTEST_SKIP() << "a sanitized build cannot run under a limit of its address space";
    testsupport::TempDir dir("smf98-split-memory");
    ASSERT_TRUE(dir.made());
    const Bytes small =
        testsupport::smf0({0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    testsupport::write_bytes(dir.file("a1.mid"), small);
    testsupport::write_bytes(dir.file("a3.mid"), small);
    testsupport::write_bytes(dir.file("big.mid"), big_song(40u << 20));
    for (const char* mode : {"--format 0", "--format 1"}) {
        SCOPED_TRACE(mode);
        const std::string opts = std::string(mode) + " -d out ";
        // Given the least address space in which the small files convert (to 1 MiB)
        std::string err;
        long low = 1 << 10, high = 4 << 20; // in kilobytes
        ASSERT_EQ(run_limited(dir.path(), high, opts + "a1.mid a3.mid", &err), 0) << err;
        while (high - low > 1024) {
            const long mid = (low + high) / 2;
            (run_limited(dir.path(), mid, opts + "a1.mid a3.mid", &err) == 0 ? high : low) = mid;
        }
        // When a 40 MiB file comes between them with 24 MiB more than that
        const int status =
            run_limited(dir.path(), high + (24 << 10), opts + "a1.mid big.mid a3.mid", &err);
        // Then one line names it, both small files are written, and the status is 1
        EXPECT_EQ(status, 1) << err;
        EXPECT_EQ(err.find("smf98split: big.mid: not enough memory"), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("out/a1.mid")));
        EXPECT_TRUE(std::filesystem::exists(dir.file("out/a3.mid")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("out/big.mid")));
    }
}

} // namespace
