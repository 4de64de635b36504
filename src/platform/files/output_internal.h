// The pieces of the output files shared by their sources. For this folder only.
#pragma once

#include <string>

#include "platform/files/output_file.h"

namespace platform {

struct OutputFile {
    int fd = -1;
    int dir_fd = -1;             // the target's folder
    std::string target;          // the target's name inside dir_fd
    int temp_slot = -1;          // its entry in the table of temporaries
    bool unnamed = false;        // an unnamed file (O_TMPFILE) as yet
    bool target_existed = false; // there was a file to replace when it was opened
    bool placed = false;         // has taken the target's name
    bool to_stdout = false;      // copied to standard output at the commit
};

} // namespace platform

namespace platform::output_detail {

// Once per process before the first output: SIGXFSZ ignored, temporaries removed at exit.
void prepare_for_writing();
// Gives f an open file in its folder f->dir_fd and an entry in the table. False with the
// reason.
bool create_temporary(OutputFile* f, std::string* reason);
// Removes, once per folder and process, the named temporaries of processes that are gone,
// once they are older than a minute.
void remove_stale_temporaries(int dir_fd);
// Gives the written file the target's name: an unnamed file linked as a new target, or
// given a temporary name and renamed over an existing one; a named temporary renamed over
// it. False with the reason.
bool place_temporary(OutputFile* f, std::string* reason);
// Removes what is left of f's file (its temporary name) and gives its entry back.
void drop_temporary(OutputFile* f);
// Gives the entry back once the file is in place.
void release_temporary(OutputFile* f);

// Whether "-" names standard output (output_name_standard_output).
bool dash_is_standard_output();
// Gives an unnamed file of its own to f, for standard output, in TMPDIR (else /tmp). False
// with the reason.
bool create_scratch(OutputFile* f, std::string* reason);
// Copies the whole of f's file to standard output. False with the reason.
bool copy_to_standard_output(const OutputFile* f, std::string* reason);

// Splits a path into its folder and last name ("." for a bare name).
void split_path(const std::string& path, std::string* dir, std::string* name);

} // namespace platform::output_detail
