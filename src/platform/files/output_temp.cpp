// The files the outputs are written to. Where the file system allows, an unnamed file in
// the target's folder (O_TMPFILE), which gets a name only once it is on disk: a process
// killed before that leaves nothing behind. Elsewhere a named temporary,
// .smf98-<pid>-<n>.tmp. Named ones are kept in a table that a signal handler reaches
// without allocating or locking: the folder's descriptor and the name.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/output_internal.h"
#include "platform/files/output_test_hooks.h"
#include "platform/text/error_text.h"

namespace platform {

namespace {

constexpr int Temp_attempts = 100;
// A named temporary of a process that is gone is removed once it is this old (seconds),
// so that a run never takes away the file of a writer that has just started (on a folder
// shared with another machine, whose process ids mean nothing here).
constexpr long Stale_after = 60;

enum : int { Free = 0, Setting_up = 1, Named = 2, Removed = 3, Unnamed = 4 };
struct TempFile {
    std::atomic<int> state{Free};
    int dir_fd = -1;
    pid_t owner = 0; // a forked child that exits must not remove its parent's files
    char name[NAME_MAX + 1] = {};
};
TempFile temps[output_files_max];
std::atomic<unsigned> temp_counter{0};
// Unnamed files are given a name through /proc/self/fd; without it they are not used.
bool unnamed_possible = false;
std::atomic<bool> unnamed_allowed{true}; // off in tests of the named temporaries
std::atomic<bool> dash_names_stdout{false};

// The folders whose stale temporaries this process has removed, by device and inode.
std::mutex swept_lock;
std::vector<std::pair<dev_t, ino_t>> swept;

int claim_temp_slot() {
    for (int i = 0; i < output_files_max; ++i) {
        int expected = Free;
        if (temps[i].state.compare_exchange_strong(expected, Setting_up)) return i;
    }
    return -1;
}

void release_temp_slot(int i) {
    if (i >= 0) temps[i].state = Free;
}

// Termination signals held while a name comes into being and enters the table, where a
// handler that calls output_remove_temporaries finds it.
struct HeldSignals {
    sigset_t old_mask;
    HeldSignals() {
        sigset_t hold;
        sigemptyset(&hold);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&hold, sig);
        }
        ::pthread_sigmask(SIG_BLOCK, &hold, &old_mask);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); }
};

void next_name(TempFile& t) {
    std::snprintf(t.name, sizeof t.name, ".smf98-%ld-%u.tmp", static_cast<long>(::getpid()),
                  temp_counter.fetch_add(1));
}

// The process id in a name of the temporaries' pattern, or 0 when it is none.
pid_t pid_of_temporary(const char* name) {
    unsigned long pid = 0;
    unsigned n = 0;
    int end = 0;
    if (std::sscanf(name, ".smf98-%lu-%u.tmp%n", &pid, &n, &end) != 2 || name[end] != '\0' ||
        name[7] < '0' || name[7] > '9') {
        return 0;
    }
    return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The /proc name through which an unnamed file's descriptor is linked.
void proc_name(int fd, char (&out)[40]) {
    std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd);
}

// An unnamed file is to get a name: false when a signal's handler or the exit already
// took it away (it must not get a name after that).
bool claim_unnamed(TempFile& t) {
    int expected = Unnamed;
    return t.state.compare_exchange_strong(expected, Setting_up);
}

// The replacement of an existing target by an unnamed file: a temporary name linked to
// the file, then renamed over the target. Done by a helper process that shares this
// one's memory (as posix_spawn makes one) and that this process waits for: every signal
// blocked in it and in a process group of its own before it names anything, it finishes
// both steps even when this process, or its group, is killed meanwhile. Where no helper
// can be made, this process does both itself, back to back under held signals.
struct Placing {
    bool linked = false;
    bool renamed = false;
    int error = 0;
};
struct PlacingJob {
    const char* proc; // the file, through /proc/self/fd (the helper has the same files)
    int dir_fd;
    const char* temp;
    const char* target;
    pid_t writer; // for the tests' SIGKILL
    pid_t writer_group;
    int kill; // Kill_while_placing
    Placing done;
};
// The C library's clone under its other name: ThreadSanitizer takes clone for a fork and
// would mark this very process, whose memory the helper shares, as a forked child.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...); // NOLINT
constexpr auto glibc_clone = __clone;

std::atomic<int> kill_while_placing{0};
std::atomic<bool> place_by_helper{true};

// Both steps with raw system calls: in the helper nothing else of the process may run
// (it shares the writer's memory and thread storage while the writer waits).
__attribute__((no_sanitize("address", "thread", "undefined"))) void run_placing(PlacingJob* job,
                                                                                bool helper) {
    if (helper) ::syscall(SYS_setpgid, 0, 0);
    if (::syscall(SYS_linkat, AT_FDCWD, job->proc, job->dir_fd, job->temp, AT_SYMLINK_FOLLOW) !=
        0) {
        job->done.error = errno;
        return;
    }
    job->done.linked = true;
    if (job->kill == 1) ::syscall(SYS_kill, job->writer, SIGKILL);
    if (job->kill == 2) ::syscall(SYS_kill, -job->writer_group, SIGKILL);
    if (::syscall(SYS_renameat, job->dir_fd, job->temp, job->dir_fd, job->target) != 0) {
        job->done.error = errno;
        return;
    }
    job->done.renamed = true;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int placing_helper(void* arg) {
    run_placing(static_cast<PlacingJob*>(arg), true);
    return 0;
}

Placing link_and_rename(int fd, int dir_fd, const char* temp, const char* target) {
    char proc[40];
    proc_name(fd, proc);
    PlacingJob job{
        proc, dir_fd, temp, target, ::getpid(), ::getpgrp(), kill_while_placing.load(), Placing{}};
    sigset_t all;
    sigset_t old_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t pid = -1;
    if (place_by_helper) {
        // The helper runs on a stack of its own; this thread waits (CLONE_VFORK) until
        // the helper has ended. Killed meanwhile, this process's memory stays the
        // helper's until it ends.
        constexpr size_t Stack_bytes = size_t{64} << 10;
        void* stack = ::mmap(nullptr, Stack_bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack != MAP_FAILED) {
            pid = glibc_clone(placing_helper, static_cast<char*>(stack) + Stack_bytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
            if (pid > 0) {
                int status = 0;
                while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
                }
            }
            ::munmap(stack, Stack_bytes);
        }
    }
    if (pid <= 0) {
        job.done = Placing{};
        run_placing(&job, false);
    } else if (!job.done.renamed && job.done.error == 0) {
        job.done.error = ECANCELED; // the helper was stopped before it could say why
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return job.done;
}
} // namespace

namespace output_detail {

void prepare_for_writing() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old;
        if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            ::sigaction(SIGXFSZ, &ign, nullptr);
        }
        std::atexit(output_remove_temporaries);
        unnamed_possible = ::access("/proc/self/fd", X_OK) == 0;
    });
}

void remove_stale_temporaries(int dir_fd) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return;
    {
        std::lock_guard<std::mutex> hold(swept_lock);
        for (const auto& d : swept) {
            if (d.first == st.st_dev && d.second == st.st_ino) return;
        }
        swept.emplace_back(st.st_dev, st.st_ino);
    }
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const time_t now = std::time(nullptr);
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(dir)) {
        const pid_t pid = pid_of_temporary(e->d_name);
        if (pid == 0 || pid == self || alive(pid)) continue;
        struct stat file {};
        if (::fstatat(fd, e->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
            now - file.st_mtime < Stale_after) {
            continue;
        }
        ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(dir);
}

bool create_temporary(OutputFile* f, std::string* reason) {
    f->temp_slot = claim_temp_slot();
    if (f->temp_slot < 0) {
        *reason = error_text(EMFILE);
        return false;
    }
    TempFile& t = temps[f->temp_slot];
    t.dir_fd = f->dir_fd;
    t.owner = ::getpid();
    t.name[0] = '\0';
    const int rw = f->to_stdout ? O_RDWR : O_WRONLY; // standard output's copy reads it
    if (unnamed_possible && unnamed_allowed) {
        // 0666 through the umask, as any new file gets.
        f->fd = ::openat(f->dir_fd, ".", O_TMPFILE | rw | O_CLOEXEC, 0666);
        if (f->fd >= 0) {
            f->unnamed = true;
            t.state = Unnamed; // no name yet: nothing to remove
            return true;
        }
        // Only a file system without unnamed files falls back to a named temporary.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            *reason = error_text(errno);
            release_temporary(f);
            return false;
        }
    }
    const HeldSignals held;
    for (int attempt = 0; attempt < Temp_attempts && f->fd < 0; ++attempt) {
        next_name(t);
        f->fd = ::openat(f->dir_fd, t.name, rw | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f->fd < 0 && errno != EEXIST) break;
    }
    if (f->fd < 0) {
        *reason = error_text(errno);
        release_temporary(f); // nothing was created
        return false;
    }
    t.state = Named;
    return true;
}

bool dash_is_standard_output() {
    return dash_names_stdout;
}

bool create_scratch(OutputFile* f, std::string* reason) {
    const char* tmp = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): only read
    const std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    f->dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f->dir_fd < 0) {
        *reason = folder + ": " + error_text(errno);
        return false;
    }
    if (!create_temporary(f, reason)) {
        *reason = folder + ": " + *reason;
        return false;
    }
    if (!f->unnamed) {
        // A named temporary loses its name at once: the open file is all that is needed.
        TempFile& t = temps[f->temp_slot];
        const HeldSignals held;
        ::unlinkat(f->dir_fd, t.name, 0);
        t.state = Unnamed;
        f->unnamed = true;
    }
    return true;
}

bool copy_to_standard_output(const OutputFile* f, std::string* reason) {
    // A reader that has gone is a write that failed, said, not the end of the process.
    sigset_t pipe_signal;
    sigset_t old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    std::vector<char> block(size_t{1} << 16);
    int error = 0;
    for (off_t at = 0; error == 0;) {
        const ssize_t n = ::pread(f->fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        at += n;
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w =
                ::write(STDOUT_FILENO, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = w < 0 ? errno : EIO;
            if (w > 0) done += w;
        }
    }
    if (error == EPIPE && !sigismember(&old_mask, SIGPIPE)) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0) *reason = error_text(error);
    return error == 0;
}

bool place_temporary(OutputFile* f, std::string* reason) {
    TempFile& t = temps[f->temp_slot];
    if (f->unnamed) {
        if (!claim_unnamed(t)) {
            *reason = error_text(ECANCELED);
            return false;
        }
        char proc[40];
        proc_name(f->fd, proc);
        // A new target is the file's first name: nothing to rename, nothing in between.
        if (!f->target_existed &&
            ::linkat(AT_FDCWD, proc, f->dir_fd, f->target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            f->placed = true;
            return true;
        }
        if (!f->target_existed && errno != EEXIST) {
            *reason = error_text(errno);
            return false;
        }
        // Over an existing file: the kernel links no file over another, so the file gets
        // a temporary name and is renamed over the target, both by a helper that a
        // SIGKILL of this process (or of its group) does not stop.
        for (int attempt = 0; attempt < Temp_attempts; ++attempt) {
            next_name(t);
            const Placing done = link_and_rename(f->fd, f->dir_fd, t.name, f->target.c_str());
            if (done.renamed) {
                f->unnamed = false;
                f->placed = true;
                return true;
            }
            if (done.linked) { // it has a name now, which drop_temporary takes away
                f->unnamed = false;
                t.state = Named;
                *reason = error_text(done.error);
                return false;
            }
            if (done.error != EEXIST || attempt + 1 == Temp_attempts) {
                t.state = Unnamed;
                *reason = error_text(done.error);
                return false;
            }
        }
        t.state = Unnamed;
        *reason = error_text(EEXIST);
        return false;
    }
    if (::renameat(f->dir_fd, t.name, f->dir_fd, f->target.c_str()) != 0) {
        *reason = error_text(errno);
        return false;
    }
    f->placed = true;
    return true;
}

void drop_temporary(OutputFile* f) {
    if (f->temp_slot < 0) return;
    TempFile& t = temps[f->temp_slot];
    if (!f->unnamed && !f->placed && t.state.load() == Named) ::unlinkat(f->dir_fd, t.name, 0);
    release_temp_slot(f->temp_slot);
    f->temp_slot = -1;
}

void release_temporary(OutputFile* f) {
    release_temp_slot(f->temp_slot);
    f->temp_slot = -1;
}

} // namespace output_detail

void output_kill_while_placing(Kill_while_placing who) {
    kill_while_placing = static_cast<int>(who);
}

void output_place_by_helper(bool on) {
    place_by_helper = on;
}

void output_name_standard_output(bool on) {
    dash_names_stdout = on;
}

std::string output_shown_name(const std::string& path) {
    return path == "-" && dash_names_stdout ? "standard output" : path;
}

void output_use_unnamed(bool on) {
    unnamed_allowed = on;
}

void output_files_reset() {
    unnamed_allowed = true;
    dash_names_stdout = false;
    kill_while_placing = 0;
    place_by_helper = true;
    std::lock_guard<std::mutex> hold(swept_lock);
    swept.clear();
}

void output_remove_temporaries() {
    const pid_t self = ::getpid();
    for (TempFile& t : temps) {
        if (t.owner != self) continue;
        int unnamed = Unnamed;
        if (t.state.compare_exchange_strong(unnamed, Removed)) continue; // it goes with us
        int named = Named;
        if (t.state.compare_exchange_strong(named, Removed)) {
            ::unlinkat(t.dir_fd, t.name, 0); // its output still owns the entry, gives it back
        }
    }
}

} // namespace platform
