/*
 * Makes and removes the scratch folders that tests work in, and lists, reads and writes files.
 * TempDir's constructor records in made_ whether the folder exists, and its destructor acts on
 * that flag alone. EnteredTempDir adds a move into the folder and back; its destructor body runs
 * before the base's, so the process has left the folder when it is removed.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the X's in the string's own buffer, so pattern holds the real name from
    // here on.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder " << pattern;
        path_ = pattern;
        return;
    }
    const fs::path real = fs::canonical(pattern, ec);
    path_ = ec ? pattern : real.string();
    made_ = true;
}

TempDir::~TempDir() {
    if (!made_) return;
    std::error_code ec;
    ::chmod(path_.c_str(), 0777);
    // Rights go back as the walk reaches each folder, before it tries to enter it.
    for (fs::recursive_directory_iterator
             it(path_, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        // is_directory follows symbolic links and so does chmod, so links are left out: otherwise
        // a link to a folder elsewhere would change the rights of its target.
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) ::chmod(it->path().c_str(), 0777);
    }
    fs::remove_all(path_, ec);
}

EnteredTempDir::EnteredTempDir(const std::string& prefix) : TempDir(prefix) {
    if (!made()) return;
    std::error_code ec;
    old_ = fs::current_path(ec).string();
    // The folder is entered only when the old one could be read, as the destructor needs old_ to
    // go back.
    if (!ec) fs::current_path(path(), ec);
    if (ec) {
        ADD_FAILURE() << "cannot enter " << path() << ": " << ec.message();
        return;
    }
    entered_ = true;
}

EnteredTempDir::~EnteredTempDir() {
    if (!entered_) return;
    std::error_code ec;
    fs::current_path(old_, ec);
    if (ec) ADD_FAILURE() << "cannot go back to " << old_ << ": " << ec.message();
}

std::vector<std::string> file_names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush pushes buffered bytes out now, so a failed write shows in the result.
    return static_cast<bool>(out.flush());
}

} // namespace testsupport
