// For tests only: a seek in its two halves, so that a test on the virtual clock lets the
// tick handler's own interrupt apply it.
#pragma once

#include <cstdint>

// The first half of seek_to_tick: the chase, the song held where it is, the request
// posted. False (nothing asked) where seek_to_tick would do nothing.
bool seek_post(uint32_t tick);
// The second half: applies the request unless the handler has, and lets the song go on.
void seek_finish();
// How many seeks the tick handler applied in its own interrupt since the program began.
uint64_t seeks_applied_by_handler();
