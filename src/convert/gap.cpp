// A gap longer than a delta time after an event holds, carried on by empty text events so
// that the event after it keeps its time: one rule for the merge, the split's tracks and
// the conductor track.
#include <cstdint>
#include <cstring>

#include "convert/convert.h"
#include "smf/format.h"

uint32_t gap_fillers(uint64_t delta) {
    return delta > Max_delta ? static_cast<uint32_t>((delta - 1) / Max_delta) : 0;
}

long gap_length(uint64_t delta) {
    const uint32_t fillers = gap_fillers(delta);
    const uint64_t rest = delta - uint64_t{fillers} * Max_delta;
    return static_cast<long>(fillers) * Gap_filler_bytes + vlq_length(static_cast<uint32_t>(rest));
}

long put_gap(uint64_t delta, unsigned char* out) {
    unsigned char* to = out;
    for (uint32_t n = gap_fillers(delta); n > 0; --n) {
        to += put_vlq(Max_delta, to);
        std::memcpy(to, Gap_filler, sizeof Gap_filler);
        to += sizeof Gap_filler;
        delta -= Max_delta;
    }
    to += put_vlq(static_cast<uint32_t>(delta), to);
    return static_cast<long>(to - out);
}
