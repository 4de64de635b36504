#include "support/open_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace testsupport {

namespace {

// Calls found(fd path, size) for each of process pid's files in folder (with its slash)
// that have no name yet (an unnamed file, or a temporary .smf98-<pid>-<n>.tmp when
// temporaries count).
template <typename Found>
void each_unnamed(const std::string& pid, const std::string& folder, bool temporaries,
                  Found found) {
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string fd = fds + "/" + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // An unnamed file shows as "FOLDER/#INODE (deleted)"; the name's own folder counts.
        const std::string where = target;
        if (where.compare(0, folder.size(), folder) != 0 ||
            where.find('/', folder.size()) != std::string::npos)
            continue;
        const std::string name = where.substr(folder.size());
        const bool unnamed = name[0] == '#' && name.size() > 10 &&
                             name.compare(name.size() - 10, 10, " (deleted)") == 0;
        if (!unnamed && !(temporaries && name.rfind(".smf98-", 0) == 0)) continue;
        struct stat st {};
        if (::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found(fd, st.st_size);
    }
    ::closedir(d);
}

// dir without links, ending in a slash; "" when it does not exist.
std::string real_folder(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return "";
    const std::string folder = std::string(real) + "/";
    std::free(real);
    return folder;
}

} // namespace

int64_t open_file_size(pid_t pid, const std::string& dir) {
    const std::string folder = real_folder(dir);
    if (folder.empty()) return -1;
    int64_t largest = -1;
    each_unnamed(std::to_string(pid), folder, true, [&](const std::string&, int64_t size) {
        if (size > largest) largest = size;
    });
    return largest;
}

std::string open_unnamed_file(const std::string& dir) {
    const std::string folder = real_folder(dir);
    if (folder.empty()) return "";
    std::string path;
    int64_t largest = -1;
    auto keep_largest = [&](const std::string& fd, int64_t size) {
        if (size > largest) {
            largest = size;
            path = fd;
        }
    };
    // The calling process's own first: a test whose sink runs in it reads its own log, never
    // that of a test running beside it in the same folder.
    each_unnamed(std::to_string(::getpid()), folder, false, keep_largest);
    if (!path.empty()) return path;
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) return "";
    while (const dirent* e = ::readdir(procs)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        each_unnamed(e->d_name, folder, false, keep_largest);
    }
    ::closedir(procs);
    return path;
}

} // namespace testsupport
