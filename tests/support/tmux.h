// Drives a real program on a real terminal for end-to-end tests: a detached tmux session
// on a private server (its own -L socket, so tests run in parallel), keys sent with
// send-keys, the screen read with capture-pane.
//
//     SKIP_WITHOUT_TMUX();
//     tmux_test::Session s;
//     ASSERT_TRUE(s.start({SMF98_BINARY_DIR "/smf98"})) << s.error();
//     ASSERT_TRUE(s.wait_for("MPU OK")) << s.capture();
//     s.send_keys({"Down", "Enter"});
//     ASSERT_TRUE(s.wait_exit()) << s.capture();
//     EXPECT_EQ(s.exit_status(), 0);
//     EXPECT_EQ(s.stty_after(), s.stty_before());
//
// The program runs under a small sh wrapper in the pane that records the terminal
// settings (`stty -g`) before it starts and after it ends, its pid, and its exit status
// (as the shell reports it: 128 + signal for a program killed by a signal). The pane
// stays after the program ends, so its last screen and modes can still be read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tmux_test {

// True when tmux can be run.
bool available();

struct Options {
    int cols = 80;
    int rows = 26;
    // Set in the program's environment (after LANG=C.UTF-8 and the rest of the test's
    // environment; LC_ALL and LC_CTYPE are unset first, TMUX is never passed on).
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd; // working directory; empty: the test's own
    // The program is the pane's own process, the leader of the terminal's session, as a
    // login shell is (no wrapper: exit status, pid and terminal settings are not known).
    bool session_leader = false;
};

class Session {
  public:
    explicit Session(Options options = {});
    ~Session(); // kills the session and its server, removes the files
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts argv[0] with the arguments in the session. False, with error(), when tmux
    // could not start it.
    bool start(const std::vector<std::string>& argv);
    const std::string& error() const { return error_; }

    // Sends tmux key names, one key each: "Up", "Down", "Left", "Right", "Enter",
    // "Escape", "BSpace", "C-c", "C-\\", or a single character such as "q".
    void send_keys(const std::vector<std::string>& keys);
    // Sends the text literally, character by character.
    void send_text(const std::string& text);

    // The pane as text, one line per row, trailing blanks removed. With escapes the
    // colours and attributes appear as SGR sequences (capture-pane -e).
    std::string capture(bool escapes = false) const;
    // The pane's rows (1-based index y is element y - 1).
    std::vector<std::string> rows() const;
    // Polls the pane until text appears (true) or the timeout passes (false). Here the
    // rows keep their trailing blanks, so "name= " matches at the end of a row too.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  bool escapes = false) const;
    // Polls ready (which reads the pane itself) until it holds (true) or the timeout
    // passes (false).
    bool wait_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Polls until the text is gone from the pane.
    bool wait_gone(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits until the program has ended; false on timeout.
    bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool exited() const;
    int exit_status() const; // -1 while it runs
    // The program's process id, once it runs (waits briefly for it); 0 when unknown.
    int pid() const;
    // `stty -g` of the pane's terminal before the program started and after it ended
    // (empty until known).
    std::string stty_before() const;
    std::string stty_after() const;
    std::string pane_tty() const;
    // A tmux format of the pane, e.g. "#{alternate_on}", "#{cursor_flag}".
    std::string query(const std::string& format) const;
    // Polls until the format reads value. tmux reads the pane's output on its own time,
    // so right after a program ends its last bytes may still be on the way.
    bool wait_query(const std::string& format, const std::string& value,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Resizes the pane's window.
    bool resize(int cols, int rows);
    // Kills the session and its server now.
    void kill();

  private:
    std::vector<std::string> tmux_args(std::vector<std::string> args) const;
    std::string read_file(const char* name) const;

    Options options_;
    std::string socket_;
    std::string dir_;
    std::string error_;
    bool running_ = false;
};

} // namespace tmux_test

// Skips the test when tmux is missing.
#define SKIP_WITHOUT_TMUX()                                                                        \
    do {                                                                                           \
        if (!::tmux_test::available()) GTEST_SKIP() << "tmux is not installed";                    \
    } while (0)
