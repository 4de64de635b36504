// MS-DOS services on the host: directory search, change of directory, binary streams,
// the far heap. Host names that are not 8.3 names appear under unique DOS-style aliases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Search attributes and attribute bits.
constexpr int FA_RDONLY = 0x01;
constexpr int FA_HIDDEN = 0x02;
constexpr int FA_SYSTEM = 0x04;
constexpr int FA_DIREC = 0x10;
constexpr int FA_ARCH = 0x20;

struct ffblk {
    char ff_reserved[21]; // search state
    char ff_attrib;
    uint16_t ff_ftime;
    uint16_t ff_fdate;
    uint32_t ff_fsize;
    char ff_name[13]; // 8.3 name or alias, printable ASCII
};

// 0 when an entry was found, -1 when there is none (or the search failed).
int findfirst(const char* pattern, ffblk* blk, int attrib);
int findnext(ffblk* blk);
// Relative or absolute; an alias names its host directory. 0 or -1.
int chdir(const char* name);

// Binary streams. "rb" opens for reading. "wb" writes into a temporary file in the
// target's directory; fclose flushes it to disk and renames it over the target, so a
// failed write never touches an existing file.
struct Stream;
Stream* fopen(const char* name, const char* mode);
size_t fread(void* buffer, size_t size, size_t count, Stream* stream);
size_t fwrite(const void* buffer, size_t size, size_t count, Stream* stream);
int fclose(Stream* stream); // 0, or -1 when any write, the flush or the rename failed
void fdiscard(Stream* stream); // drops a "wb" stream: the target stays as it was
std::string dos_error(); // what the last failing call found, for messages

// Far heap.
void* farmalloc(unsigned long size);
void farfree(void* block);
// Test hook: allocations that would pass this many bytes in total fail (0: no limit).
void heap_set_limit(unsigned long bytes);

} // namespace platform
