// Where a write goes: the target's directory and name, a link followed to the regular file
// it names, and the refusals of what cannot be replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos/dos_write.h"
#include "platform/text/error_text.h"

namespace platform::dos_detail {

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

// What an existing target asks of the temporary file; false (error set) when the
// target cannot be replaced: not a regular file, or not writable.
bool check_target(std::string* path, bool* exists, struct stat* st) {
    *exists = false;
    if (::lstat(path->c_str(), st) != 0) {
        if (errno == ENOENT) return true; // a new file
        set_error(errno);
        return false;
    }
    if (S_ISLNK(st->st_mode)) {
        // Writing through a link replaces the file it points at, not the link. A link
        // that leads nowhere is refused: replacing it would lose the link.
        char* real = ::realpath(path->c_str(), nullptr);
        if (real == nullptr || ::stat(real, st) != 0) {
            std::free(real);
            set_error_text(errno == ENOENT ? "Symbolic link to nothing"
                                           : platform::error_text(errno).c_str());
            return false;
        }
        const std::string target = real;
        std::free(real);
        if (!S_ISREG(st->st_mode)) {
            set_error_text(("Symbolic link to " + target +
                            (S_ISDIR(st->st_mode) ? ", a directory" : ", not a regular file"))
                               .c_str());
            return false;
        }
        *path = target;
    }
    if (S_ISDIR(st->st_mode)) {
        set_error(EISDIR);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        set_error_text("Not a regular file");
        return false;
    }
    // Replacing by rename would get round a write-protected file; refuse as open would.
    if (::faccessat(AT_FDCWD, path->c_str(), W_OK, AT_EACCESS) != 0) {
        set_error(errno);
        return false;
    }
    *exists = true;
    return true;
}

} // namespace platform::dos_detail
