// Loads arbitrary bytes as a MIDI file, converts it and writes the result, then walks
// every track that Ch_top points at with the measuring functions. The bytes after the
// loaded data and after the work buffer's 128 blocks are poisoned, so that any read or
// write past them stops the run. Input and output are memory files: the loader and the
// writer run through the same stream calls as for host files, with no file system call.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_memory.h"
#include "smf/smf.h"

// The tests' reset of a loaded file's globals, which needs nothing else of theirs.
#include "../tests/support/reset.h"

namespace {

constexpr const char* in_name = "FUZZ-IN.MID";
constexpr const char* out_name = "FUZZ-OUT.MID";
std::vector<unsigned char> written;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "convert_fuzz: %s\n", what);
    std::abort();
}

// Every event of every track, measured and stepped: each step moves on and stays inside
// the track. The first event of each track is measured by each single measurement too,
// which must agree with the step's three.
void walk_tracks() {
    for (int k = 0; k < 16; ++k) {
        const unsigned char* p = Ch_top[k];
        const unsigned char* end = Ch_end[k];
        if (p == nullptr) continue;
        if (end < p) fail("a track ends before it starts");
        bool first = true;
        while (p < end) {
            int size = 0;
            uint32_t delta = 0;
            const unsigned char* next = measure_event(p, end, &size, &delta);
            if (first && (size_of_data(p, end) != size || st_of_ptr(p, end) != delta ||
                          inc_ptr(p, end) != next))
                fail("the measurements disagree");
            first = false;
            if (next <= p || next > end) fail("a step did not move on inside the track");
            p = next;
        }
    }
}

// The written file is as long as its parts.
void check_output() {
    long expected = static_cast<long>(Header - Buffer_top) + 14;
    for (int k = 0; k < 16; ++k) {
        if (Ch_top[k] < F_buff || Ch_end[k] > F_buff + Max_blocks * Block_size) {
            fail("a converted track lies outside the work buffer");
        }
        expected += 8 + (Ch_end[k] - Ch_top[k]);
    }
    if (!platform::dos_memory_contents(out_name, &written)) fail("the output is gone");
    if (static_cast<long>(written.size()) != expected) fail("the output has the wrong size");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    smf_take_buffer(static_cast<unsigned char*>(platform::farmalloc(Buffer_size)), Buffer_size);
    F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    if (Buffer_top == nullptr || F_buff == nullptr) fail("no buffers");
    Buffer = Buffer_top;
    const long usable = Max_blocks * Block_size;
    ASAN_POISON_MEMORY_REGION(F_buff + usable, Buffer_size - usable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::dos_memory_file(in_name, data, size);
    platform::dos_memory_file(out_name, nullptr, 0);
    testsupport::reset_file_globals();
    ASAN_UNPOISON_MEMORY_REGION(Buffer_top, Buffer_size);
    const int loaded = get_file(in_name);
    ASAN_POISON_MEMORY_REGION(Buffer_top + Loaded_size, Buffer_size - Loaded_size);
    if (loaded != 0) return 0;
    walk_tracks();
    std::string error;
    const int converted = convert_to_file(out_name, &error);
    walk_tracks();
    if (converted == 0) {
        check_output();
        // Converting again without a load reads the loaded track, not the converted ones:
        // checked on one input in eight (by its size), as it costs a whole conversion.
        if (size % 8 == 0) {
            const std::vector<unsigned char> first = written;
            if (convert_to_file(out_name, &error) != 0) fail("a second conversion failed");
            check_output();
            if (written != first) fail("a second conversion wrote other bytes");
        }
    }
    return 0;
}
