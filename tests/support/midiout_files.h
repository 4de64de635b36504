// Files and environment for tests of the MIDI sinks: a temporary folder, reading a file
// whole, and an environment variable set for one test.
#pragma once

#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string& path);

// Sets an environment variable for the life of the object (unset when value is null),
// and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace testsupport
