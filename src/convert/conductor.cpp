// The tempo map of a split into seventeen tracks: the metas that set the song's time
// go to a track 0 of their own, each at its absolute time, in the order of the walk.
#include <cstddef>
#include <cstdint>

#include "convert/convert.h"
#include "smf/format.h"

namespace {

// Tempo, SMPTE offset, time signature, key signature and marker.
bool tempo_map_meta(const unsigned char* e, size_t size) {
    if (size < 3 || e[0] != 0xFF) return false;
    const unsigned char type = e[1];
    return type == 0x51 || type == 0x54 || type == 0x58 || type == 0x59 || type == 0x06;
}

} // namespace

void conductor_put(Conductor* c, const unsigned char* e, size_t size, uint32_t time) {
    const uint32_t gap = time - c->step;
    const size_t at = c->data.size();
    c->data.resize(at + static_cast<size_t>(gap_length(gap)));
    put_gap(gap, c->data.data() + at);
    c->fillers += gap_fillers(gap);
    c->data.insert(c->data.end(), e, e + size);
    c->step = time;
    ++c->events;
}

bool conductor_take(Conductor* c, const unsigned char* e, size_t size, uint32_t time) {
    if (!tempo_map_meta(e, size)) return false;
    conductor_put(c, e, size, time);
    return true;
}
