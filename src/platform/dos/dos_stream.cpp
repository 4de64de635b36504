// Binary streams. Reading goes straight to the host file. Writing goes to a temporary
// file beside the target, which replaces the target only once every byte is on disk.
// Memory files take the same calls without touching the host.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_memory.h"

namespace platform {

struct Stream {
    int fd = -1;
    bool writing = false;
    int error = 0;         // first failure of a write: the stream can no longer succeed
    int dir_fd = -1;       // the target's directory (writing)
    std::string target;    // the target's name inside dir_fd
    std::string name;      // the name it was opened by, for failures found later
    int temp_slot = -1;    // its temporary file in the table below
    bool borrowed = false; // over a descriptor the caller owns (fdopen): never closed here
    std::vector<unsigned char> buffer;
    size_t used = 0;
    // A memory file: the contents being read, or (writing) its name, the bytes written
    // collecting in buffer.
    bool in_memory = false;
    std::shared_ptr<const std::vector<unsigned char>> contents;
    size_t read_pos = 0;
    std::string memory_name;
};

namespace {

constexpr size_t Write_buffer_size = 64 * 1024;
constexpr int Temp_attempts = 100;

// The temporary files of open "wb" streams, kept where a signal handler can reach them
// without allocating or locking: the directory descriptor and the name in it.
constexpr int Temps_max = 16;
constexpr size_t Temp_name_size = 64;
struct TempFile {
    std::atomic<int> state{0}; // 0 free, 1 being set up, 2 live, 3 removed at exit
    int dir_fd = -1;
    pid_t owner = 0; // a forked child that exits must not remove its parent's files
    char name[Temp_name_size] = {};
};
TempFile temps[Temps_max];
std::atomic<unsigned> temp_counter{0};

thread_local std::string last_error;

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

using Contents = std::shared_ptr<const std::vector<unsigned char>>;
std::mutex memory_lock;
std::map<std::string, Contents> memory_files;

// The stream of a memory file, or null when name is none.
Stream* open_memory(const char* name, bool read) {
    std::lock_guard<std::mutex> hold(memory_lock);
    const auto it = memory_files.find(name);
    if (it == memory_files.end()) return nullptr;
    auto* s = new Stream;
    s->in_memory = true;
    if (read) {
        s->contents = it->second;
    } else {
        s->writing = true;
        s->memory_name = name;
    }
    return s;
}

void close_memory(Stream* s) {
    if (s->writing) {
        auto contents = std::make_shared<const std::vector<unsigned char>>(std::move(s->buffer));
        std::lock_guard<std::mutex> hold(memory_lock);
        memory_files[s->memory_name] = std::move(contents);
    }
    delete s;
}

int claim_temp_slot() {
    for (int i = 0; i < Temps_max; ++i) {
        int expected = 0;
        if (temps[i].state.compare_exchange_strong(expected, 1)) return i;
    }
    return -1;
}

void release_temp_slot(int i) {
    if (i >= 0) temps[i].state = 0;
}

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

// Splits a host path into its directory and last name.
void split(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

bool write_all(int fd, const unsigned char* p, size_t n, int* error) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        if (w == 0) {
            *error = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool flush(Stream* s) {
    if (s->error != 0) return false;
    if (s->used > 0 && !write_all(s->fd, s->buffer.data(), s->used, &s->error)) return false;
    s->used = 0;
    return true;
}

// Drops the temporary file and everything else a "wb" stream holds.
void drop_written(Stream* s) {
    if (s->fd >= 0) ::close(s->fd);
    if (s->temp_slot >= 0) {
        ::unlinkat(s->dir_fd, temps[s->temp_slot].name, 0);
        release_temp_slot(s->temp_slot);
    }
    if (s->dir_fd >= 0) ::close(s->dir_fd);
    delete s;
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

Stream* open_read(const std::string& path) {
    // Non-blocking, so a fifo cannot hold the open up; it is refused right after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        dos_detail::set_error(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            dos_detail::set_error(EISDIR);
        } else {
            dos_detail::set_error_text("Not a regular file");
        }
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto* s = new Stream;
    s->fd = fd;
    return s;
}

// What an existing target asks of the temporary file; false (error set) when the
// target cannot be replaced: not a regular file, or not writable.
bool check_target(std::string* path, bool* exists, struct stat* st) {
    *exists = false;
    if (::lstat(path->c_str(), st) != 0) {
        if (errno == ENOENT) return true; // a new file
        dos_detail::set_error(errno);
        return false;
    }
    if (S_ISLNK(st->st_mode)) {
        // Writing through a link replaces the file it points at, not the link. A link
        // that leads nowhere is refused: replacing it would lose the link.
        char* real = ::realpath(path->c_str(), nullptr);
        if (real == nullptr || ::stat(real, st) != 0) {
            std::free(real);
            dos_detail::set_error_text(errno == ENOENT ? "Symbolic link to nothing"
                                                       : std::strerror(errno));
            return false;
        }
        const std::string target = real;
        std::free(real);
        if (!S_ISREG(st->st_mode)) {
            dos_detail::set_error_text(
                ("Symbolic link to " + target +
                 (S_ISDIR(st->st_mode) ? ", a directory" : ", not a regular file"))
                    .c_str());
            return false;
        }
        *path = target;
    }
    if (S_ISDIR(st->st_mode)) {
        dos_detail::set_error(EISDIR);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        dos_detail::set_error_text("Not a regular file");
        return false;
    }
    // Replacing by rename would get round a write-protected file; refuse as open would.
    if (::faccessat(AT_FDCWD, path->c_str(), W_OK, AT_EACCESS) != 0) {
        dos_detail::set_error(errno);
        return false;
    }
    *exists = true;
    return true;
}

Stream* open_write(std::string path) {
    bool exists = false;
    struct stat st {};
    if (!check_target(&path, &exists, &st)) return nullptr;
    std::string dir;
    std::string name;
    split(path, &dir, &name);
    if (name.empty() || name == "." || name == "..") {
        dos_detail::set_error(EISDIR);
        return nullptr;
    }
    prepare_for_writing();
    auto* s = new Stream;
    s->writing = true;
    s->target = name;
    s->dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s->dir_fd < 0) {
        dos_detail::set_error(errno);
        drop_written(s);
        return nullptr;
    }
    s->temp_slot = claim_temp_slot();
    if (s->temp_slot < 0) {
        dos_detail::set_error(EMFILE);
        drop_written(s);
        return nullptr;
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
        dos_detail::set_error(errno);
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        release_temp_slot(s->temp_slot);
        s->temp_slot = -1; // nothing was created
        drop_written(s);
        return nullptr;
    }
    t.state = 2;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (exists) {
        // The replacement keeps the old file's permission bits and, where allowed, owner.
        ::fchmod(s->fd, st.st_mode & 0777);
        if (::geteuid() == 0) static_cast<void>(::fchown(s->fd, st.st_uid, st.st_gid));
    }
    s->buffer.resize(Write_buffer_size);
    return s;
}

bool checked_bytes(size_t size, size_t count, size_t* bytes) {
    if (size != 0 && count > SIZE_MAX / size) {
        dos_detail::set_error(EINVAL);
        return false;
    }
    *bytes = size * count;
    return true;
}

// The rest of a "wb" stream's close once its bytes are written, in two steps: the sync to
// disk and the close (true when both succeeded), then the rename over the target and the
// directory's sync. The second returns 0, or -1 with the error set; the stream is gone
// after it either way.
bool sync_written(Stream* stream) {
    bool ok = true;
    if (::fsync(stream->fd) != 0) {
        stream->error = errno;
        ok = false;
    }
    const int fd = stream->fd;
    stream->fd = -1;
    if (::close(fd) != 0 && ok) {
        stream->error = errno;
        ok = false;
    }
    return ok;
}

int rename_written(Stream* stream, bool ok) {
    TempFile& t = temps[stream->temp_slot];
    if (ok && ::renameat(stream->dir_fd, t.name, stream->dir_fd, stream->target.c_str()) != 0) {
        stream->error = errno;
        ok = false;
    }
    if (!ok) {
        dos_detail::set_error(stream->error);
        drop_written(stream);
        return -1;
    }
    release_temp_slot(stream->temp_slot);
    stream->temp_slot = -1;
    sync_directory(stream->dir_fd);
    ::close(stream->dir_fd);
    delete stream;
    return 0;
}

int finish_written(Stream* stream) {
    const bool ok = sync_written(stream);
    return rename_written(stream, ok);
}

// Closes in the background: Closer_threads threads sync the written streams at the same
// time (the file system can commit several in one go) while the caller goes on with its
// next file; the renames still happen one by one in the order of the fclose calls. At
// most Pending_max streams wait, so that their temporary files stay within the table
// (Closer_threads + Pending_max + the one being written <= Temps_max).
constexpr int Closer_threads = 8;
constexpr size_t Pending_max = 4;
static_assert(static_cast<size_t>(Closer_threads) + Pending_max + 1 <=
              static_cast<size_t>(Temps_max));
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
        const bool synced = sync_written(stream);
        hold.lock();
        closer.turn.wait(hold, [place = place] { return closer.renamed == place; });
        hold.unlock();
        const bool ok = rename_written(stream, synced) == 0;
        hold.lock();
        if (!ok) closer.failures.push_back(WriteFailure{name, last_error});
        ++closer.renamed;
        closer.turn.notify_all();
    }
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

} // namespace

Stream* fopen(const char* name, const char* mode) {
    if (mode == nullptr) {
        dos_detail::set_error(EINVAL);
        return nullptr;
    }
    const std::string m = mode;
    const bool read = m == "rb" || m == "r";
    const bool write = m == "wb" || m == "w";
    if (!read && !write) {
        dos_detail::set_error(EINVAL);
        return nullptr;
    }
    if (name != nullptr) {
        if (Stream* s = open_memory(name, read)) return s;
    }
    std::string path;
    if (!dos_detail::host_path(name, &path)) return nullptr;
    if (read) return open_read(path);
    Stream* s = open_write(path);
    if (s != nullptr) s->name = name;
    return s;
}

Stream* fdopen(int fd, const char* mode) {
    const std::string m = mode == nullptr ? "" : mode;
    if (fd < 0 || (m != "rb" && m != "wb")) {
        dos_detail::set_error(fd < 0 ? EBADF : EINVAL);
        return nullptr;
    }
    auto* s = new Stream;
    s->fd = fd;
    s->borrowed = true;
    s->writing = m == "wb";
    if (s->writing) s->buffer.resize(Write_buffer_size);
    return s;
}

size_t fread(void* buffer, size_t size, size_t count, Stream* stream) {
    size_t bytes = 0;
    if (stream == nullptr || stream->writing || buffer == nullptr) {
        dos_detail::set_error(EBADF);
        return 0;
    }
    if (!checked_bytes(size, count, &bytes) || bytes == 0) return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    if (stream->in_memory) {
        const size_t got = std::min(bytes, stream->contents->size() - stream->read_pos);
        // An empty file's contents may have no storage at all: nothing to copy from.
        if (got > 0) std::memcpy(p, stream->contents->data() + stream->read_pos, got);
        stream->read_pos += got;
        return got / size;
    }
    size_t got = 0;
    while (got < bytes) {
        const ssize_t r = ::read(stream->fd, p + got, bytes - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            stream->error = errno;
            dos_detail::set_error(errno);
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got / size;
}

size_t fwrite(const void* buffer, size_t size, size_t count, Stream* stream) {
    size_t bytes = 0;
    if (stream == nullptr || !stream->writing || buffer == nullptr) {
        dos_detail::set_error(EBADF);
        return 0;
    }
    if (!checked_bytes(size, count, &bytes) || bytes == 0) return 0;
    if (stream->error != 0) {
        dos_detail::set_error(stream->error);
        return 0;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    if (stream->in_memory) {
        stream->buffer.insert(stream->buffer.end(), p, p + bytes);
        return count;
    }
    if (stream->used + bytes <= stream->buffer.size()) {
        std::memcpy(stream->buffer.data() + stream->used, p, bytes);
        stream->used += bytes;
        return count;
    }
    if (!flush(stream) || !write_all(stream->fd, p, bytes, &stream->error)) {
        dos_detail::set_error(stream->error);
        return 0;
    }
    return count;
}

int fclose(Stream* stream) {
    if (stream == nullptr) {
        dos_detail::set_error(EBADF);
        return -1;
    }
    if (stream->in_memory) {
        close_memory(stream);
        return 0;
    }
    if (!stream->writing) {
        const int r = stream->borrowed ? 0 : ::close(stream->fd);
        delete stream;
        return r == 0 ? 0 : -1;
    }
    if (stream->borrowed) {
        // Flushed, and on disk when the descriptor is a file; a pipe or a terminal
        // cannot be synced and need not be.
        bool ok = flush(stream);
        if (ok && ::fsync(stream->fd) != 0 && errno != EINVAL && errno != EROFS) {
            stream->error = errno;
            ok = false;
        }
        if (!ok) dos_detail::set_error(stream->error);
        delete stream;
        return ok ? 0 : -1;
    }
    // Every write, the flush to disk and the close must succeed before the target is
    // touched; the first failure is the one reported.
    if (!flush(stream)) {
        dos_detail::set_error(stream->error);
        drop_written(stream);
        return -1;
    }
    if (background_closes) {
        return close_in_background(stream);
    }
    return finish_written(stream);
}

void fdiscard(Stream* stream) {
    if (stream == nullptr) return;
    if (stream->borrowed || stream->in_memory) {
        delete stream;
        return;
    }
    if (!stream->writing) {
        ::close(stream->fd);
        delete stream;
        return;
    }
    drop_written(stream);
}

std::string dos_error() {
    return last_error.empty() ? "Unknown error" : last_error;
}

void dos_remove_temporaries() {
    const pid_t self = ::getpid();
    for (TempFile& t : temps) {
        if (t.state.load() == 2 && t.owner == self) {
            ::unlinkat(t.dir_fd, t.name, 0);
            t.state = 3; // its stream still owns the slot and gives it back
        }
    }
}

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

namespace dos_detail {

void set_error(int errno_value) {
    last_error = std::strerror(errno_value);
}

void set_error_text(const char* text) {
    last_error = text;
}

void reset_error() {
    last_error.clear();
}

} // namespace dos_detail

void dos_memory_file(const char* name, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    auto contents = std::make_shared<const std::vector<unsigned char>>(p, p + size);
    std::lock_guard<std::mutex> hold(memory_lock);
    memory_files[name] = std::move(contents);
}

bool dos_memory_contents(const char* name, std::vector<unsigned char>* contents) {
    std::lock_guard<std::mutex> hold(memory_lock);
    const auto it = memory_files.find(name);
    if (it == memory_files.end()) return false;
    *contents = *it->second;
    return true;
}

void dos_memory_forget() {
    std::lock_guard<std::mutex> hold(memory_lock);
    memory_files.clear();
}

void dos_reset() {
    dos_memory_forget();
    dos_detail::reset_names();
    dos_detail::reset_searches();
    dos_detail::reset_error();
    dos_detail::reset_heap();
}

} // namespace platform
