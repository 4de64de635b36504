// A test fixture with the MIDI side of the machine fresh before every test: the virtual
// clock at 0, the interrupt flag set, the interface globals as at program start, the
// board (answering resets at once), the serial port, counter 2 of the timer and the
// system port on the bus, and a recording sink behind them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/machine/io.h"

namespace testsupport {

class MidiMachineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// The interface globals of midiout.h as at program start.
void reset_midi_globals();
// Port accesses since io_trace_start(), copied.
std::vector<platform::IoAccess> traced();
// Reads of one port in a trace.
int count_reads(const std::vector<platform::IoAccess>& trace, uint16_t port);
int count_writes(const std::vector<platform::IoAccess>& trace, uint16_t port);

} // namespace testsupport
