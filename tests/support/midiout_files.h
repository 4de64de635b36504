// Files and environment for tests of the MIDI sinks: a temporary folder and reading a
// file whole (temp_dir.h), and an environment variable set for one test.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace testsupport {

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
