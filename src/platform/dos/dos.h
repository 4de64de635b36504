// MS-DOS services on the host: directory search, change of directory, binary streams,
// the far heap. Host names that are not 8.3 names appear under unique DOS-style aliases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
// The pattern is a bare wildcard name ("*.mid", "*.*", "?.std") over the current
// directory, matched without regard to case against each entry's DOS name. A search of
// attribute 0 delivers ordinary files (read-only ones too); FA_HIDDEN, FA_SYSTEM and
// FA_DIREC add entries carrying those bits. In a sub-directory "." and ".." come first,
// then the entries sorted by DOS name. A search left unfinished needs no clean-up.
int findfirst(const char* pattern, ffblk* blk, int attrib);
int findnext(ffblk* blk);
// Relative or absolute; an alias names its host directory. 0 or -1.
int chdir(const char* name);

// Binary streams. "rb" opens for reading. "wb" writes into a temporary file in the
// target's directory; fclose flushes it to disk and renames it over the target, so a
// failed write never touches an existing file.
// Names are host paths whose components may also be DOS names: an exact host name is
// taken as it is, else an alias or a name differing only in case names its host entry.
// Only regular files open for reading; a directory or a fifo fails at once. Writing
// to an existing file that is not writable fails as it would in place. The first "wb"
// open sets SIGXFSZ to ignored, so a write over the file size limit fails instead of
// killing the process.
// A link to a regular file is written through to that file: the temporary file goes into
// the link target's directory and replaces the target. A link that leads nowhere, and a
// target that is not a regular file (or a link to one), fail with nothing created.
struct Stream;
Stream* fopen(const char* name, const char* mode);
// A stream over a descriptor the caller keeps open ("rb" or "wb"): reads and writes go
// straight to it, fclose flushes (and syncs a file) without closing it, fdiscard drops
// what is still buffered.
Stream* fdopen(int fd, const char* mode);
size_t fread(void* buffer, size_t size, size_t count, Stream* stream);
size_t fwrite(const void* buffer, size_t size, size_t count, Stream* stream);
int fclose(Stream* stream);    // 0, or -1 when any write, the flush or the rename failed
void fdiscard(Stream* stream); // drops a "wb" stream: the target stays as it was
std::string dos_error();       // what the last failing call found, for messages

// Deferred (on), fclose does not sync the target's directory after its rename but notes
// it; dos_sync_directories then syncs each noted directory once. 0, or -1 (dos_error set)
// when a sync failed. Off by default: each fclose syncs its directory.
void dos_defer_directory_syncs(bool on);
int dos_sync_directories();

// In the background (on), fclose of a "wb" stream writes what is still buffered and
// returns; threads of their own then sync the file (up to eight at once), rename it over
// its target in the order of the fclose calls and sync (or note) the directory, while the
// caller goes on.
// dos_finish_writes waits until every stream is finished and gives the ones that failed:
// the name each was opened by and the reason (the target then stays as it was). Off by
// default: fclose does it all before it returns.
struct WriteFailure {
    std::string name;
    std::string reason;
};
void dos_close_in_background(bool on);
std::vector<WriteFailure> dos_finish_writes();

// Names taken as exact host paths (on), no DOS names or aliases looked up: for programs
// of the host's own conventions. Off by default.
void dos_use_host_names(bool on);

// Removes the temporary file of every "wb" stream still open, without closing anything
// else; only async-signal-safe calls, so a fatal-signal handler may call it. It also
// runs at normal exit.
void dos_remove_temporaries();

// The host name of the entry that a DOS name (an alias, or a name in another case) gives
// in the current directory; an exact host name, or one that names nothing, as it is.
std::string dos_host_name(const char* dos_name);
// The DOS name under which the directory search offers the current directory's host
// entry host_name; "" when it offers none.
std::string dos_name_of(const std::string& host_name);

// Far heap.
void* farmalloc(unsigned long size);
void farfree(void* block);

// ---- For tests ----

// Allocations that would pass this many bytes in total fail (0: no limit).
void heap_set_limit(unsigned long bytes);
// Bytes held by blocks that farmalloc gave and farfree has not taken back.
unsigned long heap_in_use();
// Back to the state at start: no open searches, no remembered aliases, no last error,
// no heap limit, no memory files. Open streams, heap blocks and the current directory
// stay as they are.
void dos_reset();

} // namespace platform

// The name rules and shared pieces behind the services, for the DOS services' own files
// and for tests.
namespace platform::dos_detail {

// A valid 8.3 name: base of 1 to 8, optional extension of 1 to 3 characters from the
// DOS set (letters of either case, digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~).
bool is_83_name(const std::string& name);
// DOS wildcard match of an 8.3 name: '*' fills the rest of its part with '?', '?' takes
// one character or none at the part's end, letters without regard to case. "*" alone
// matches names without extension; "*.*" matches every name.
bool match(const char* pattern, const char* dos_name);
// The stem of an alias for a host name, before its ~N is chosen: upper-case base of
// 1 to 8 and extension of at most 3 DOS characters, e.g. {"MYSONG", "MID"}.
struct AliasStem {
    std::string base;
    std::string ext;
};
AliasStem alias_stem(const std::string& host_name);

// One entry of a directory: its host name and its DOS name (the name itself or alias).
struct DirName {
    std::string host;
    std::string dos;
};
// Every entry of the open directory dir_fd except "." and "..", with DOS names that are
// unique without regard to case. Aliases stay as they were given while their host name
// is there and no real name takes them. False when the directory cannot be read.
bool list_names(int dir_fd, std::vector<DirName>* names);
// Gives every name (unique host names, in byte order) its DOS name: the name itself when
// it is an 8.3 name no earlier name took without regard to case, else the alias remembered
// in alias_of (host name to alias) while it is free, else a new ~N alias. An empty DOS
// name when no number is left. alias_of then holds the aliases given.
void assign_dos_names(std::vector<DirName>& names, std::map<std::string, std::string>& alias_of);
// The host path for a name whose components may be DOS names. False (error set) for
// an empty name.
bool host_path(const char* name, std::string* path);

// Records the failure that dos_error() describes.
void set_error(int errno_value);
void set_error_text(const char* text);
// Forgets remembered aliases, open searches and the last error.
void reset_names();
void reset_searches();
void reset_error();
void reset_heap();

} // namespace platform::dos_detail
