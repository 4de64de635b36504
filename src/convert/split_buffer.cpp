// The work buffer of a split without smf98's limits: as large as the track needs.
#include <algorithm>
#include <string>

#include "convert/convert.h"
#include "smf/smf.h"

namespace {

// A chunk length can say no more.
constexpr long Host_track_bytes = 0xFFFFFFFFL;

// Bytes at F_buff: smf98's buffer until a split needs more.
long Work_size = Buffer_size;

} // namespace

int split_buffer_for(long track_bytes, Split_limits* limits, std::string* error) {
    limits->max_track_bytes = Host_track_bytes;
    limits->block_size = Block_size * (1 + track_bytes / (16 * Block_size));
    limits->max_blocks =
        static_cast<int>((4 * track_bytes + 16 * (Track_reserve + 8)) / limits->block_size + 32);
    const long need = limits->max_blocks * limits->block_size;
    if (need > Work_size) {
        // At least twice the size before, so that a batch of growing files does not
        // allocate (and fault in) a new buffer for each.
        const long size = std::max(need, 2 * Work_size);
        platform::farfree(F_buff);
        F_buff = static_cast<unsigned char*>(platform::farmalloc(static_cast<unsigned long>(size)));
        Work_size = F_buff != nullptr ? size : 0;
        if (F_buff == nullptr) {
            *error = "not enough memory for " + std::to_string(need) + " bytes: nothing written";
            return -1;
        }
    }
    return 0;
}

void split_buffer_reset() {
    Work_size = Buffer_size;
}
