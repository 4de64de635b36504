// The temporary files of "wb" streams, in a table that a signal handler can reach without
// allocating or locking: the directory descriptor and the name in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/dos/dos_write.h"

namespace platform {

namespace {

constexpr int Temp_attempts = 100;

constexpr size_t Temp_name_size = 64;
struct TempFile {
    std::atomic<int> state{0}; // 0 free, 1 being set up, 2 live, 3 removed at exit
    int dir_fd = -1;
    pid_t owner = 0; // a forked child that exits must not remove its parent's files
    char name[Temp_name_size] = {};
};
TempFile temps[dos_temporaries_max];
std::atomic<unsigned> temp_counter{0};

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
    });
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
    // A termination signal waits until the file is in the table, where a handler that
    // calls dos_remove_temporaries finds it.
    sigset_t hold_signals;
    sigset_t old_mask;
    sigemptyset(&hold_signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&hold_signals, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &hold_signals, &old_mask);
    for (int attempt = 0; attempt < Temp_attempts && s->fd < 0; ++attempt) {
        std::snprintf(t.name, sizeof t.name, ".smf98-%ld-%u.tmp", static_cast<long>(::getpid()),
                      temp_counter.fetch_add(1));
        // 0666 through the umask, as any new file gets.
        s->fd = ::openat(s->dir_fd, t.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (s->fd < 0 && errno != EEXIST) break;
    }
    if (s->fd < 0) {
        set_error(errno);
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        release_temp_slot(s->temp_slot);
        s->temp_slot = -1; // nothing was created
        return false;
    }
    t.state = 2;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return true;
}

bool place_temporary(Stream* s) {
    TempFile& t = temps[s->temp_slot];
    if (::renameat(s->dir_fd, t.name, s->dir_fd, s->target.c_str()) != 0) {
        s->error = errno;
        return false;
    }
    return true;
}

void drop_temporary(Stream* s) {
    if (s->temp_slot < 0) return;
    ::unlinkat(s->dir_fd, temps[s->temp_slot].name, 0);
    release_temp_slot(s->temp_slot);
    s->temp_slot = -1;
}

void release_temporary(Stream* s) {
    release_temp_slot(s->temp_slot);
    s->temp_slot = -1;
}

} // namespace dos_detail

void dos_remove_temporaries() {
    const pid_t self = ::getpid();
    for (TempFile& t : temps) {
        if (t.state.load() == 2 && t.owner == self) {
            ::unlinkat(t.dir_fd, t.name, 0);
            t.state = 3; // its stream still owns the slot and gives it back
        }
    }
}

} // namespace platform
