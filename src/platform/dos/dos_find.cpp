// Directory search and change of directory over the host's current directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace platform {
namespace {

using dos_detail::DirName;

// One delivered entry as the find block carries it.
struct FoundEntry {
    std::string name;
    char attrib = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t size = 0;
};

// An open search: what findfirst found, delivered one by one by findnext. A search
// left unfinished is dropped when its slot is needed again, so nothing leaks.
struct Search {
    uint32_t id = 0; // 0: slot free
    std::vector<FoundEntry> entries;
};

constexpr size_t Searches_max = 16;
std::mutex search_lock;
std::array<Search, Searches_max> searches;
uint32_t next_search_id = 1;

// ff_reserved: a tag, whether the search goes on, its id and the next entry's index.
constexpr char Tag0 = 'S';
constexpr char Tag1 = '9';
struct Reserved {
    char tag[2];
    char active;
    uint32_t id;
    uint32_t next;
};
static_assert(sizeof(Reserved) <= sizeof(ffblk::ff_reserved));

void put_reserved(ffblk* blk, bool active, uint32_t id, uint32_t next) {
    Reserved r{{Tag0, Tag1}, static_cast<char>(active ? 1 : 0), id, next};
    std::memset(blk->ff_reserved, 0, sizeof blk->ff_reserved);
    std::memcpy(blk->ff_reserved, &r, sizeof r);
}

void put_entry(ffblk* blk, const FoundEntry& e) {
    blk->ff_attrib = e.attrib;
    blk->ff_ftime = e.time;
    blk->ff_fdate = e.date;
    blk->ff_fsize = e.size;
    std::memset(blk->ff_name, 0, sizeof blk->ff_name);
    std::memcpy(blk->ff_name, e.name.data(), std::min(e.name.size(), sizeof blk->ff_name - 1));
}

void put_nothing(ffblk* blk) {
    put_reserved(blk, false, 0, 0);
    blk->ff_attrib = 0;
    blk->ff_ftime = blk->ff_fdate = 0;
    blk->ff_fsize = 0;
    std::memset(blk->ff_name, 0, sizeof blk->ff_name);
}

// The modification time in the packed DOS form, local time, kept within 1980-2107.
void put_time(FoundEntry* e, const struct stat& st) {
    const time_t t = st.st_mtime;
    struct tm lt;
    if (::localtime_r(&t, &lt) == nullptr) return;
    int year = lt.tm_year + 1900;
    if (year < 1980) {
        e->date = (1 << 5) | 1; // 1980-01-01 00:00:00
        e->time = 0;
        return;
    }
    year = std::min(year, 2107);
    e->date = static_cast<uint16_t>(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
    e->time = static_cast<uint16_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
}

// Fills e from the host entry; false for what is neither a file nor a directory
// (sockets, fifos, devices), which the search does not offer.
bool describe(int dir_fd, const DirName& n, FoundEntry* e) {
    struct stat st;
    bool broken_link = false;
    if (::fstatat(dir_fd, n.host.c_str(), &st, 0) != 0) {
        // A link whose target is missing (or that loops) is still a file one can see.
        if (::fstatat(dir_fd, n.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return false;
        }
        broken_link = true;
    }
    const bool dot_name = n.host[0] == '.';
    e->name = n.dos;
    if (!broken_link && S_ISDIR(st.st_mode)) {
        // No read-only bit on directories: it means nothing there on DOS either, and
        // the selector lists exactly the plain ones.
        e->attrib = static_cast<char>(FA_DIREC | (dot_name ? FA_HIDDEN : 0));
    } else if (broken_link || S_ISREG(st.st_mode)) {
        int attrib = dot_name ? FA_HIDDEN : 0;
        if (!broken_link && ::faccessat(dir_fd, n.host.c_str(), W_OK, AT_EACCESS) != 0) {
            attrib |= FA_RDONLY;
        }
        e->attrib = static_cast<char>(attrib);
        e->size = broken_link ? 0
                              : static_cast<uint32_t>(std::min<unsigned long long>(
                                    static_cast<unsigned long long>(st.st_size), 0xFFFFFFFFull));
    } else {
        return false;
    }
    put_time(e, st);
    return true;
}

bool is_root(const struct stat& here) {
    struct stat root;
    return ::stat("/", &root) == 0 && root.st_dev == here.st_dev && root.st_ino == here.st_ino;
}

// Entries carrying hidden, system or directory bits only come when asked for.
bool wanted(char attrib, int search_attrib) {
    const int special = attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC);
    return (special & ~search_attrib) == 0;
}

// Everything of the current directory that the pattern and the attribute let through:
// "." and ".." first outside the root, then the entries by DOS name. An unreadable
// directory still has its "." and "..", so one can leave it again.
std::vector<FoundEntry> collect(const char* pattern, int search_attrib) {
    std::vector<FoundEntry> found;
    struct stat here;
    const bool here_known = ::stat(".", &here) == 0;
    if (!here_known || !is_root(here)) {
        for (const char* dots : {".", ".."}) {
            FoundEntry e;
            e.name = dots;
            e.attrib = static_cast<char>(FA_DIREC);
            struct stat st;
            if (::stat(dots, &st) == 0) put_time(&e, st);
            if (wanted(e.attrib, search_attrib) && dos_detail::match(pattern, dots)) {
                found.push_back(e);
            }
        }
    }
    const int dir_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return found;
    std::vector<DirName> names;
    dos_detail::list_names(dir_fd, &names);
    // In DOS name order without regard to case; each name's key is made once, not in
    // every comparison.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::string key = names[i].dos;
        for (char& c : key)
            c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
        order.emplace_back(std::move(key), i);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [key, i] : order) {
        const DirName& n = names[i];
        if (!dos_detail::match(pattern, n.dos.c_str())) continue;
        FoundEntry e;
        if (describe(dir_fd, n, &e) && wanted(e.attrib, search_attrib)) found.push_back(e);
    }
    ::close(dir_fd);
    return found;
}

} // namespace

int findfirst(const char* pattern, ffblk* blk, int attrib) {
    if (blk == nullptr) {
        dos_detail::set_error(EINVAL);
        return -1;
    }
    put_nothing(blk);
    if (pattern == nullptr || *pattern == '\0' || std::strpbrk(pattern, "/\\") != nullptr) {
        dos_detail::set_error(EINVAL);
        return -1;
    }
    std::vector<FoundEntry> found = collect(pattern, attrib);
    if (found.empty()) {
        dos_detail::set_error(ENOENT);
        return -1;
    }
    put_entry(blk, found[0]);
    if (found.size() == 1) return 0; // findnext will find the search finished
    std::lock_guard<std::mutex> hold(search_lock);
    uint32_t id = next_search_id++;
    if (id == 0) id = next_search_id++;
    Search& s = searches[id % Searches_max];
    s.id = id;
    s.entries = std::move(found);
    put_reserved(blk, true, id, 1);
    return 0;
}

int findnext(ffblk* blk) {
    if (blk == nullptr) return -1;
    Reserved r;
    std::memcpy(&r, blk->ff_reserved, sizeof r);
    if (r.tag[0] != Tag0 || r.tag[1] != Tag1 || r.active != 1) return -1;
    std::lock_guard<std::mutex> hold(search_lock);
    Search& s = searches[r.id % Searches_max];
    if (s.id != r.id || r.next >= s.entries.size()) {
        // Finished, or dropped for a newer search: either way nothing more comes.
        if (s.id == r.id) s = Search{};
        put_reserved(blk, false, 0, 0);
        return -1;
    }
    put_entry(blk, s.entries[r.next]);
    if (r.next + 1 >= s.entries.size()) {
        s = Search{};
        put_reserved(blk, false, 0, 0);
    } else {
        put_reserved(blk, true, r.id, r.next + 1);
    }
    return 0;
}

int chdir(const char* name) {
    std::string path;
    if (!dos_detail::host_path(name, &path)) return -1;
    if (::chdir(path.c_str()) != 0) {
        dos_detail::set_error(errno);
        return -1;
    }
    return 0;
}

namespace dos_detail {

void reset_searches() {
    std::lock_guard<std::mutex> hold(search_lock);
    for (Search& s : searches)
        s = Search{};
    next_search_id = 1;
}

} // namespace dos_detail

} // namespace platform
