/*
 * Selects the board or the serial port for MIDI output; a failed board set-up returns before any
 * assignment here.
 */
#include "support/interface_choice.h"

#include <gtest/gtest.h>

#include "midiout/midiout.h"

namespace testsupport {

void choose_board() {
    ASSERT_EQ(set_midi_boad(), 0);
    Midi_IF = 1;
    Uartd = 0xE0D0;
    Uartc = 0xE0D2;
    Uarts = 0xE0D2;
}

void choose_serial() {
    Midi_IF = 0;
    Uartd = 0x30;
    Uartc = 0x32;
    Uarts = 0x32;
    set_rs232c();
}

} // namespace testsupport
