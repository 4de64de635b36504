// The temporary files of "wb" streams. Where the file system allows, a write goes to an
// unnamed file in the target's directory (O_TMPFILE), which gets a name only once it is
// on disk: a process killed before that leaves nothing behind. Elsewhere it goes to a
// named temporary, .smf98-<pid>-<n>.tmp. Named ones are kept in a table that a signal
// handler reaches without allocating or locking: the directory descriptor and the name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dos/dos_write.h"

namespace platform {

namespace {

constexpr int Temp_attempts = 100;
// A named temporary of a process that is gone is removed once it is this old (seconds),
// so that a run never takes away the file of a writer that has just started.
constexpr long Stale_after = 60;

constexpr size_t Temp_name_size = 64;
struct TempFile {
    std::atomic<int> state{0}; // 0 free, 1 being set up, 2 named, 3 removed at exit, 4 unnamed
    int dir_fd = -1;
    pid_t owner = 0; // a forked child that exits must not remove its parent's files
    char name[Temp_name_size] = {};
};
TempFile temps[dos_temporaries_max];
std::atomic<unsigned> temp_counter{0};
// Unnamed files are given a name through /proc/self/fd; without it they are not used.
bool unnamed_possible = false;
std::atomic<bool> unnamed_allowed{true}; // off in tests of the named temporaries

// The directories whose stale temporaries this process has removed, by device and inode.
std::mutex swept_lock;
std::vector<std::pair<dev_t, ino_t>> swept;

int claim_temp_slot() {
    for (int i = 0; i < dos_temporaries_max; ++i) {
        int expected = 0;
        if (temps[i].state.compare_exchange_strong(expected, 1)) return i;
    }
    return -1;
}

void release_temp_slot(int i) {
    if (i >= 0) temps[i].state = 0;
}

// Termination signals held while a named temporary comes into being and enters the table,
// where a handler that calls dos_remove_temporaries finds it.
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

} // namespace

namespace dos_detail {

// Once per process: SIGXFSZ ignored (a write past the file size limit then fails with
// EFBIG instead of killing the program), and temporaries removed at exit.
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
        std::atexit(dos_remove_temporaries);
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

bool create_temporary(Stream* s) {
    s->temp_slot = claim_temp_slot();
    if (s->temp_slot < 0) {
        set_error(EMFILE);
        return false;
    }
    TempFile& t = temps[s->temp_slot];
    t.dir_fd = s->dir_fd;
    t.owner = ::getpid();
    t.name[0] = '\0';
    if (unnamed_possible && unnamed_allowed) {
        // 0666 through the umask, as any new file gets.
        s->fd = ::openat(s->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (s->fd >= 0) {
            s->unnamed = true;
            t.state = 4; // no name yet: nothing to remove
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            set_error(errno);
            release_temporary(s);
            return false;
        }
    }
    const HeldSignals held;
    for (int attempt = 0; attempt < Temp_attempts && s->fd < 0; ++attempt) {
        next_name(t);
        s->fd = ::openat(s->dir_fd, t.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (s->fd < 0 && errno != EEXIST) break;
    }
    if (s->fd < 0) {
        set_error(errno);
        release_temporary(s); // nothing was created
        return false;
    }
    t.state = 2;
    return true;
}

bool place_temporary(Stream* s) {
    TempFile& t = temps[s->temp_slot];
    if (s->unnamed) {
        // Removed at exit or by a signal: it must not get a name after that.
        int expected = 4;
        if (!t.state.compare_exchange_strong(expected, 1)) {
            s->error = ECANCELED;
            return false;
        }
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", s->fd);
        // A new target is the file's first name: nothing to rename, nothing in between.
        if (!s->target_existed &&
            ::linkat(AT_FDCWD, proc, s->dir_fd, s->target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            s->placed = true;
            return true;
        }
        if (!s->target_existed && errno != EEXIST) {
            s->error = errno;
            return false;
        }
        // Else a temporary name, then the rename over the target.
        const HeldSignals held;
        for (int attempt = 0; attempt < Temp_attempts; ++attempt) {
            next_name(t);
            if (::linkat(AT_FDCWD, proc, s->dir_fd, t.name, AT_SYMLINK_FOLLOW) == 0) {
                s->unnamed = false;
                t.state = 2;
                break;
            }
            if (errno != EEXIST || attempt + 1 == Temp_attempts) {
                s->error = errno;
                return false;
            }
        }
    }
    if (::renameat(s->dir_fd, t.name, s->dir_fd, s->target.c_str()) != 0) {
        s->error = errno;
        return false;
    }
    s->placed = true;
    return true;
}

void drop_temporary(Stream* s) {
    if (s->temp_slot < 0) return;
    if (!s->unnamed && !s->placed) ::unlinkat(s->dir_fd, temps[s->temp_slot].name, 0);
    release_temp_slot(s->temp_slot);
    s->temp_slot = -1;
}

void release_temporary(Stream* s) {
    release_temp_slot(s->temp_slot);
    s->temp_slot = -1;
}

void reset_temporaries() {
    unnamed_allowed = true;
    std::lock_guard<std::mutex> hold(swept_lock);
    swept.clear();
}

void use_unnamed_temporaries(bool on) {
    unnamed_allowed = on;
}

} // namespace dos_detail

void dos_remove_temporaries() {
    const pid_t self = ::getpid();
    for (TempFile& t : temps) {
        if (t.owner != self) continue;
        int unnamed = 4;
        if (t.state.compare_exchange_strong(unnamed, 3)) continue; // it goes with the process
        if (t.state.load() == 2) {
            ::unlinkat(t.dir_fd, t.name, 0);
            t.state = 3; // its stream still owns the slot and gives it back
        }
    }
}

} // namespace platform
