/*
 * Runs a program in a detached tmux session and watches it from outside, through tmux commands and
 * small files. run starts each command and collects its output, and tmux_args ties a command to
 * the session's own server. start writes a configuration and a sh wrapper into dir_; the wrapper
 * leaves the pid, terminal settings and exit status there, and read_file picks them up. With
 * session_leader the program takes the wrapper's place, so those files never appear. The waiting
 * functions poll one of these two sources until a deadline.
 */
#include "support/tmux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tmux_test {
namespace {

// The pause between two looks in a polling loop; without it the loops that start a tmux process
// for each look would do so without a break.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// Runs argv, waits for it, returns its exit status (-1 when it could not run) and what it
// wrote on standard output; standard error goes into *err when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::string* err = nullptr) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0) return -1;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // With /dev/null as standard input the command cannot take input meant for the test
        // process.
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        // The copies on descriptors 1 and 2 stay open; the originals would otherwise leak into the
        // command.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and 127 is what a shell reports for a command not found.
        _exit(127);
    }
    // The parent gives up its write ends first: read reports the end of a pipe only when no writer
    // is left, so the loops below would otherwise never finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both pipes are read in turn; tmux writes little, so neither fills up meanwhile.
    std::string o;
    std::string e;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
        o.append(buf, static_cast<size_t>(n));
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0)
        e.append(buf, static_cast<size_t>(n));
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // A signal can interrupt waitpid, so the call is repeated until it has the status.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (out) *out = o;
    if (err) *err = e;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A word for sh, in single quotes.
std::string quote(const std::string& s) {
    // Inside single quotes sh takes every character as it is except the quote itself. Each quote
    // therefore closes the string, adds an escaped quote and opens a new string: it's becomes
    // 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

bool available() {
    // The static makes tmux run once per process; later calls reuse the answer.
    static const bool found = run({"tmux", "-V"}) == 0;
    return found;
}

Session::Session(Options options) : options_(std::move(options)) {
    static std::atomic<int> counter{0};
    // The pid keeps test processes apart and the counter keeps the sessions of one process apart.
    // In process 4321 the second session gets smf98-test-4321-1.
    socket_ = "smf98-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    char dir[] = "/tmp/smf98-tmux-XXXXXX";
    // When this fails dir_ stays empty, which start reports as an error and the destructor takes
    // as nothing to remove.
    if (mkdtemp(dir) != nullptr) dir_ = dir;
}

Session::~Session() {
    kill();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::vector<std::string> Session::tmux_args(std::vector<std::string> args) const {
    // -f names the session's own configuration, so the user's settings do not change what tests
    // see.
    std::vector<std::string> all = {"tmux", "-L", socket_, "-f", dir_ + "/tmux.conf"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool Session::start(const std::vector<std::string>& argv) {
    if (dir_.empty()) {
        error_ = "cannot create a temporary directory";
        return false;
    }
    if (argv.empty()) {
        error_ = "no command";
        return false;
    }
    {
        // No status bar: the pane has every row of the window. The pane stays after the
        // program ends so that its last screen can be read.
        std::ofstream conf(dir_ + "/tmux.conf");
        conf << "set -g status off\nset -g remain-on-exit on\nset -g escape-time 0\n";
    }
    {
        // Each file is written in a block of its own, so its stream is closed and its content
        // complete before tmux runs.
        std::ofstream script(dir_ + "/run.sh");
        const std::string d = quote(dir_);
        script << "D=" << d << "\n";
        script << "ulimit -c 0\n"; // a crash test leaves no core file behind
        script << "stty -g > \"$D/stty_before\"\n";
        // LC_ALL and LC_CTYPE would win over the LANG set next, so they go first.
        script << "unset LC_ALL LC_CTYPE TMUX TMUX_PANE\n";
        script << "export LANG=C.UTF-8\n";
        // These come after LANG and can replace it. Only the value is quoted, so a name must be a
        // plain shell variable name.
        for (const auto& [name, value] : options_.env) {
            script << "export " << name << "=" << quote(value) << "\n";
        }
        if (!options_.cwd.empty()) script << "cd " << quote(options_.cwd) << " || exit 1\n";
        // The wrapper outlives a Ctrl-C meant for the program, to record what it left.
        script << "trap true INT QUIT TERM HUP\n";
        // The inner sh writes its own pid and then execs the program, which keeps that pid. $0 is
        // the folder and $@ the program with its arguments. Writing pid.new and renaming it means
        // a reader finds either no pid file or a whole one. The trap above runs a command rather
        // than ignoring the signals, so the inner sh starts with their default handling and Ctrl-C
        // still reaches the program.
        script << "sh -c 'echo $$ > \"$0/pid.new\" && mv \"$0/pid.new\" \"$0/pid\" && exec \"$@\"' "
                  "\"$D\"";
        for (const std::string& a : argv)
            script << " " << quote(a);
        script << "\n";
        // Saved at once, because the stty on the next line replaces $?.
        script << "st=$?\n";
        script << "stty -g > \"$D/stty_after\"\n";
        // The status comes last and by renaming, so once exited() is true the stty_after file has
        // already been written.
        script << "echo $st > \"$D/status.new\" && mv \"$D/status.new\" \"$D/status\"\n";
        // The pane stays alive, so that what the program left (cursor, modes) can be
        // queried; the loop ends when the session's terminal goes away.
        script << "while read -r line; do :; done\n";
    }
    std::string command = "sh " + quote(dir_ + "/run.sh");
    if (options_.session_leader) {
        // exec makes the shell that tmux starts turn into the program, which thus becomes the
        // pane's own process.
        command = "exec";
        for (const std::string& a : argv)
            command += " " + quote(a);
    }
    std::vector<std::string> args = {"new-session", "-d",
                                     "-s",          "t",
                                     "-x",          std::to_string(options_.cols),
                                     "-y",          std::to_string(options_.rows)};
    if (options_.session_leader) {
        // The environment and folder that the wrapper would have set.
        for (const auto& [name, value] : options_.env)
            args.insert(args.end(), {"-e", name + "=" + value});
        args.insert(args.end(), {"-e", "LANG=C.UTF-8"});
        if (!options_.cwd.empty()) args.insert(args.end(), {"-c", options_.cwd});
    }
    args.push_back(command);
    std::string err;
    // This tells only whether tmux made the session. A program that cannot be run shows up later,
    // as exit status 127 from the wrapper.
    const int rc = run(tmux_args(args), nullptr, &err);
    if (rc != 0) {
        error_ = "tmux new-session failed: " + trim(err);
        return false;
    }
    running_ = true;
    return true;
}

void Session::send_keys(const std::vector<std::string>& keys) {
    // One tmux call per key, each finished before the next, so the keys arrive in order.
    for (const std::string& k : keys)
        run(tmux_args({"send-keys", "-t", "t", k}));
}

void Session::send_text(const std::string& text) {
    // -l turns off the lookup of key names: "Enter" is typed as five letters.
    run(tmux_args({"send-keys", "-t", "t", "-l", text}));
}

std::string Session::capture(bool escapes) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (escapes) args.push_back("-e");
    std::string out;
    run(tmux_args(args), &out);
    return out;
}

std::vector<std::string> Session::rows() const {
    std::vector<std::string> lines;
    std::istringstream in(capture());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool Session::wait_for(const std::string& text, std::chrono::milliseconds timeout,
                       bool escapes) const {
    // Trailing blanks kept, so that a text ending in a blank is found at a row's end too.
    std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", "t"};
    if (escapes) args.push_back("-e");
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The screen is looked at before the clock, so even a timeout of zero gets one look. The other
    // waiting loops keep the same order.
    for (;;) {
        std::string screen;
        run(tmux_args(args), &screen);
        if (screen.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

bool Session::wait_until(const std::function<bool()>& ready,
                         std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

bool Session::wait_gone(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A text that has not appeared yet counts as gone, so wait for it to appear first where
        // that matters.
        if (capture().find(text) == std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string Session::read_file(const char* name) const {
    std::ifstream in(dir_ + "/" + name);
    // A file that does not exist yet reads as "", which the callers take as not known yet.
    std::stringstream all;
    all << in.rdbuf();
    return trim(all.str());
}

bool Session::exited() const {
    // The wrapper writes at least one digit, "0" for success, so any content means the program has
    // ended.
    return !read_file("status").empty();
}

bool Session::wait_exit(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (exited()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

int Session::exit_status() const {
    const std::string s = read_file("status");
    return s.empty() ? -1 : std::atoi(s.c_str());
}

int Session::pid() const {
    // start can return before the wrapper has written the pid, hence the wait of up to five
    // seconds. With session_leader the file never comes, so a running session uses up the whole
    // wait and gives 0. The number stays readable after the program has ended.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::string s = read_file("pid");
        if (!s.empty()) return std::atoi(s.c_str());
        if (!running_ || std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string Session::stty_before() const {
    return read_file("stty_before");
}

std::string Session::stty_after() const {
    return read_file("stty_after");
}

std::string Session::pane_tty() const {
    return query("#{pane_tty}");
}

std::string Session::query(const std::string& format) const {
    std::string out;
    run(tmux_args({"display-message", "-p", "-t", "t", format}), &out);
    // The trimming drops tmux's closing newline and any trailing blanks, so the value given to
    // wait_query must not end in a blank.
    return trim(out);
}

bool Session::wait_query(const std::string& format, const std::string& value,
                         std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (query(format) == value) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

bool Session::resize(int cols, int rows) {
    return run(tmux_args({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y",
                          std::to_string(rows)})) == 0;
}

void Session::kill() {
    // Makes a second call harmless, such as the destructor's after a test's own. The files in dir_
    // stay until the destructor, so a recorded exit status can still be read after a kill.
    if (!running_) return;
    run(tmux_args({"kill-server"}));
    running_ = false;
}

} // namespace tmux_test
