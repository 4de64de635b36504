// A format 1 file of three tracks on three channels whose middle track chunk can declare
// a wrong length, and the wrong lengths that the tests of track ends try.
#pragma once

#include <vector>

#include "support/smf_bytes.h"

namespace testsupport {

// The data of each of the three tracks, end of track included. Track 1 opens with a
// text event and uses running status; no byte of any of them is an M.
extern const Bytes Three_track_data[3];

// The file, its middle track chunk declaring length (-1: its right length).
Bytes three_tracks(long middle_length);

struct Wrong_length {
    const char* what;
    long length;
};
// Short by the end of track, short by half, long by 10 bytes (into the third track's
// data), longer than the file, and 0.
std::vector<Wrong_length> wrong_middle_lengths();

} // namespace testsupport
