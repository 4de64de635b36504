// The MIDI interface chosen as the start-up chooses it, for tests that send MIDI.
#pragma once

namespace testsupport {

// The board set up in UART mode and selected, with its ports in the serial port's
// globals as the start-up leaves them. A board that does not answer fails the test
// fatally: call it under ASSERT_NO_FATAL_FAILURE.
void choose_board();
// The serial port selected, its ports set, and set up.
void choose_serial();

} // namespace testsupport
