#include "support/open_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace testsupport {

int64_t open_file_size(pid_t pid, const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return -1;
    const std::string folder = std::string(real) + "/";
    std::free(real);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) return -1;
    int64_t largest = -1;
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
        if (!unnamed && name.rfind(".smf98-", 0) != 0) continue;
        struct stat st {};
        if (::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > largest)
            largest = st.st_size;
    }
    ::closedir(d);
    return largest;
}

} // namespace testsupport
