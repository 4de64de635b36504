// Temporary folders for tests: one removed with all it holds when it goes, and one that
// is also the current directory while it lives; a folder's listing, and a file read whole.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder prefix-XXXXXX under the system's temporary folder, its path without
// symbolic links; removed with all it holds, after every folder in it has its rights back
// (a test may take them away). The running test fails when it cannot be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "smf98-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    bool made_ = false;
};

// A TempDir that is the current directory from its making on; when it goes, the old
// current directory is current again before the folder is removed. The running test
// fails when it cannot be entered or left.
class EnteredTempDir : public TempDir {
  public:
    explicit EnteredTempDir(const std::string& prefix = "smf98-test");
    ~EnteredTempDir();
    bool entered() const { return entered_; }

  private:
    std::string old_;
    bool entered_ = false;
};

// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> file_names(const std::string& dir);

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes text as the whole file (created or emptied first); false when it could not.
bool write_file(const std::string& path, const std::string& text);

} // namespace testsupport
