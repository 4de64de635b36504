// Fixture of the sink tests: the sinks as a program finds them (no closing hook, failure or
// dropped count an earlier test left), the programs' words for a log or WAV that cannot be
// written, the virtual clock; the sink closed and the clock real again afterwards.
#pragma once

#include <gtest/gtest.h>

#include "cli/messages.h"
#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"

namespace testsupport {

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::midi_sink_reset();
        platform::midi_sink_file_phrase(cli::write_failure);
        platform::clock_use_virtual(true);
    }
    void TearDown() override {
        platform::midi_sink_close();
        platform::clock_use_virtual(false);
        platform::midi_sink_reset();
    }
};

} // namespace testsupport
