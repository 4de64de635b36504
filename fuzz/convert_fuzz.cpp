// Loads arbitrary bytes as a MIDI file, converts it and writes the result, then walks
// every track that Ch_top points at with the measuring functions. The bytes after the
// loaded data and after the work buffer's 128 blocks are poisoned, so that any read or
// write past them stops the run.
#include <sanitizer/asan_interface.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

// The tests' reset of a loaded file's globals, which needs nothing else of theirs.
#include "../tests/support/reset.h"

namespace {

std::string work_dir;
std::string in_path;
std::string out_path;

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "convert_fuzz: %s\n", what);
    std::abort();
}

// Every event of every track, measured and stepped: each step moves on and stays
// inside the track.
void walk_tracks() {
    for (int k = 0; k < 16; ++k) {
        const unsigned char* p = Ch_top[k];
        const unsigned char* end = Ch_end[k];
        if (p == nullptr) continue;
        if (end < p) fail("a track ends before it starts");
        while (p < end) {
            size_of_data(p, end);
            st_of_ptr(p, end);
            const unsigned char* next = inc_ptr(p, end);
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
    std::error_code ec;
    const auto size = std::filesystem::file_size(out_path, ec);
    if (ec || static_cast<long>(size) != expected) fail("the output has the wrong size");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/smf98-fuzz-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm")) {
        std::snprintf(tmpl, sizeof tmpl, "/dev/shm/fz-XXXXXX");
    }
    if (::mkdtemp(tmpl) == nullptr) fail("no temporary directory");
    work_dir = tmpl;
    in_path = work_dir + "/in.mid";
    out_path = work_dir + "/out.mid";
    std::atexit(remove_work_dir);
    Buffer_top = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    F_buff = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    if (Buffer_top == nullptr || F_buff == nullptr) fail("no buffers");
    Buffer = Buffer_top;
    const long usable = Max_blocks * Block_size;
    ASAN_POISON_MEMORY_REGION(F_buff + usable, Buffer_size - usable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
        in.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    testsupport::reset_file_globals();
    ASAN_UNPOISON_MEMORY_REGION(Buffer_top, Buffer_size);
    const int loaded = get_file(in_path.c_str());
    ASAN_POISON_MEMORY_REGION(Buffer_top + Loaded_size, Buffer_size - Loaded_size);
    if (loaded != 0) return 0;
    walk_tracks();
    std::string error;
    const int converted = convert_to_file(out_path.c_str(), &error);
    walk_tracks();
    if (converted == 0) {
        check_output();
        // Converting again without a load reads the loaded track, not the converted ones.
        if (convert_to_file(out_path.c_str(), &error) != 0) fail("a second conversion failed");
        check_output();
    }
    return 0;
}
