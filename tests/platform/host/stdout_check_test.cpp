// A program's answer on standard output: a write that fails says its reason whatever the
// stream's buffering, whether it failed while the text was put or at the final flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/stdout_check.h"

namespace {

struct Answer {
    int status;      // finish_stdout's result
    std::string err; // standard error
};

// In a child process: standard output on the device at path with the buffering given,
// text put in pieces of piece bytes, then the answer finished.
Answer answer_into(const char* path, int mode, size_t buffer, const std::string& text,
                   size_t piece) {
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) return {-1, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(path, O_WRONLY);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0)
            ::_exit(99);
        std::setvbuf(stdout, nullptr, mode, buffer);
        for (size_t at = 0; at < text.size(); at += piece)
            platform::put_stdout(text.substr(at, piece).c_str());
        ::_exit(platform::finish_stdout("prog"));
    }
    ::close(err_pipe[1]);
    std::string err;
    char chunk[256];
    for (ssize_t n; (n = ::read(err_pipe[0], chunk, sizeof chunk)) > 0;)
        err.append(chunk, static_cast<size_t>(n));
    ::close(err_pipe[0]);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
}

TEST(StdoutCheck, AFailedWriteIsSaidWithItsReasonHoweverTheStreamBuffers) {
    const std::string line(79, 'x');
    std::string long_text;
    while (long_text.size() < 3 * BUFSIZ)
        long_text += line + "\n";
    const struct {
        const char* what;
        int mode;
        size_t buffer;
        const std::string& text;
        size_t piece;
    } cases[] = {
        {"unbuffered: the first put fails", _IONBF, 0, long_text, 80},
        {"line-buffered: the first line's put fails", _IOLBF, BUFSIZ, long_text, 800},
        {"a buffer smaller than one put", _IOFBF, 64, long_text, 1000},
        {"longer than stdio's own buffer, in one put", _IOFBF, BUFSIZ, long_text, long_text.size()},
        {"within the buffer: the flush fails", _IOFBF, BUFSIZ, line, line.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // When the answer goes to a full device
        const Answer full = answer_into("/dev/full", c.mode, c.buffer, c.text, c.piece);
        // Then it fails with the reason of the write that failed
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "prog: write error: No space left on device\n");
        // and to a device that takes it, it succeeds in silence
        const Answer fine = answer_into("/dev/null", c.mode, c.buffer, c.text, c.piece);
        EXPECT_EQ(fine.status, 0);
        EXPECT_EQ(fine.err, "");
    }
}

// The sanitizers' runtime must come first among a program's libraries, before stdbuf's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

TEST(StdoutCheck, EveryProgramsHelpSaysTheReasonUnbuffered) {
    if (Sanitized) GTEST_SKIP() << "stdbuf's library cannot go before a sanitizer's runtime";
    if (std::system("command -v stdbuf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no stdbuf";
    for (const char* program : {"smf98", "smf98play", "smf98split"}) {
        SCOPED_TRACE(program);
        const std::string path = std::string(SMF98_BINARY_DIR) + "/" + program;
        ASSERT_TRUE(std::filesystem::exists(path));
        const std::string err = ::testing::TempDir() + "/stdout_check_err.txt";
        // When its help goes unbuffered (every put a write of its own) to a full device
        const int raw = std::system(("stdbuf -o0 " + path + " --help >/dev/full 2>" + err).c_str());
        // Then it fails and says why
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
        std::FILE* f = std::fopen(err.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char said[256] = {};
        const size_t n = std::fread(said, 1, sizeof said - 1, f);
        std::fclose(f);
        EXPECT_EQ(std::string(said, n),
                  std::string(program) + ": write error: No space left on device\n");
    }
}

} // namespace
