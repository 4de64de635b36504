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
// target's directory; fclose flushes it to disk and puts it in the target's place, so a
// failed write never touches an existing file. Where the file system allows, the
// temporary is an unnamed file (O_TMPFILE) that is linked as the new target, or over an
// existing one given a temporary name and renamed, only once it is on disk, so a killed
// process leaves nothing; elsewhere it is named .smf98-<pid>-<n>.tmp from the start.
// Before the first write into a directory, a process removes the named temporaries there
// whose process is gone, once they are older than a minute.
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

// Writers that finish their files themselves. fopen_output opens path, an exact host
// path (no DOS names), for writing as fopen "wb" does; its fclose writes what is still
// buffered and then hands the stream to finisher->finish, whose result it returns (after a
// failed write it drops the stream and returns -1 without the hand-over). The finisher
// then takes the two steps, in order, on any thread: dos_sync_output puts the file on
// disk (true when that succeeded), dos_place_output renames it over its target, or drops
// it when synced is false. With dir_fd null the target's directory is synced there; else
// *dir_fd receives a descriptor of the directory (-1 when none could be had) that the
// caller syncs and closes. 0, or -1 with dos_error set; the stream is gone after it.
class StreamFinisher {
  public:
    virtual int finish(Stream* stream) = 0;

  protected:
    ~StreamFinisher() = default;
};
Stream* fopen_output(const char* path, StreamFinisher* finisher);
bool dos_sync_output(Stream* stream);
int dos_place_output(Stream* stream, bool synced, int* dir_fd);
// The path an output stream was opened by.
std::string dos_output_name(const Stream* stream);

// Names taken as exact host paths (on), no DOS names or aliases looked up: for programs
// of the host's own conventions. Off by default.
void dos_use_host_names(bool on);

// Removes the temporary file of every "wb" stream still open, without closing anything
// else; only async-signal-safe calls, so a fatal-signal handler may call it. It also
// runs at normal exit.
void dos_remove_temporaries();
// At most this many "wb" streams are open (or still being finished) at once.
constexpr int dos_temporaries_max = 16;

// The host name of the entry that a DOS name (an alias, or a name in another case) gives
// in the current directory; an exact host name, or one that names nothing, as it is.
std::string dos_host_name(const char* dos_name);
// The DOS name under which the directory search offers the current directory's host
// entry host_name; "" when it offers none.
std::string dos_name_of(const std::string& host_name);

// Far heap.
void* farmalloc(unsigned long size);
void farfree(void* block);
// Gives the memory of the bytes from `from` to `to` of a far block back to the system,
// the block staying allocated: those bytes read as 0 afterwards, and take memory again
// once written. Only whole pages inside the range go.
void far_release(unsigned char* from, unsigned char* to);

// ---- For tests ----

// Allocations that would pass this many bytes in total fail (0: no limit).
void heap_set_limit(unsigned long bytes);
// Bytes held by blocks that farmalloc gave and farfree has not taken back.
unsigned long heap_in_use();
// Back to the state at start: no open searches, no remembered aliases, no last error,
// no heap limit, no memory files, unnamed temporaries allowed, no directory known to be
// clean of stale temporaries. Open streams, heap blocks and the current directory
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
// Off, writes use named temporaries even where unnamed files work (tests of the named
// ones); dos_reset turns it back on.
void use_unnamed_temporaries(bool on);

} // namespace platform::dos_detail
