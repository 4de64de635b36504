// Where a write goes: a link followed to the regular file it names, and the refusals of
// what cannot be replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/output_internal.h"
#include "platform/text/error_text.h"

namespace platform {

namespace output_detail {

void split_path(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

} // namespace output_detail

bool output_check(const std::string& path, OutputTarget* target, std::string* reason) {
    *target = OutputTarget{};
    target->path = path;
    if (path.empty()) {
        *reason = error_text(ENOENT);
        return false;
    }
    struct stat st {};
    if (path == "-" && output_detail::dash_is_standard_output()) {
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            *reason = error_text(errno);
            return false;
        }
        if (::isatty(STDOUT_FILENO) == 1) {
            *reason = "standard output is a terminal";
            return false;
        }
        target->standard_output = true;
        if (S_ISREG(st.st_mode)) {
            target->dev = st.st_dev;
            target->ino = st.st_ino;
        }
        return true;
    }
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *reason = error_text(errno);
            return false;
        }
        // A new name; "dir/" names no file, and a folder that is missing is said as such.
        std::string dir;
        std::string name;
        output_detail::split_path(path, &dir, &name);
        struct stat folder {};
        if (name.empty() || name == "." || name == ".." || ::stat(dir.c_str(), &folder) != 0) {
            *reason = error_text(ENOENT);
            return false;
        }
        if (!S_ISDIR(folder.st_mode)) {
            *reason = error_text(ENOTDIR);
            return false;
        }
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        // Writing through a link replaces the file it points at, not the link. A link
        // that leads nowhere is refused: replacing it would lose the link.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr || ::stat(real, &st) != 0) {
            std::free(real);
            *reason = errno == ENOENT ? "Symbolic link to nothing" : error_text(errno);
            return false;
        }
        const std::string followed = real;
        std::free(real);
        if (!S_ISREG(st.st_mode)) {
            *reason = "Symbolic link to " + followed +
                      (S_ISDIR(st.st_mode) ? ", a directory" : ", not a regular file");
            return false;
        }
        target->path = followed;
    }
    if (S_ISDIR(st.st_mode)) {
        *reason = error_text(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "Not a regular file";
        return false;
    }
    // Replacing by rename would get round a write-protected file; refuse as open would.
    if (::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
        *reason = error_text(errno);
        return false;
    }
    target->exists = true;
    target->dev = st.st_dev;
    target->ino = st.st_ino;
    return true;
}

} // namespace platform
