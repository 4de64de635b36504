// An output's life: opened beside its target, written by the caller, synced, and put in
// the target's place, or dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/output_internal.h"
#include "platform/text/error_text.h"

namespace platform {

namespace {

// Drops the file and everything else the output holds.
void drop(OutputFile* f) {
    output_detail::drop_temporary(f);
    if (f->fd >= 0) ::close(f->fd);
    if (f->dir_fd >= 0) ::close(f->dir_fd);
    delete f;
}

// Best effort: the rename is done and the file is whole; a file system that cannot sync a
// folder must not turn a written file into a reported failure.
void sync_directory(int dir_fd) {
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

OutputFile* output_open(const std::string& path, std::string* reason) {
    OutputTarget target;
    if (!output_check(path, &target, reason)) return nullptr;
    if (target.standard_output) {
        output_detail::prepare_for_writing();
        auto* f = new OutputFile;
        f->to_stdout = true;
        if (!output_detail::create_scratch(f, reason)) {
            drop(f);
            return nullptr;
        }
        return f;
    }
    std::string dir;
    std::string name;
    output_detail::split_path(target.path, &dir, &name);
    if (name.empty() || name == "." || name == "..") {
        *reason = error_text(EISDIR);
        return nullptr;
    }
    output_detail::prepare_for_writing();
    auto* f = new OutputFile;
    f->target = name;
    f->target_existed = target.exists;
    f->dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f->dir_fd < 0) {
        *reason = error_text(errno);
        drop(f);
        return nullptr;
    }
    output_detail::remove_stale_temporaries(f->dir_fd);
    if (!output_detail::create_temporary(f, reason)) {
        drop(f);
        return nullptr;
    }
    if (target.exists) {
        // The replacement keeps the old file's permission bits and, where allowed, owner.
        struct stat st {};
        if (::stat(target.path.c_str(), &st) == 0) {
            ::fchmod(f->fd, st.st_mode & 0777);
            if (::geteuid() == 0) static_cast<void>(::fchown(f->fd, st.st_uid, st.st_gid));
        }
    }
    return f;
}

int output_fd(const OutputFile* file) {
    return file->fd;
}

std::FILE* output_stdio(OutputFile* file) {
    const int fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

bool output_sync(OutputFile* file, std::string* reason) {
    if (file->to_stdout) return true; // copied from the open file, never kept
    bool ok = true;
    if (::fsync(file->fd) != 0) {
        *reason = error_text(errno);
        ok = false;
    }
    // An unnamed file stays open: its name comes through its descriptor.
    if (file->unnamed) return ok;
    const int fd = file->fd;
    file->fd = -1;
    if (::close(fd) != 0 && ok) {
        *reason = error_text(errno);
        ok = false;
    }
    return ok;
}

int output_place(OutputFile* file, bool synced, int* dir_fd, std::string* reason) {
    if (dir_fd != nullptr) *dir_fd = -1;
    if (file->to_stdout) {
        const bool ok = synced && output_detail::copy_to_standard_output(file, reason);
        drop(file);
        return ok ? 0 : -1;
    }
    bool ok = synced;
    if (ok && !output_detail::place_temporary(file, reason)) ok = false;
    if (!ok) {
        drop(file);
        return -1;
    }
    if (file->fd >= 0) {
        ::close(file->fd); // synced: nothing of it is left to fail
        file->fd = -1;
    }
    output_detail::release_temporary(file);
    if (dir_fd == nullptr) {
        sync_directory(file->dir_fd);
    } else {
        *dir_fd = ::openat(file->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ::close(file->dir_fd);
    delete file;
    return 0;
}

int output_commit(OutputFile* file, std::string* reason) {
    const bool synced = output_sync(file, reason);
    return output_place(file, synced, nullptr, reason);
}

void output_abort(OutputFile* file) {
    if (file != nullptr) drop(file);
}

} // namespace platform
