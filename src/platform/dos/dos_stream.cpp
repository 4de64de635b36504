// Binary streams. Reading goes straight to the host file. Writing goes to a temporary
// file beside the target, which replaces the target only once every byte is on disk.
// Memory files take the same calls without touching the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_memory.h"
#include "platform/dos/dos_write.h"
#include "platform/text/error_text.h"

namespace platform {

namespace {

constexpr size_t Write_buffer_size = size_t{64} * 1024;

// One message per thread, so a failure in one thread cannot overwrite what another is about to
// report. A successful call does not clear it: dos_error means something only right after a
// failure on the same thread.
thread_local std::string last_error;

// Repeats until the kernel has taken all n bytes, since one write may accept fewer. With 65536
// bytes and a first write of 4096, p moves on by 4096 and 61440 remain. *error is set only on
// failure.
bool write_all(int fd, const unsigned char* p, size_t n, int* error) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        // No progress and no errno: without this exit the loop could spin forever, so it counts as
        // an I/O error.
        if (w == 0) {
            *error = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The first error sticks. After a failed write part of the buffer may already be in the file, and
// used is not reset, so a second attempt would write those bytes twice.
bool flush(Stream* s) {
    if (s->error != 0) return false;
    if (s->used > 0 && !write_all(s->fd, s->buffer.data(), s->used, &s->error)) return false;
    s->used = 0;
    return true;
}

// Drops the output and everything else a "wb" stream holds: the target stays as it was.
void drop_written(Stream* s) {
    output_abort(s->output);
    delete s;
}

Stream* open_read(const std::string& path) {
    // Non-blocking, so a fifo cannot hold the open up; it is refused right after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        dos_detail::set_error(errno);
        return nullptr;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that will be read.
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

Stream* open_write(const std::string& path) {
    std::string reason;
    OutputFile* output = output_open(path, &reason);
    if (output == nullptr) {
        dos_detail::set_error_text(reason.c_str());
        return nullptr;
    }
    auto* s = new Stream;
    s->writing = true;
    s->output = output;
    s->fd = output_fd(output);
    // Sized in full at once: buffer.size() is the capacity that fwrite tests against, and used
    // says how much of it is filled.
    s->buffer.resize(Write_buffer_size);
    return s;
}

// Dividing avoids the overflow it tests for: size SIZE_MAX with count 2 gives 2 > 1 and is
// refused. A size of 0 passes with 0 bytes, and the callers return on that before they divide by
// size.
bool checked_bytes(size_t size, size_t count, size_t* bytes) {
    if (size != 0 && count > SIZE_MAX / size) {
        dos_detail::set_error(EINVAL);
        return false;
    }
    *bytes = size * count;
    return true;
}

} // namespace

// A failure's reason stays in the stream, where dos_place_output passes it on and reports it, so
// this comes first and on the same stream.
bool dos_sync_output(Stream* stream) {
    return output_sync(stream->output, &stream->reason);
}

// Ends the stream's life whatever the result, so the caller must not use it again. The reason is a
// member of the stream and has to be copied to the error text before the delete.
int dos_place_output(Stream* stream, bool synced, int* dir_fd) {
    OutputFile* output = stream->output;
    stream->output = nullptr;
    const int result = output_place(output, synced, dir_fd, &stream->reason);
    if (result != 0) dos_detail::set_error_text(stream->reason.c_str());
    delete stream;
    return result;
}

// Takes a host path as it is, with no DOS name translation and no look-up of memory files. The
// finisher is only stored here and must still be valid when fclose calls it.
Stream* fopen_output(const char* path, StreamFinisher* finisher) {
    if (path == nullptr || path[0] == '\0') {
        dos_detail::set_error(ENOENT);
        return nullptr;
    }
    Stream* s = open_write(path);
    if (s != nullptr) {
        s->name = path;
        s->finisher = finisher;
    }
    return s;
}

std::string dos_output_name(const Stream* stream) {
    return stream->name;
}

namespace dos_detail {

void set_error(int errno_value) {
    last_error = platform::error_text(errno_value);
}

void set_error_text(const char* text) {
    last_error = text;
}

void reset_error() {
    last_error.clear();
}

} // namespace dos_detail

// Only these four modes are accepted, and "r" and "w" act as "rb" and "wb"; "a" or "r+" gives
// EINVAL.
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
        if (Stream* s = dos_detail::open_memory(name, read)) return s;
    }
    std::string path;
    if (!dos_detail::host_path(name, &path)) return nullptr;
    if (read) return open_read(path);
    Stream* s = open_write(path);
    if (s != nullptr) s->name = name;
    return s;
}

// The descriptor remains the caller's: neither fclose nor fdiscard closes it. Unlike fopen, this
// takes no mode but "rb" and "wb".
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
    // Only whole items count: 10 bytes read with size 4 return 2, though the position has moved
    // past all 10.
    return got / size;
}

// Returns count or 0, never a part. A host write may be merely buffered, so its failure can
// surface in a later fwrite or in fclose.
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
    // What does not fit bypasses the buffer, which is emptied first to keep the bytes in order.
    // With 65000 used and 1000 more, 66000 exceeds 65536: the 65000 go out, then the 1000
    // directly. Exactly 65536 into an empty buffer is still copied.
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
        dos_detail::close_memory(stream);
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
    // The finisher takes over a flushed but not yet synced stream, and fclose does not touch it
    // afterwards: syncing, placing and deleting are left to it.
    if (stream->finisher != nullptr) return stream->finisher->finish(stream);
    return dos_place_output(stream, dos_sync_output(stream), nullptr);
}

void fdiscard(Stream* stream) {
    if (stream == nullptr) return;
    // Only bytes still in the buffer are dropped; those fwrite has already passed to a borrowed
    // descriptor stay written.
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

void dos_remove_temporaries() {
    output_remove_temporaries();
}

void dos_detail::use_unnamed_temporaries(bool on) {
    output_use_unnamed(on);
}

std::string dos_error() {
    return last_error.empty() ? "Unknown error" : last_error;
}

// Clears the error of the calling thread alone. The heap loses its limit but keeps its count of
// bytes in use, since blocks may still be out.
void dos_reset() {
    dos_memory_forget();
    dos_detail::reset_names();
    dos_detail::reset_searches();
    dos_detail::reset_error();
    dos_detail::reset_heap();
    output_files_reset();
}

} // namespace platform
