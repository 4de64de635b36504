// Memory files: names that the binary streams open in memory instead of on the host, for
// programs that feed the loader and the writer many inputs without a file system call
// each (the fuzz targets). fopen, fread, fwrite, fclose and fdiscard treat them as they
// treat host files.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// Makes name (matched exactly, before any host look-up) a memory file holding a copy of
// the size bytes at data. "rb" reads those bytes; "wb" collects what is written and, at
// a successful fclose, replaces the contents, so a discarded write leaves them as they
// were. A stream open for reading keeps the contents it opened, as a host file replaced
// by a rename does.
void dos_memory_file(const char* name, const void* data, size_t size);
// The contents of a memory file; false when name is none.
bool dos_memory_contents(const char* name, std::vector<unsigned char>* contents);
// Forgets every memory file (dos_reset does too); open streams keep what they hold.
void dos_memory_forget();

} // namespace platform
