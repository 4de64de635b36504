// The background closer and the deferred directory syncs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dos/dos_write.h"

namespace platform {

namespace {

// Deferred directory syncs: each directory that a rename went into, once, by device and
// inode, with a descriptor to sync it by.
struct PendingDir {
    dev_t dev;
    ino_t ino;
    int fd;
};
bool defer_syncs = false;
bool background_closes = false;
std::vector<PendingDir> pending_dirs;
std::mutex pending_lock;

// Closes in the background: Closer_threads threads sync the written streams at the same
// time (the file system can commit several in one go) while the caller goes on with its
// next file; the renames still happen one by one in the order of the fclose calls. At
// most Pending_max streams wait, so that their temporary files stay within the table
// (Closer_threads + Pending_max + the one being written <= dos_temporaries_max).
constexpr int Closer_threads = 8;
constexpr size_t Pending_max = 4;
static_assert(static_cast<size_t>(Closer_threads) + Pending_max + 1 <=
              static_cast<size_t>(dos_temporaries_max));
struct Closer {
    std::mutex lock;
    std::condition_variable work;                        // a stream is queued
    std::condition_variable space;                       // the queue has room
    std::condition_variable turn;                        // a rename is done
    std::deque<std::pair<unsigned long, Stream*>> queue; // with their place in the order
    unsigned long queued = 0;                            // streams given so far
    unsigned long renamed = 0;                           // streams finished so far
    bool running = false;
    std::vector<WriteFailure> failures;
};
// Never destroyed: a thread may still hold it while the process exits.
Closer& closer = *new Closer;

void closer_main() {
    // Signals are for the program's own threads: these only finish streams.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> hold(closer.lock);
    for (;;) {
        closer.work.wait(hold, [] { return !closer.queue.empty(); });
        const auto [place, stream] = closer.queue.front();
        closer.queue.pop_front();
        closer.space.notify_one();
        hold.unlock();
        const std::string name = stream->name;
        const bool synced = dos_detail::sync_written(stream);
        hold.lock();
        closer.turn.wait(hold, [place = place] { return closer.renamed == place; });
        hold.unlock();
        const bool ok = dos_detail::rename_written(stream, synced) == 0;
        hold.lock();
        if (!ok) closer.failures.push_back(WriteFailure{name, dos_error()});
        ++closer.renamed;
        closer.turn.notify_all();
    }
}

} // namespace

namespace dos_detail {

bool closing_in_background() {
    return background_closes;
}

int close_in_background(Stream* stream) {
    std::unique_lock<std::mutex> hold(closer.lock);
    if (!closer.running) {
        for (int i = 0; i < Closer_threads; ++i) {
            std::thread(closer_main).detach();
        }
        closer.running = true;
    }
    closer.space.wait(hold, [] { return closer.queue.size() < Pending_max; });
    closer.queue.emplace_back(closer.queued++, stream);
    closer.work.notify_one();
    return 0;
}

// Best effort: the rename is done and the file is whole; a file system that cannot
// sync a directory must not turn a written file into a reported failure.
// Deferred, the directory is only noted here, and dos_sync_directories syncs it.
void sync_directory(int dir_fd) {
    struct stat st {};
    if (defer_syncs && ::fstat(dir_fd, &st) == 0) {
        std::lock_guard<std::mutex> hold(pending_lock);
        for (const PendingDir& d : pending_dirs) {
            if (d.dev == st.st_dev && d.ino == st.st_ino) return;
        }
    }
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (defer_syncs) {
        std::lock_guard<std::mutex> hold(pending_lock);
        pending_dirs.push_back(PendingDir{st.st_dev, st.st_ino, fd});
        return;
    }
    ::fsync(fd);
    ::close(fd);
}

} // namespace dos_detail

void dos_close_in_background(bool on) {
    background_closes = on;
}

std::vector<WriteFailure> dos_finish_writes() {
    std::unique_lock<std::mutex> hold(closer.lock);
    closer.turn.wait(hold, [] { return closer.renamed == closer.queued; });
    std::vector<WriteFailure> failures;
    failures.swap(closer.failures);
    return failures;
}

void dos_defer_directory_syncs(bool on) {
    defer_syncs = on;
}

int dos_sync_directories() {
    std::lock_guard<std::mutex> hold(pending_lock);
    int result = 0;
    for (const PendingDir& d : pending_dirs) {
        // A file system that cannot sync a directory (EINVAL) has nothing to sync.
        if (::fsync(d.fd) != 0 && errno != EINVAL && result == 0) {
            dos_detail::set_error(errno);
            result = -1;
        }
        ::close(d.fd);
    }
    pending_dirs.clear();
    return result;
}

} // namespace platform
