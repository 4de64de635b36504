// The DOS name rules on arbitrary names: 8.3 validity, wildcard matching, alias stems and
// the naming of a whole directory, without the file system. The input is cut at '/' and
// NUL (which no host name holds): the first part is a search pattern, the rest are the
// host names of one directory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace {

namespace dd = platform::dos_detail;

[[noreturn]] void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "dos_names_fuzz: %s: \"%s\"\n", what, name.c_str());
    std::abort();
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_upper_dos_text(const std::string& s) {
    return upper(s) == s && (s.empty() || dd::is_83_name(s));
}

// An alias stem is an upper-case 8.3 name once joined, of a base of 1 to 8 characters
// and an extension of at most 3.
void check_stem(const std::string& host) {
    const dd::AliasStem stem = dd::alias_stem(host);
    if (stem.base.empty() || stem.base.size() > 8 || stem.ext.size() > 3)
        fail("alias stem of the wrong size", host);
    if (!is_upper_dos_text(stem.base) || !is_upper_dos_text(stem.ext))
        fail("alias stem with a character DOS does not take", host);
    const std::string joined = stem.ext.empty() ? stem.base : stem.base + "." + stem.ext;
    if (!dd::is_83_name(joined)) fail("alias stem that is no 8.3 name", host);
}

// Matching ignores letter case on both sides; an 8.3 name matches itself and "*.*".
void check_match(const std::string& pattern, const std::string& name) {
    const bool m = dd::match(pattern.c_str(), name.c_str());
    if (dd::match(upper(pattern).c_str(), name.c_str()) != m ||
        dd::match(pattern.c_str(), upper(name).c_str()) != m)
        fail("a match that depends on letter case", pattern + "' against '" + name);
    if (dd::is_83_name(name)) {
        if (name.size() > 12) fail("an 8.3 name longer than 12", name);
        if (!dd::match(name.c_str(), name.c_str())) fail("an 8.3 name that misses itself", name);
        if (!dd::match(upper(name).c_str(), name.c_str()))
            fail("an 8.3 name that misses its upper case", name);
        if (!dd::match("*.*", name.c_str())) fail("an 8.3 name that misses *.*", name);
    }
}

// Every name has a DOS name, an 8.3 name unique without regard to case: its own when it
// is one no earlier name took, else an alias with ~.
void check_names(const std::vector<dd::DirName>& names) {
    std::set<std::string> seen;
    std::set<std::string> real;
    for (const dd::DirName& n : names) {
        if (n.dos.empty()) fail("a name left without a DOS name", n.host);
        if (!dd::is_83_name(n.dos)) fail("a DOS name that is no 8.3 name", n.dos);
        if (!seen.insert(upper(n.dos)).second) fail("a DOS name given twice", n.dos);
        const bool own = dd::is_83_name(n.host) && real.insert(upper(n.host)).second;
        if (own && n.dos != n.host) fail("an 8.3 name that lost its name", n.host);
        if (!own && n.dos.find('~') == std::string::npos) fail("an alias without ~", n.dos);
    }
}

std::vector<dd::DirName> named(const std::vector<std::string>& hosts,
                               std::map<std::string, std::string>* aliases) {
    std::vector<dd::DirName> names;
    for (const std::string& h : hosts)
        names.push_back(dd::DirName{h, std::string()});
    dd::assign_dos_names(names, *aliases);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '/' || c == '\0')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    const std::string pattern = parts.front();
    std::set<std::string> unique;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") continue;
        unique.insert(parts[i]);
        check_stem(parts[i]);
        check_match(pattern, parts[i]);
    }
    check_match(pattern, pattern);
    const std::vector<std::string> hosts(unique.begin(), unique.end()); // in byte order

    // A directory named, then named again as it stands: the same names.
    std::map<std::string, std::string> aliases;
    const std::vector<dd::DirName> first = named(hosts, &aliases);
    check_names(first);
    const std::vector<dd::DirName> again = named(hosts, &aliases);
    for (size_t i = 0; i < first.size(); ++i)
        if (again[i].dos != first[i].dos) fail("a DOS name that changed on its own", hosts[i]);

    // Every other name removed: the rest keep their DOS names, unless a name's own 8.3
    // name was freed.
    std::vector<std::string> kept;
    std::vector<std::string> kept_dos;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if ((i + size) % 2 == 0) continue;
        kept.push_back(hosts[i]);
        kept_dos.push_back(first[i].dos);
    }
    const std::vector<dd::DirName> after = named(kept, &aliases);
    check_names(after);
    for (size_t i = 0; i < kept.size(); ++i)
        if (after[i].dos != kept_dos[i] && after[i].dos != kept[i])
            fail("a DOS name that changed when others went", kept[i]);
    return 0;
}
