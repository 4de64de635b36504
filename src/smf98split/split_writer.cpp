// smf98split's outputs: the background closer and the directory syncs done once each.
#include "smf98split/split_writer.h"
#include "platform/text/error_text.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/messages.h"

namespace {

// The directories that renames went into, once each by device and inode, with a
// descriptor to sync each by.
struct PendingDir {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::mutex pending_lock;
std::vector<PendingDir> pending_dirs;

void note_directory(int fd) {
    if (fd < 0) return;
    struct stat st {};
    std::lock_guard<std::mutex> hold(pending_lock);
    if (::fstat(fd, &st) == 0) {
        for (const PendingDir& d : pending_dirs) {
            if (d.dev == st.st_dev && d.ino == st.st_ino) {
                ::close(fd);
                return;
            }
        }
    }
    pending_dirs.push_back(PendingDir{st.st_dev, st.st_ino, fd});
}

// Closes in the background: Closer_threads threads sync the written streams at the same
// time (the file system can commit several in one go) while the caller goes on with its
// next file; the renames still happen one by one in the order of the fclose calls. At
// most Pending_max streams wait, so that their temporary files stay within the platform's
// table (Closer_threads + Pending_max + the one being written).
constexpr int Closer_threads = 8;
constexpr size_t Pending_max = 4;
static_assert(static_cast<size_t>(Closer_threads) + Pending_max + 1 <=
              static_cast<size_t>(platform::dos_temporaries_max));
struct Closer {
    std::mutex lock;
    std::condition_variable work;  // a stream is queued
    std::condition_variable space; // the queue has room
    std::condition_variable turn;  // a rename is done
    struct Queued {
        unsigned long place; // in the order of the fclose calls
        platform::Stream* stream;
        std::string name;
    };
    std::deque<Queued> queue;
    unsigned long queued = 0;  // streams given so far
    unsigned long renamed = 0; // streams finished so far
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
        const Closer::Queued job = std::move(closer.queue.front());
        closer.queue.pop_front();
        closer.space.notify_one();
        hold.unlock();
        const bool synced = platform::dos_sync_output(job.stream);
        hold.lock();
        closer.turn.wait(hold, [&job] { return closer.renamed == job.place; });
        hold.unlock();
        int dir_fd = -1;
        const bool ok = platform::dos_place_output(job.stream, synced, &dir_fd) == 0;
        if (ok) note_directory(dir_fd);
        hold.lock();
        if (!ok) closer.failures.push_back(WriteFailure{job.name, platform::dos_error()});
        ++closer.renamed;
        closer.turn.notify_all();
    }
}

// Finishes an output as its fclose is called: at once, or in the closer's threads.
struct Finisher : platform::StreamFinisher {
    bool background = false;

    int finish(platform::Stream* stream) override {
        if (!background) {
            int dir_fd = -1;
            const int result =
                platform::dos_place_output(stream, platform::dos_sync_output(stream), &dir_fd);
            if (result == 0) note_directory(dir_fd);
            return result;
        }
        std::unique_lock<std::mutex> hold(closer.lock);
        if (!closer.running) {
            // As many closers as the system lets start; with none, every output is
            // finished at its close, as without the background.
            int started = 0;
            for (; started < Closer_threads; ++started) {
                try {
                    std::thread(closer_main).detach();
                } catch (const std::system_error&) {
                    break;
                }
            }
            if (started == 0) {
                hold.unlock();
                background = false;
                return finish(stream);
            }
            closer.running = true;
        }
        closer.space.wait(hold, [] { return closer.queue.size() < Pending_max; });
        closer.queue.push_back(
            Closer::Queued{closer.queued++, stream, platform::dos_output_name(stream)});
        closer.work.notify_one();
        return 0;
    }
};
Finisher& finisher = *new Finisher;

} // namespace

void split_writer_background(bool on) {
    finisher.background = on;
}

platform::Stream* split_writer_open(const std::string& out, std::string* error) {
    platform::Stream* stream = platform::fopen_output(out.c_str(), &finisher);
    if (stream == nullptr) {
        *error = cli::write_failure(out, platform::dos_error());
        return nullptr;
    }
    return stream;
}

std::vector<WriteFailure> split_writer_finish() {
    std::unique_lock<std::mutex> hold(closer.lock);
    closer.turn.wait(hold, [] { return closer.renamed == closer.queued; });
    std::vector<WriteFailure> failures;
    failures.swap(closer.failures);
    return failures;
}

int split_writer_sync_directories(std::string* error) {
    std::lock_guard<std::mutex> hold(pending_lock);
    int result = 0;
    for (const PendingDir& d : pending_dirs) {
        // A file system that cannot sync a directory (EINVAL) has nothing to sync.
        if (::fsync(d.fd) != 0 && errno != EINVAL && result == 0) {
            *error = platform::error_text(errno);
            result = -1;
        }
        ::close(d.fd);
    }
    pending_dirs.clear();
    return result;
}
