// The pieces of the binary streams shared by their files: the stream itself and the memory
// files. For the DOS services' own files only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/files/output_file.h"

namespace platform {

struct Stream {
    int fd = -1;
    bool writing = false;
    int error = 0;                // first failure of a write: the stream can no longer succeed
    OutputFile* output = nullptr; // a write's file, put in its target's place at fclose
    std::string reason;           // why the output's sync or placing failed
    std::string name;             // the name it was opened by, for failures found later
    bool borrowed = false;        // over a descriptor the caller owns (fdopen): never closed here
    StreamFinisher* finisher = nullptr; // finishes the file after fclose (fopen_output)
    std::vector<unsigned char> buffer;
    size_t used = 0;
    // A memory file: the contents being read, or (writing) its name, the bytes written
    // collecting in buffer.
    bool in_memory = false;
    std::shared_ptr<const std::vector<unsigned char>> contents;
    size_t read_pos = 0;
    std::string memory_name;
};

} // namespace platform

namespace platform::dos_detail {

// Memory files (dos_memory.cpp): the stream of a memory file, or null when name is none;
// and its close, which keeps what a "wb" stream wrote.
Stream* open_memory(const char* name, bool read);
void close_memory(Stream* s);

} // namespace platform::dos_detail
