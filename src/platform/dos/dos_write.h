// The pieces of the binary streams shared by their files: the stream itself, the table of
// temporary files, the target policy and the memory files. For the DOS services' own
// files only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace platform {

struct Stream {
    int fd = -1;
    bool writing = false;
    int error = 0;               // first failure of a write: the stream can no longer succeed
    int dir_fd = -1;             // the target's directory (writing)
    std::string target;          // the target's name inside dir_fd
    std::string name;            // the name it was opened by, for failures found later
    int temp_slot = -1;          // its temporary file in the table of temporaries
    bool unnamed = false;        // the temporary is an unnamed file (O_TMPFILE) as yet
    bool target_existed = false; // there was a file to replace when it was opened
    bool placed = false;         // the written file has taken the target's name
    bool borrowed = false;       // over a descriptor the caller owns (fdopen): never closed here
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

// The target policy (dos_target.cpp). Splits a host path into its directory and last
// name. check_target follows a link to the regular file it names (path then holds that
// file's name) and refuses what cannot be replaced, with the error set; exists says
// whether there is a file to replace, whose status st then holds.
void split_path(const std::string& path, std::string* dir, std::string* name);
bool check_target(std::string* path, bool* exists, struct stat* st);

// The temporary files (dos_temp.cpp). Once per process before the first: SIGXFSZ ignored
// and the temporaries removed at exit. create_temporary gives s an open file in the
// target's directory s->dir_fd and a slot in the table; false with the error set.
void prepare_for_writing();
bool create_temporary(Stream* s);
// Removes, once per directory and process, the named temporaries of processes that are
// gone, once they are older than a minute.
void remove_stale_temporaries(int dir_fd);
// Gives the written file its place: an unnamed file linked as the new target, or given a
// temporary name and renamed over the target; a named temporary renamed over it. False
// with s->error set.
bool place_temporary(Stream* s);
// Removes what is left of s's temporary file and gives its slot back.
void drop_temporary(Stream* s);
// Gives the slot back once the file is in place.
void release_temporary(Stream* s);
// Forgets which directories were cleaned of stale temporaries.
void reset_temporaries();

} // namespace platform::dos_detail
