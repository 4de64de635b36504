/*
 * Checks the recorded port trace against an expected list, entry by entry, naming the index that
 * differs.
 */
#include "support/io_expect.h"

#include <gtest/gtest.h>

namespace testsupport {

void expect_accesses(const std::vector<platform::IoAccess>& expected) {
    const std::vector<platform::IoAccess> trace = platform::io_trace();
    // Returns on a size mismatch, since the loop indexes both lists by i.
    ASSERT_EQ(trace.size(), expected.size());
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].is_write, expected[i].is_write) << i;
        EXPECT_EQ(trace[i].port, expected[i].port) << i;
        EXPECT_EQ(trace[i].value, expected[i].value) << i;
    }
}

} // namespace testsupport
