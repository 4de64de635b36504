// Port traces compared access by access, for tests of the MIDI interfaces.
#pragma once

#include <vector>

#include "platform/machine/io.h"

namespace testsupport {

// Fails the running test unless the port accesses since io_trace_start() are exactly
// these, in order; fatally when their number differs, so call it under
// ASSERT_NO_FATAL_FAILURE.
void expect_accesses(const std::vector<platform::IoAccess>& expected);

} // namespace testsupport
