#include "platform/host/process.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/output_file.h"

namespace platform {
namespace {

constexpr int max_hooks = 16;
constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

struct Process {
    void (*hooks[max_hooks])() = {};
    int hook_count = 0;
    volatile sig_atomic_t requested_signal = 0;
    volatile sig_atomic_t suspend_requested = 0;
    void (*suspend_hook)() = nullptr;
    void (*resume_hook)() = nullptr;
    struct sigaction old_tstp;
    volatile sig_atomic_t polling = 0;
    bool installed = false;
    bool atexit_registered = false;
    // The console's own handling of the terminal, registered by the console as it starts.
    void (*console_stop)() = nullptr;
    void (*console_suspend)() = nullptr;
    void (*console_resume)() = nullptr;
    struct sigaction old_actions[NSIG];
    // A crash from a stack overflow still needs a stack to restore the terminal on.
    alignas(16) char alt_stack[64 * 1024];
    // The terminal's safety net; read by signal handlers, written before they can matter.
    volatile sig_atomic_t settings_fd = -1;
    struct termios saved_settings;
    volatile sig_atomic_t reset_fd = -1;
    char reset_bytes[256];
    volatile sig_atomic_t reset_length = 0;
};
Process proc;

// Runs one of the console's handlers, when a console registered them.
void console_do(void (*Process::*which)()) {
    if (proc.*which != nullptr) (proc.*which)();
}

// Takes the signal's default action now, from inside a handler.
void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig); // pending while the handler blocks it, delivered at the unblock
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig); // only if the default action did not end the process
}

void on_termination(int sig) {
    // A hang-up after the shutdown was asked is the lost terminal's echo (the kernel's and
    // the shell's SIGHUP both come): nobody insists, and the shutdown under way finishes.
    if (sig == SIGHUP && proc.requested_signal != 0 && proc.polling != 0) return;
    // Nobody will look at the flag, or the user insists: end now.
    if (proc.requested_signal != 0 || proc.polling == 0) {
        terminal_restore_now();
        output_remove_temporaries(); // a write cut short leaves no temporary file
        die_by(sig);
    }
    proc.requested_signal = sig;
}

void on_tstp(int);

// Stops the process as SIGTSTP's default action does; returns once it was continued,
// the handler back in place. Async-signal-safe.
void stop_self() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, nullptr);
    raise(SIGTSTP);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // delivered here when the handler blocked it
    struct sigaction sa {};
    sa.sa_handler = on_tstp;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
}

void on_tstp(int) {
    // Nobody will look at the flag: stop now, as without a handler.
    if (proc.polling == 0) {
        stop_self();
        return;
    }
    proc.suspend_requested = 1;
}

void on_crash(int sig) {
    terminal_restore_now();
    output_remove_temporaries();
    die_by(sig);
}

void at_exit_cleanup() {
    run_shutdown_hooks();
    console_do(&Process::console_stop);
}

void set_handler(int sig, void (*handler)(int), int flags, struct sigaction* old) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    for (int s : termination_signals)
        sigaddset(&sa.sa_mask, s);
    sigaction(sig, &sa, old);
}

} // namespace

void install_signal_handlers() {
    if (proc.installed) return;
    proc.installed = true;
    stack_t ss{};
    ss.ss_sp = proc.alt_stack;
    ss.ss_size = sizeof proc.alt_stack;
    sigaltstack(&ss, nullptr);
    for (int sig : termination_signals)
        set_handler(sig, on_termination, 0, &proc.old_actions[sig]);
    for (int sig : crash_signals)
        set_handler(sig, on_crash, SA_ONSTACK, &proc.old_actions[sig]);
    {
        struct sigaction sa {};
        sa.sa_handler = on_tstp;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTSTP, &sa, &proc.old_tstp);
    }
    if (!proc.atexit_registered) {
        proc.atexit_registered = true;
        std::atexit(at_exit_cleanup);
    }
}

void at_shutdown(void (*hook)()) {
    if (hook == nullptr || proc.hook_count == max_hooks) return;
    for (int i = 0; i < proc.hook_count; ++i) {
        if (proc.hooks[i] == hook) return;
    }
    proc.hooks[proc.hook_count++] = hook;
}

bool shutdown_requested() {
    return proc.requested_signal != 0;
}

int shutdown_signal() {
    return proc.requested_signal;
}

void request_shutdown(int sig) {
    if (proc.requested_signal == 0) proc.requested_signal = sig > 0 ? sig : SIGTERM;
}

void run_shutdown_hooks() {
    while (proc.hook_count > 0) {
        void (*hook)() = proc.hooks[--proc.hook_count];
        proc.hooks[proc.hook_count] = nullptr;
        hook();
    }
}

void shutdown_now() {
    const int sig = proc.requested_signal != 0 ? proc.requested_signal : SIGTERM;
    run_shutdown_hooks();
    output_remove_temporaries(); // a write cut short by the signal leaves no temporary file
    console_do(&Process::console_stop);
    std::fflush(nullptr);
    // _exit: the hooks did the cleanup; static destructors could race threads still running.
    _exit(128 + sig);
}

void poll_shutdown() {
    if (proc.requested_signal != 0) shutdown_now();
}

void at_suspend(void (*suspend)(), void (*resume)()) {
    proc.suspend_hook = suspend;
    proc.resume_hook = resume;
}

void poll_suspend() {
    if (proc.suspend_requested == 0) return;
    proc.suspend_requested = 0;
    if (proc.suspend_hook != nullptr) proc.suspend_hook();
    console_do(&Process::console_suspend);
    stop_self();
    console_do(&Process::console_resume);
    if (proc.resume_hook != nullptr) proc.resume_hook();
}

void process_set_console(void (*stop)(), void (*suspend)(), void (*resume)()) {
    proc.console_stop = stop;
    proc.console_suspend = suspend;
    proc.console_resume = resume;
}

void process_set_polling(bool on) {
    proc.polling = on ? 1 : 0;
}

void terminal_save(int fd) {
    if (tcgetattr(fd, &proc.saved_settings) == 0) proc.settings_fd = fd;
}

void terminal_set_reset_sequence(int fd, const char* bytes) {
    proc.reset_length = 0;
    size_t n = bytes == nullptr ? 0 : std::strlen(bytes);
    if (n > sizeof proc.reset_bytes) n = sizeof proc.reset_bytes;
    std::memcpy(proc.reset_bytes, bytes, n);
    proc.reset_fd = fd;
    proc.reset_length = static_cast<sig_atomic_t>(n);
}

void terminal_restore_now() {
    if (proc.reset_fd >= 0 && proc.reset_length > 0) {
        const char* p = proc.reset_bytes;
        size_t left = static_cast<size_t>(proc.reset_length);
        for (int tries = 0; left > 0 && tries < 16; ++tries) { // a dead terminal gives up
            const ssize_t n = write(proc.reset_fd, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
    }
    terminal_restore_settings();
}

void terminal_restore_settings() {
    if (proc.settings_fd >= 0) tcsetattr(proc.settings_fd, TCSANOW, &proc.saved_settings);
}

void terminal_forget() {
    proc.settings_fd = -1;
    proc.reset_length = 0;
    proc.reset_fd = -1;
}

void process_reset() {
    proc.hook_count = 0;
    for (auto& h : proc.hooks)
        h = nullptr;
    proc.requested_signal = 0;
    proc.suspend_requested = 0;
    proc.suspend_hook = proc.resume_hook = nullptr;
    if (proc.installed) {
        sigaction(SIGTSTP, &proc.old_tstp, nullptr);
        for (int sig : termination_signals)
            sigaction(sig, &proc.old_actions[sig], nullptr);
        for (int sig : crash_signals)
            sigaction(sig, &proc.old_actions[sig], nullptr);
        proc.installed = false;
    }
}

} // namespace platform
