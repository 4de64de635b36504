// Termination signals, cleanup hooks and the terminal's safety net.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/host/process.h"
#include "support/temp_dir.h"

namespace {

std::vector<int> ran;

template <int N> void hook() {
    ran.push_back(N);
}

void say(const char* text) {
    if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
    }
}
void hook_a() {
    say("hook-a ");
}
void hook_b() {
    say("hook-b ");
}

class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ran.clear();
        platform::process_reset();
        platform::console_stop();
        platform::console_reset();
    }
    void TearDown() override {
        platform::process_reset();
        platform::terminal_forget();
        platform::console_stop();
        platform::console_reset();
    }
};

using ProcessDeathTest = Process;

TEST_F(Process, HooksRunNewestFirstAndOnlyOnce) {
    // Given three hooks, one of them registered twice
    platform::at_shutdown(hook<1>);
    platform::at_shutdown(hook<2>);
    platform::at_shutdown(hook<1>);
    platform::at_shutdown(hook<3>);
    platform::at_shutdown(nullptr);

    // When the hooks are run twice
    platform::run_shutdown_hooks();
    platform::run_shutdown_hooks();

    // Then each ran once, in reverse order of registration
    EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
}

template <size_t... I> void register_hooks(std::index_sequence<I...>) {
    (platform::at_shutdown(hook<static_cast<int>(I)>), ...);
}

TEST_F(Process, AFullHookTableIgnoresMore) {
    // Given seventeen hooks for a table of sixteen
    register_hooks(std::make_index_sequence<17>{});

    // When they are run
    platform::run_shutdown_hooks();

    // Then the first sixteen ran, newest first
    std::vector<int> want;
    for (int i = 15; i >= 0; --i)
        want.push_back(i);
    EXPECT_EQ(ran, want);
}

TEST_F(Process, ATerminationSignalOnlySetsTheFlagWhileAConsolePolls) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // Given the handlers and a console that reads the keyboard
        platform::process_reset();
        platform::install_signal_handlers();
        platform::console_start_headless();
        ASSERT_FALSE(platform::shutdown_requested());

        // When the signal arrives
        std::raise(sig);

        // Then the program goes on, with the request noted
        EXPECT_TRUE(platform::shutdown_requested()) << sig;
        EXPECT_EQ(platform::shutdown_signal(), sig);
        platform::console_stop();
    }
}

TEST_F(Process, RequestShutdownKeepsTheFirstSignal) {
    platform::request_shutdown(SIGHUP);
    platform::request_shutdown(SIGTERM);
    EXPECT_TRUE(platform::shutdown_requested());
    EXPECT_EQ(platform::shutdown_signal(), SIGHUP);
}

TEST_F(ProcessDeathTest, InputSeesTheRequestRunsTheHooksAndExitsWith128PlusSignal) {
    const struct {
        const char* what;
        void (*read)();
    } readers[] = {
        {"getch", [] { platform::getch(); }},
        {"kbhit", [] { platform::kbhit(); }},
        {"gets",
         [] {
             char line[8];
             platform::gets(line, sizeof line);
         }},
    };
    for (const auto& r : readers) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            EXPECT_EXIT(
                {
                    platform::install_signal_handlers();
                    platform::at_shutdown(hook_a);
                    platform::at_shutdown(hook_b);
                    platform::console_start_headless();
                    platform::console_push_keys("abc");
                    std::raise(sig);
                    r.read();
                    say("not reached");
                },
                ::testing::ExitedWithCode(128 + sig), "hook-b hook-a ")
                << r.what << " " << sig;
        }
    }
}

TEST_F(ProcessDeathTest, WithNoConsoleReadingASignalEndsTheProgramAtOnce) {
    EXPECT_EXIT(
        {
            platform::install_signal_handlers();
            platform::terminal_set_reset_sequence(STDERR_FILENO, "reset-bytes");
            std::raise(SIGTERM);
            say("not reached");
        },
        ::testing::KilledBySignal(SIGTERM), "^reset-bytes$");
}

TEST_F(ProcessDeathTest, ASignalThatEndsTheProgramAtOnceLeavesNoTemporaryFile) {
    // Given a file being written (its bytes in a temporary file beside the target), with
    // no console reading the keyboard and so nobody to see a termination flag
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string target = dir.file("OUT.MID");
    // A forked child without a new exec, so that it writes into this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV}) {
        // When the signal comes before the file is closed
        EXPECT_EXIT(
            {
                platform::install_signal_handlers();
                platform::Stream* out = platform::fopen(target.c_str(), "wb");
                if (out == nullptr || platform::fwrite("MThd", 1, 4, out) != 4) std::_Exit(99);
                std::raise(sig);
                say("not reached");
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
        // Then neither the target nor a temporary file is left in the folder
        EXPECT_EQ(testsupport::file_names(dir.path()), std::vector<std::string>{}) << sig;
    }
}

TEST_F(ProcessDeathTest, ASecondSignalEndsTheProgramAtOnce) {
    EXPECT_EXIT(
        {
            platform::install_signal_handlers();
            platform::console_start_headless();
            std::raise(SIGINT);
            std::raise(SIGINT);
            say("not reached");
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ProcessDeathTest, ACrashRestoresTheTerminalThenTakesItsDefaultAction) {
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        EXPECT_EXIT(
            {
                platform::install_signal_handlers();
                platform::at_shutdown(hook_a);
                platform::terminal_set_reset_sequence(STDERR_FILENO, "reset-bytes");
                std::raise(sig);
                say("not reached");
            },
            ::testing::KilledBySignal(sig), "^reset-bytes$")
            << sig;
    }
}

TEST_F(ProcessDeathTest, AbortRestoresTheTerminal) {
    EXPECT_EXIT(
        {
            platform::install_signal_handlers();
            platform::terminal_set_reset_sequence(STDERR_FILENO, "reset-bytes");
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "reset-bytes");
}

TEST_F(ProcessDeathTest, ExitRunsTheHooks) {
    EXPECT_EXIT(
        {
            platform::install_signal_handlers();
            platform::at_shutdown(hook_a);
            platform::at_shutdown(hook_b);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^hook-b hook-a $");
}

// A pseudo terminal stands in for the user's terminal.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(Process, RestoreNowPutsBackTheSavedSettingsAndWritesTheResetBytes) {
    Pty pty;
    if (pty.slave < 0) GTEST_SKIP() << "no pseudo terminal here";
    // Given the settings saved, then changed as a screen program changes them
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    platform::terminal_save(pty.slave);
    platform::terminal_set_reset_sequence(pty.slave, "\033[0m\033[?1049l");
    termios raw = before;
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);

    // When the terminal is restored the way a crash handler does it
    platform::terminal_restore_now();

    // Then the settings equal those before, and the reset bytes reached the terminal
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    char got[32] = {};
    const ssize_t n = read(pty.master, got, sizeof got - 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(got, static_cast<size_t>(n)).find("\033[?1049l"), std::string::npos);
}

TEST_F(Process, AForgottenTerminalIsLeftAlone) {
    Pty pty;
    if (pty.slave < 0) GTEST_SKIP() << "no pseudo terminal here";
    // Given settings saved and then forgotten, as after the console's own restore
    platform::terminal_save(pty.slave);
    platform::terminal_forget();
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);

    // When a late restore comes
    platform::terminal_restore_now();

    // Then the terminal keeps the settings it has now
    termios now{};
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_TRUE(same_settings(raw, now));
}

} // namespace
