// smf98split's outputs. Each is written to a temporary file in its target's directory and
// renamed over the target once it is on disk, as every "wb" stream is; here the
// directories are synced once each at the end, and in the background mode each output's
// sync to disk and rename go on while the next file is converted.
#pragma once

#include <string>
#include <vector>

#include "platform/dos/dos.h"

// Background (on): fclose of an output writes what is still buffered and returns; threads
// of their own then sync the file (up to eight at once) and rename it over its target in
// the order of the fclose calls. Off: fclose does both before it returns.
void split_writer_background(bool on);
// A stream for the output out (an exact host path), to be given to a writer that closes
// it (write_chunks_to, write_converted_to); null with the reason in *error ("can't write
// OUT: ...").
platform::Stream* split_writer_open(const std::string& out, std::string* error);

// An output whose sync or rename failed after its fclose had returned: the name it was
// opened by and the reason (its target then stays as it was).
struct WriteFailure {
    std::string name;
    std::string reason;
};
// Waits until every output is finished; the ones that failed.
std::vector<WriteFailure> split_writer_finish();
// Syncs each directory an output was renamed into, once. 0, or -1 with the reason.
int split_writer_sync_directories(std::string* error);
