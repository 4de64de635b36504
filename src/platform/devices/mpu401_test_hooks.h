// For tests only: a board that answers a reset otherwise, or shows busy. mpu_init restores
// the board's own behaviour.
#pragma once

#include <cstdint>

namespace platform {

// How the board answers a reset (mpu_init restores "ack after 0 us").
enum class MpuResetAnswer { ack, other_byte, none };
void mpu_test_reset_answer(MpuResetAnswer answer, uint32_t delay_us = 0, uint8_t other = 0x00);
// Shows the busy bit on the next `reads` status reads; -1: on every read from now on (a
// board whose output never drains); 0: only while the sink is full.
void mpu_test_busy_for_reads(int reads);

} // namespace platform
