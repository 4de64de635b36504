// The two ways between an entry's DOS name and its host name in the current directory,
// for what the programs show of a name: the selector offers DOS names, the user wrote
// host names.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace platform {

std::string dos_host_name(const char* dos_name) {
    std::string path;
    if (dos_name == nullptr || !dos_detail::host_path(dos_name, &path))
        return dos_name ? dos_name : "";
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

std::string dos_name_of(const std::string& host_name) {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    std::vector<dos_detail::DirName> names;
    const bool listed = dos_detail::list_names(fd, &names);
    ::close(fd);
    if (!listed) return "";
    for (const dos_detail::DirName& n : names)
        if (n.host == host_name) return n.dos;
    return "";
}

} // namespace platform
