// DOS names on a host file system: 8.3 validity, wildcards, aliases for the host names
// that are not 8.3 names, and the way back from a DOS name to its host entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"

namespace platform::dos_detail {
namespace {

constexpr size_t Base_max = 8;
constexpr size_t Ext_max = 3;
constexpr size_t Fcb_size = Base_max + Ext_max;
// Directories whose aliases are remembered; the least recently listed is forgotten.
constexpr size_t Alias_dirs_max = 64;
// ~N with N up to 999999 still leaves one character of the base.
constexpr unsigned Alias_number_max = 999999;

bool is_dos_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    for (const char* p = "!#$%&'()-@^_`{}~"; *p != '\0'; ++p) {
        if (c == static_cast<unsigned char>(*p)) return true;
    }
    return false;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        c = upper(c);
    return out;
}

// A name or pattern in the 11-character form of a DOS directory search: base and
// extension padded with spaces, '*' expanded to '?' up to the end of its part.
void to_fcb(const char* s, char fcb[Fcb_size]) {
    std::fill(fcb, fcb + Fcb_size, ' ');
    if (std::string(s) == "." || std::string(s) == "..") {
        for (size_t i = 0; s[i] != '\0'; ++i)
            fcb[i] = '.';
        return;
    }
    size_t pos = 0;
    for (; *s != '\0' && *s != '.'; ++s) {
        if (*s == '*') {
            std::fill(fcb + pos, fcb + Base_max, '?');
            pos = Base_max;
        } else if (pos < Base_max) {
            fcb[pos++] = upper(*s);
        }
    }
    // Anything up to the dot after a '*' or the eighth character does not count.
    while (*s != '\0' && *s != '.')
        ++s;
    if (*s != '.') return;
    ++s;
    pos = Base_max;
    for (; *s != '\0' && *s != '.'; ++s) {
        if (*s == '*') {
            std::fill(fcb + pos, fcb + Fcb_size, '?');
            pos = Fcb_size;
        } else if (pos < Fcb_size) {
            fcb[pos++] = upper(*s);
        }
    }
}

// DOS characters of one part of a host name, upper-cased: spaces and dots dropped, a
// run of other bytes (control characters, non-ASCII bytes, + , ; = [ ]) becomes one '_'.
std::string alias_part(const std::string& s, size_t max) {
    std::string out;
    bool in_bad_run = false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '.') {
            in_bad_run = false;
            continue;
        }
        if (is_dos_char(c)) {
            out += upper(ch);
            in_bad_run = false;
        } else if (!in_bad_run) {
            out += '_';
            in_bad_run = true;
        }
        if (out.size() == max) break;
    }
    return out;
}

std::string alias_with_number(const AliasStem& stem, unsigned n) {
    const std::string digits = std::to_string(n);
    const size_t keep = std::min(stem.base.size(), Base_max - 1 - digits.size());
    std::string alias = stem.base.substr(0, keep) + "~" + digits;
    if (!stem.ext.empty()) alias += "." + stem.ext;
    return alias;
}

// Aliases given in one directory: host name to alias.
struct AliasDir {
    std::map<std::string, std::string> alias_of;
    uint64_t last_used = 0;
};

std::mutex names_lock;
std::atomic<bool> host_names_only{false}; // dos_use_host_names
std::map<std::pair<dev_t, ino_t>, AliasDir> alias_dirs;
uint64_t alias_clock = 0;

AliasDir& alias_dir_for(const struct stat& dir) {
    const auto key = std::make_pair(dir.st_dev, dir.st_ino);
    if (alias_dirs.find(key) == alias_dirs.end() && alias_dirs.size() >= Alias_dirs_max) {
        auto oldest = std::min_element(
            alias_dirs.begin(), alias_dirs.end(),
            [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
        alias_dirs.erase(oldest);
    }
    AliasDir& d = alias_dirs[key];
    d.last_used = ++alias_clock;
    return d;
}

} // namespace

// Real 8.3 names come first (in byte order, so of two names differing only in case the
// first keeps its name); then remembered aliases that are still free; then new aliases.
void assign_dos_names(std::vector<DirName>& names, std::map<std::string, std::string>& alias_of) {
    std::set<std::string> used; // upper-case DOS names taken
    std::vector<DirName*> pending;
    for (DirName& n : names) {
        if (is_83_name(n.host) && used.insert(upper(n.host)).second) {
            n.dos = n.host;
        } else {
            pending.push_back(&n);
        }
    }
    std::vector<DirName*> unnamed;
    for (DirName* n : pending) {
        auto it = alias_of.find(n->host);
        if (it != alias_of.end() && used.insert(it->second).second) {
            n->dos = it->second;
        } else {
            unnamed.push_back(n);
        }
    }
    std::map<std::string, unsigned> next_number; // per stem, where to go on looking
    for (DirName* n : unnamed) {
        const AliasStem stem = alias_stem(n->host);
        unsigned& k = next_number[stem.base + "." + stem.ext];
        for (k = std::max(k, 1u); k <= Alias_number_max; ++k) {
            std::string alias = alias_with_number(stem, k);
            if (used.insert(alias).second) {
                n->dos = std::move(alias);
                break;
            }
        }
    }
    alias_of.clear();
    for (const DirName& n : names) {
        if (!n.dos.empty() && n.dos != n.host) alias_of[n.host] = n.dos;
    }
}

namespace {

bool exists_no_follow(const std::string& path) {
    struct stat st;
    return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The host name in directory dir whose DOS name is dos_name (without regard to case).
bool find_by_dos_name(const std::string& dir, const std::string& dos_name, std::string* host) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<DirName> names;
    const bool listed = list_names(fd, &names);
    ::close(fd);
    if (!listed) return false;
    const std::string wanted = upper(dos_name);
    for (const DirName& n : names) {
        if (upper(n.dos) == wanted) {
            *host = n.host;
            return true;
        }
    }
    return false;
}

} // namespace

bool is_83_name(const std::string& name) {
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (base.empty() || base.size() > Base_max) return false;
    if (dot != std::string::npos && (ext.empty() || ext.size() > Ext_max)) return false;
    return std::all_of(base.begin(), base.end(),
                       [](char c) { return is_dos_char(static_cast<unsigned char>(c)); }) &&
           std::all_of(ext.begin(), ext.end(),
                       [](char c) { return is_dos_char(static_cast<unsigned char>(c)); });
}

bool match(const char* pattern, const char* dos_name) {
    if (pattern == nullptr || dos_name == nullptr || *pattern == '\0') return false;
    char p[Fcb_size];
    char n[Fcb_size];
    to_fcb(pattern, p);
    to_fcb(dos_name, n);
    for (size_t i = 0; i < Fcb_size; ++i) {
        if (p[i] != '?' && p[i] != n[i]) return false;
    }
    return true;
}

AliasStem alias_stem(const std::string& host_name) {
    // Leading dots (hidden files) carry no name; the last dot starts the extension.
    const size_t start = host_name.find_first_not_of('.');
    const std::string rest = start == std::string::npos ? std::string() : host_name.substr(start);
    const size_t dot = rest.rfind('.');
    AliasStem stem;
    stem.base = alias_part(rest.substr(0, dot), Base_max);
    if (dot != std::string::npos) stem.ext = alias_part(rest.substr(dot + 1), Ext_max);
    if (stem.base.empty()) stem.base = "_";
    return stem;
}

bool list_names(int dir_fd, std::vector<DirName>* names) {
    names->clear();
    struct stat dir_st;
    if (::fstat(dir_fd, &dir_st) != 0) return false;
    // fdopendir takes the descriptor over; read through a duplicate.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names->push_back(DirName{name, std::string()});
    }
    ::closedir(d);
    std::sort(names->begin(), names->end(),
              [](const DirName& a, const DirName& b) { return a.host < b.host; });
    std::lock_guard<std::mutex> hold(names_lock);
    assign_dos_names(*names, alias_dir_for(dir_st).alias_of);
    // A name for which no alias was left (a directory of a million look-alikes) is not
    // offered at all rather than under a name that could not be opened.
    names->erase(std::remove_if(names->begin(), names->end(),
                                [](const DirName& n) { return n.dos.empty(); }),
                 names->end());
    return true;
}

bool host_path(const char* name, std::string* path) {
    path->clear();
    if (name == nullptr || *name == '\0') {
        set_error(ENOENT);
        return false;
    }
    if (host_names_only) {
        *path = name;
        return true;
    }
    const std::string s = name;
    const bool absolute = s[0] == '/' || s[0] == '\\';
    if (absolute) *path = "/";
    size_t i = 0;
    while (i < s.size()) {
        const size_t end = s.find_first_of("/\\", i);
        const std::string part =
            s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? s.size() : end + 1;
        if (part.empty()) continue;
        std::string host = part;
        // An exact host name wins; otherwise a DOS name (an alias, or another case).
        if (part != "." && part != ".." && !exists_no_follow(join(*path, part))) {
            find_by_dos_name(*path, part, &host);
        }
        *path = join(*path, host);
    }
    if (path->empty()) *path = ".";
    // A trailing separator still says "directory" to the host's calls.
    const char last = s.back();
    if ((last == '/' || last == '\\') && path->back() != '/') *path += "/";
    return true;
}

void reset_names() {
    std::lock_guard<std::mutex> hold(names_lock);
    alias_dirs.clear();
    alias_clock = 0;
    host_names_only = false;
}

} // namespace platform::dos_detail

namespace platform {

void dos_use_host_names(bool on) {
    dos_detail::host_names_only = on;
}

} // namespace platform
