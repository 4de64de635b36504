// Loads arbitrary bytes as a MIDI file and converts it in each of smf98split's layouts:
// the split (format 1 input merged first), the split with the tempo map in a track of its
// own, and the merge into one track. Every chunk must walk, event by event, to one
// end-of-track that is its last event. The bytes after the loaded data and after the work
// buffer's blocks are poisoned, so that a read or write past them stops the run.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_memory.h"
#include "smf/smf.h"
#include "smf98split/conversion.h"

#include "../tests/support/reset.h"

namespace {

constexpr const char* in_name = "FUZZ-IN.MID";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "layout_fuzz: %s\n", what);
    std::abort();
}

// The chunk's first delta time, then events, each stepping on inside the chunk, up to
// an end-of-track that ends the chunk.
void walk_chunk(const Converted::Chunk& c) {
    const unsigned char* p = c.data;
    const unsigned char* const end = c.data + c.size;
    const Vlq first = read_first_delta(p, end); // a merge's first delta may take five bytes
    if (!first.whole) fail("a chunk without its first delta time");
    p += first.length;
    Status = 0;
    while (!is_end_of_track(p, end)) {
        int size = 0;
        uint32_t delta = 0;
        const unsigned char* next = measure_event(p, end, &size, &delta);
        if (size > end - p || next <= p || next >= end) fail("an event runs past its chunk");
        p = next;
    }
    if (p + 3 != end) fail("the end-of-track is not the chunk's last event");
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
    testsupport::reset_file_globals();
    ASAN_UNPOISON_MEMORY_REGION(Buffer_top, Buffer_size);
    const int loaded = get_file(in_name);
    ASAN_POISON_MEMORY_REGION(Buffer_top + Loaded_size, Buffer_size - Loaded_size);
    if (loaded != 0) return 0;
    for (int mode = 0; mode < 3; ++mode) {
        Convert_options options;
        options.format = mode == 2 ? 0 : 1;
        options.conductor = mode == 1;
        Converted c;
        std::string error;
        if (convert_loaded(options, &c, &error) != 0) continue;
        const size_t tracks = mode == 2 ? 1 : mode == 1 ? 17 : 16;
        if (c.chunks.size() != tracks) fail("the wrong number of chunks");
        for (const Converted::Chunk& chunk : c.chunks) {
            walk_chunk(chunk);
        }
    }
    return 0;
}
