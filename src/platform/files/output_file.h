// Every file a program writes (a converted file, a WAV, a log) goes through here. The
// target is checked before any work: a regular file, or a new name in an existing folder;
// a link to a regular file is written through to that file; a link that leads nowhere, a
// device, FIFO, socket or directory (or a link to one) is refused, and so is a file the
// user may not write. The data goes to an unnamed file in the target's folder (O_TMPFILE),
// or where the file system refuses one to a temporary named .smf98-<pid>-<n>.tmp, and
// replaces the target only when it is whole and on disk. A signal's handler removes what
// has a name (output_remove_temporaries); an unnamed file goes with the process.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace platform {

// What a target name leads to, once checked: the file to write (a link followed to the
// regular file it names), whether it exists, and its identity when it does.
struct OutputTarget {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // The target is standard output (see output_name_standard_output); dev and ino are its
    // file's when that is a regular file.
    bool standard_output = false;
};
// From now on the name "-" is standard output as a target: output_check refuses a
// terminal ("standard output is a terminal") and one that is not open; output_open writes
// to an unnamed file in TMPDIR (else /tmp), copied to standard output at the commit (a
// WAV's sizes are known only at its end, and a pipe cannot seek back to its header).
void output_name_standard_output(bool on);
// path as messages name it: "standard output" for "-" as above.
std::string output_shown_name(const std::string& path);
// Checks path as a write's target. True with *target set; false with the reason in words
// ("Is a directory", "Not a regular file", "Symbolic link to nothing", ...). Creates
// nothing.
bool output_check(const std::string& path, OutputTarget* target, std::string* reason);

// An output being written.
struct OutputFile;
// Checks path (as output_check) and opens the file the data goes to, in the target's
// folder. Null with the reason. A replacement keeps the old file's permission bits and,
// for root, its owner. The first open ignores SIGXFSZ (a write past the size limit then
// fails instead of killing the process) and arranges that temporaries go at exit; each
// folder is cleaned once of the named temporaries of processes that are gone, once they
// are a minute old.
OutputFile* output_open(const std::string& path, std::string* reason);
// The descriptor the data is written to (the caller writes, never closes it).
int output_fd(const OutputFile* file);
// A stdio stream over a descriptor of its own for the same file ("wb"), for writers that
// seek or print; fclose it before the commit. Null with errno set.
std::FILE* output_stdio(OutputFile* file);

// The two steps of a commit, in order, on any thread: output_sync puts the data on disk
// (false with the reason); output_place gives the file the target's name, or drops it when
// synced is false. With dir_fd null the folder is synced there; else *dir_fd receives a
// descriptor of it (-1 when none could be had) for the caller to sync and close. 0, or -1
// with the reason; the file is gone after output_place either way.
bool output_sync(OutputFile* file, std::string* reason);
int output_place(OutputFile* file, bool synced, int* dir_fd, std::string* reason);
// Both steps, the folder synced: 0, or -1 with the reason (the target then as it was).
int output_commit(OutputFile* file, std::string* reason);
// Drops what was written: the target stays as it was, and nothing else is left.
void output_abort(OutputFile* file);

// Removes the named temporary of every output still open, and keeps
// every unnamed one from ever getting a name; only async-signal-safe calls, for
// signal handlers. It also runs at normal exit.
void output_remove_temporaries();
// At most this many outputs are open (or still being placed) at once.
constexpr int output_files_max = 16;

// ---- For tests ----

// Off, outputs use named temporaries even where unnamed files work.
void output_use_unnamed(bool on);
// Unnamed files allowed again, no folder known to be clean of stale temporaries.
void output_files_reset();

} // namespace platform
