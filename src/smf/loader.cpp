// Loads a whole Standard MIDI File into the load buffer and locates its header chunk and
// up to sixteen track chunks. Every scan is bounded by the bytes the load put there.
#include <cassert>
#include <cstddef>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

unsigned char* Buffer_top = nullptr;
unsigned char* Buffer = nullptr;
unsigned char* F_buff = nullptr;

platform::Stream* Std_file = nullptr;
unsigned char* Header = nullptr;
int16_t Format = 0;
int16_t Division = 0;
long Loaded_size = 0;
Load_error Load_failure = Load_error::none;

unsigned char* Ch_top[16] = {};
unsigned char* Ch_end[16] = {};
unsigned char* Src_top[16] = {};
unsigned char* Src_end[16] = {};

namespace {

constexpr int Header_attempts = 9999;
constexpr int Track_attempts = 3;

// The MTrk tag that the last find_track found, length or no length; null when none.
unsigned char* Track_tag = nullptr;

// One past the last byte of the loaded data.
unsigned char* data_end() {
    return Buffer_top + Loaded_size;
}

size_t bytes_left() {
    return static_cast<size_t>(data_end() - Buffer);
}

// Moves Buffer on by a chunk length. A length that runs past the loaded data stops at
// its end, so that the next scan finds nothing there.
void skip(uint32_t length) {
    if (length > bytes_left()) {
        Buffer = data_end();
    } else {
        Buffer += length;
    }
}

uint32_t read_be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int16_t read_be16(const unsigned char* p) {
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}

// Looks for the four letters of tag at Buffer in at most the given number of attempts.
// A failed attempt moves past the byte that failed; no byte is looked at twice, so a
// letter that matched in a failed attempt never starts a new one. On success Buffer is
// left on the first byte after the tag. Running out of loaded data is "not found".
bool scan_tag(const char* tag, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        for (int k = 0;; ++k) {
            if (Buffer >= data_end()) {
                return false;
            }
            const bool match = *Buffer == static_cast<unsigned char>(tag[k]);
            ++Buffer;
            if (!match) {
                break;
            }
            if (k == 3) {
                return true;
            }
        }
    }
    return false;
}

// The four-byte length at Buffer, Buffer moved onto the chunk's first data byte; 0 when
// the length field is cut off by the end of the data.
uint32_t read_length() {
    if (bytes_left() < 4) {
        return 0;
    }
    const uint32_t length = read_be32(Buffer);
    Buffer += 4;
    return length;
}

// Ch_top entries that point into the load buffer lose their data when a load overwrites
// it; tracks in the work buffer (a conversion's) stay valid.
void forget_loaded_tracks(long buffer_size) {
    for (int i = 0; i < 16; ++i) {
        if (Ch_top[i] != nullptr && Ch_top[i] >= Buffer_top &&
            Ch_top[i] < Buffer_top + buffer_size) {
            Ch_top[i] = nullptr;
            Ch_end[i] = nullptr;
        }
        Src_top[i] = nullptr;
        Src_end[i] = nullptr;
    }
    Header = nullptr;
}

// Reads the file into the load buffer: one block, a second when the first was full, and
// one byte more than the limit so that a longer file can be told apart. Returns the
// number of bytes read.
long read_file(platform::Stream* stream, long limit) {
    const long first = limit < Read_block ? limit : Read_block;
    long size =
        static_cast<long>(platform::fread(Buffer_top, 1, static_cast<size_t>(first), stream));
    if (size == first) {
        size += static_cast<long>(
            platform::fread(Buffer_top + first, 1, static_cast<size_t>(limit - first + 1), stream));
    }
    return size;
}

// The byte after the end-of-track event of the track whose data starts at top, walked
// as the converter walks a track: past the first delta time, then event by event. Null
// when the loaded data ends, or cuts an event off, first. Status is left as it was, so
// that a load measures nothing for the walks after it.
unsigned char* after_end_of_track(unsigned char* top) {
    unsigned char* const end = data_end();
    const unsigned char kept = Status;
    unsigned char* after = nullptr;
    const Vlq first = read_vlq(top, end, Vlq_unbounded);
    const unsigned char* e = first.whole ? top + first.length : end;
    while (e < end) {
        if (is_end_of_track(e, end)) {
            after = top + (e - top) + 3;
            break;
        }
        int size = 0;
        uint32_t delta = 0;
        const unsigned char* const next = measure_event(e, end, &size, &delta);
        if (size > end - e) {
            break;
        }
        e = next;
    }
    Status = kept;
    return after;
}

// The second look for the chunk after a track, when none stood where its declared length
// pointed: right after the track's end-of-track event, with the same attempts. As
// find_track; nothing is found when the track has no end-of-track event.
uint32_t find_track_after_events(unsigned char* top) {
    unsigned char* const after = after_end_of_track(top);
    if (after == nullptr) {
        return 0;
    }
    Buffer = after;
    return find_track();
}

} // namespace

uint32_t find_header() {
    const bool found = scan_tag("MThd", Header_attempts);
    if (!found) {
        Header = nullptr;
        return 0;
    }
    Header = Buffer - 4;
    const uint32_t length = read_length();
    // A header whose format and division words are not inside the data is no header.
    if (length == 0 || bytes_left() < 6) {
        return 0;
    }
    Format = read_be16(Buffer);
    Division = read_be16(Buffer + 4);
    return length;
}

uint32_t find_track() {
    Track_tag = nullptr;
    if (!scan_tag("MTrk", Track_attempts)) {
        return 0;
    }
    Track_tag = Buffer - 4;
    return read_length();
}

Load_error load_smf_stream(platform::Stream* stream, const char* file_name,
                           const Load_limits& limits) {
    assert(Buffer_top != nullptr && limits.read_limit < limits.buffer_size);
    Std_file = stream;
    const long size = read_file(Std_file, limits.read_limit);
    Std_file = nullptr;

    forget_loaded_tracks(limits.buffer_size);
    Loaded_size = size > limits.read_limit ? limits.read_limit : size;
    if (size > limits.read_limit) {
        platform::printf("%s is larger than %ld bytes\n", file_name, limits.read_limit);
        return Load_failure = Load_error::too_large;
    }

    Buffer = Buffer_top;
    const uint32_t header_size = find_header();
    if (header_size == 0) {
        Header = nullptr; // no header: nothing for a prefix to end at
        platform::printf("can't find MThd\n");
        return Load_failure = Load_error::no_header;
    }
    skip(header_size);

    // A track's declared length only says where to look for the next chunk, 0 included;
    // when no tag stands there, the locator looks once more right after the track's
    // end-of-track event, so a wrong length loses no later track. The track's data ends
    // at the tag found, else at the end of the loaded data; a walk stops at the track's
    // end-of-track event before that, so a wrong length loses no event either. After the
    // sixteenth track one more look finds where it ends.
    int found = 0;
    for (;;) {
        uint32_t track_size = find_track();
        if (Track_tag == nullptr && found > 0) {
            track_size = find_track_after_events(Ch_top[found - 1]);
        }
        if (found > 0 && Track_tag != nullptr) {
            Ch_end[found - 1] = Track_tag;
        }
        // A tag whose length field is cut off by the end of the data has no data.
        if (Track_tag == nullptr || Buffer != Track_tag + 8 || found == 16) {
            break;
        }
        Ch_top[found] = Buffer;
        skip(track_size);
        Ch_end[found] = data_end();
        ++found;
    }
    for (int i = 0; i < 16; ++i) {
        if (i >= found) {
            Ch_top[i] = nullptr;
            Ch_end[i] = nullptr;
        }
        Src_top[i] = Ch_top[i];
        Src_end[i] = Ch_end[i];
    }
    return Load_failure = Load_error::none;
}

Load_error load_smf(const char* file_name, const Load_limits& limits) {
    assert(Buffer_top != nullptr);
    platform::Stream* stream = platform::fopen(file_name, "rb");
    if (stream == nullptr) {
        platform::printf("%s can't find", file_name);
        return Load_failure = Load_error::cant_open;
    }
    const Load_error result = load_smf_stream(stream, file_name, limits);
    platform::fclose(stream);
    return result;
}

int get_file(const char* file_name) {
    return load_smf(file_name, Load_limits{}) == Load_error::none ? 0 : -1;
}
