// Loads a whole Standard MIDI File into the load buffer and locates its header chunk and
// its track chunks (smf98's sixteen, or every one). Every scan is bounded by the bytes the
// load put there. Nothing here prints: a failure is returned, and the caller says it.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>

#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "smf/smf.h"

unsigned char* Buffer_top = nullptr;
unsigned char* Buffer = nullptr;
unsigned char* F_buff = nullptr;

platform::Stream* Std_file = nullptr;
unsigned char* Header = nullptr;
int16_t Format = 0;
int16_t Division = 0;
long Loaded_size = 0;
long Buffer_bytes = Buffer_size;

Track_list Ch_top(Track_slots);
Track_list Ch_end(Track_slots);
Track_list Src_top(Track_slots);
Track_list Src_end(Track_slots);
int Track_count = 0;
bool Ch_converted = false;

namespace {

constexpr int Header_attempts = 9999;
constexpr int Track_attempts = 3;

// The MTrk tag that the last find_track found, length or no length; null when none.
unsigned char* Track_tag = nullptr;
// The last load.
Song Loaded;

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

// The loaded file's tracks lose their data when a load overwrites the load buffer (a
// conversion's tracks, in the work buffer, stay valid): the song keeps its buffer and the
// header's words of the last header found, and nothing else.
void forget_loaded_tracks() {
    Song fresh;
    fresh.buffer = std::move(Loaded.buffer);
    fresh.format = Loaded.format;
    fresh.division = Loaded.division;
    Loaded = std::move(fresh);
    show_song();
}

size_t read_into(unsigned char* to, long count, platform::Stream* stream) {
    return platform::fread(to, 1, static_cast<size_t>(count), stream);
}

// Reads the file into the load buffer: one block, a second when the first was full, and
// one byte more than the limit so that a longer file can be told apart. Returns the
// number of bytes read.
long read_file(platform::Stream* stream, long limit) {
    unsigned char* const top = Loaded.buffer.data();
    const long first = limit < Read_block ? limit : Read_block;
    long size = static_cast<long>(read_into(top, first, stream));
    if (size == first) size += static_cast<long>(read_into(top + first, limit - first + 1, stream));
    return size;
}

// Moves the load buffer to a block of the given size, its first used bytes with it.
// False, with the buffer as it was, when the far heap has no such block.
bool move_buffer(long size, long used) {
    auto* block =
        static_cast<unsigned char*>(platform::farmalloc(static_cast<unsigned long>(size)));
    if (block == nullptr) return false;
    if (used > 0) std::memcpy(block, Loaded.buffer.data(), static_cast<size_t>(used));
    Loaded.buffer = Far_block(block, size); // the old block is freed
    return true;
}

// Reads the file into a load buffer that grows as it fills: twice as large each time, up
// to one byte more than the limit. Growing so costs at most the file's size again while a
// block is copied. Returns the number of bytes read, or -1 when the buffer could not grow.
long read_growing(platform::Stream* stream, long limit) {
    long size = 0;
    for (;;) {
        const long bytes = Loaded.buffer.size();
        const long room = std::min(bytes, limit + 1) - size;
        const long got =
            room > 0 ? static_cast<long>(read_into(Loaded.buffer.data() + size, room, stream)) : 0;
        size += got;
        if (got < room || size > limit) return size;
        const long want = std::min(std::max(2 * bytes, Read_block), limit + 1);
        if (!move_buffer(want, size)) return -1;
    }
}

// The byte after the end-of-track event of the track whose data starts at top, walked
// as every reader walks a track. Null when the loaded data ends, or cuts an event off,
// first.
unsigned char* after_end_of_track(unsigned char* top) {
    Track_walk walk(top, data_end());
    Walk_event ev{};
    while (walk.next(&ev)) {
    }
    if (!walk.at_end_of_track()) return nullptr;
    return top + (walk.position() - top) + sizeof End_of_track;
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
    Format = static_cast<int16_t>(read_be16(Buffer));
    Division = static_cast<int16_t>(read_be16(Buffer + 4));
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

namespace {

// A chunk head at p inside the data: four printable ASCII letters, as every chunk type is
// named, and a length. Anything else is no chunk, and no length is taken from it.
bool chunk_head(const unsigned char* p) {
    if (data_end() - p < 8) return false;
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    }
    return true;
}

// Locates the track chunks from Buffer, up to max_tracks, into Src_top and Src_end, and
// points Ch_top and Ch_end at them. With other_chunks, a chunk of another type where a
// look starts is stepped over (Load_limits).
// A track's declared length only says where to look for the next chunk, 0 included;
// when no tag stands there, the locator looks once more right after the track's
// end-of-track event, so a wrong length loses no later track. The track's data ends
// at the tag found, else at the end of the loaded data; a walk stops at the track's
// end-of-track event before that, so a wrong length loses no event either. After the
// last track located one more look finds where it ends.
void locate_tracks(int max_tracks, bool other_chunks) {
    std::vector<unsigned char*> tops;
    std::vector<unsigned char*> ends;
    std::vector<uint32_t> declared;
    bool after_other = false; // the last look stepped over a chunk of another type
    for (;;) {
        const int found = static_cast<int>(tops.size());
        unsigned char* const look = Buffer;
        uint32_t track_size = find_track();
        if (Track_tag == nullptr && other_chunks && chunk_head(look)) {
            // The track before it, if any, ends where the chunk begins.
            if (found > 0 && !after_other) ends.back() = look;
            ++Loaded.other_chunks;
            after_other = true;
            Buffer = look + 8;
            skip(read_be32(look + 4));
            continue;
        }
        // The second look, after the end-of-track, is for a wrong declared length only.
        if (Track_tag == nullptr && found > 0 && !after_other)
            track_size = find_track_after_events(tops.back());
        if (found > 0 && Track_tag != nullptr && !after_other) ends.back() = Track_tag;
        after_other = false;
        // A tag whose length field is cut off by the end of the data has no data.
        if (Track_tag == nullptr || Buffer != Track_tag + 8 || found == max_tracks) break;
        tops.push_back(Buffer);
        declared.push_back(track_size);
        skip(track_size);
        ends.push_back(data_end());
    }
    for (size_t i = 0; i < tops.size(); ++i) {
        // A track that runs to the end of the file may have been declared longer.
        const uint64_t held = static_cast<uint64_t>(data_end() - tops[i]);
        const uint64_t missing =
            ends[i] == data_end() && declared[i] > held ? declared[i] - held : 0;
        Loaded.tracks.push_back({tops[i], ends[i], declared[i], missing});
    }
    Ch_converted = false; // a new load's tracks replace a conversion
}

// A failure of the load after its read, with its reason, in the song.
const Song& failed(Load_error error, std::string reason) {
    Loaded.reason = std::move(reason);
    Loaded.failure = error;
    show_song();
    return Loaded;
}

} // namespace

const Song& load_smf_stream(platform::Stream* stream, const Load_limits& limits) {
    assert(Loaded.buffer.data() != nullptr && limits.max_tracks > 0);
    assert(limits.grow || limits.read_limit < Loaded.buffer.size());
    // Every track that pointed into the buffer goes before a read overwrites or moves it.
    forget_loaded_tracks();
    Std_file = stream;
    const long size = limits.grow ? read_growing(Std_file, limits.read_limit)
                                  : read_file(Std_file, limits.read_limit);
    Std_file = nullptr;

    if (size < 0) return failed(Load_error::no_memory, "not enough memory to load it");
    Loaded.size = static_cast<size_t>(size > limits.read_limit ? limits.read_limit : size);
    if (size > limits.read_limit)
        return failed(Load_error::too_large,
                      "larger than " + std::to_string(limits.read_limit) + " bytes");

    show_song(); // the scans read the loaded bytes through Buffer_top and Loaded_size
    Buffer = Buffer_top;
    const uint32_t header_size = find_header();
    if (header_size == 0) return failed(Load_error::no_header, "no MThd header found");
    skip(header_size);
    Loaded.header = Header;
    Loaded.format = Format;
    Loaded.division = Division;
    locate_tracks(limits.max_tracks, limits.other_chunks);
    show_song();
    return Loaded;
}

const Song& load_smf(const char* file_name, const Load_limits& limits) {
    assert(Loaded.buffer.data() != nullptr);
    platform::Stream* stream = platform::fopen(file_name, "rb");
    if (stream == nullptr) {
        // Nothing read: the bytes, the tracks and their globals stay as they were.
        Loaded.failure = Load_error::cant_open;
        Loaded.reason = platform::dos_error();
        return Loaded;
    }
    const Song& song = load_smf_stream(stream, limits);
    platform::fclose(stream);
    return song;
}

std::string load_reason() {
    return Loaded.reason;
}

const Song& loaded_song() {
    return Loaded;
}

std::string load_message(Load_error error, const char* file_name, const Load_limits& limits) {
    switch (error) {
    case Load_error::none:
        break;
    case Load_error::cant_open:
        return std::string(file_name) + " can't find";
    case Load_error::too_large:
        return std::string(file_name) + " is larger than " + std::to_string(limits.read_limit) +
               " bytes\n";
    case Load_error::no_header:
        return "can't find MThd\n";
    case Load_error::no_memory:
        return std::string(file_name) + " does not fit into memory\n";
    }
    return "";
}

void use_tracks(unsigned char* const* top, unsigned char* const* end, int count) {
    const size_t slots = static_cast<size_t>(std::max(count, Track_slots));
    platform::disable(); // the player primes itself from these with interrupts off
    Ch_top.assign(slots, nullptr);
    Ch_end.assign(slots, nullptr);
    std::copy(top, top + count, Ch_top.begin());
    std::copy(end, end + count, Ch_end.begin());
    Ch_converted = true;
    platform::enable();
}

void use_loaded_tracks() {
    use_tracks(Src_top.data(), Src_end.data(), static_cast<int>(Src_top.size()));
    Ch_converted = false;
}

Far_block::Far_block(Far_block&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

Far_block& Far_block::operator=(Far_block&& other) noexcept {
    if (this != &other) {
        platform::farfree(data_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Far_block::~Far_block() {
    platform::farfree(data_);
}

void show_song() {
    const Song& song = Loaded;
    Buffer_top = song.buffer.data();
    Buffer_bytes = song.buffer.data() != nullptr ? song.buffer.size() : Buffer_size;
    Loaded_size = static_cast<long>(song.size);
    Header = const_cast<unsigned char*>(song.header);
    Format = song.format;
    Division = song.division;
    // The tracks lie in the load buffer, whose bytes the player and converter may read
    // through these lists (and nothing writes).
    const size_t count = song.tracks.size();
    const size_t slots = std::max<size_t>(count, Track_slots);
    Src_top.assign(slots, nullptr);
    Src_end.assign(slots, nullptr);
    for (size_t i = 0; i < count; ++i) {
        Src_top[i] = const_cast<unsigned char*>(song.tracks[i].top);
        Src_end[i] = const_cast<unsigned char*>(song.tracks[i].end);
    }
    Track_count = static_cast<int>(count);
    if (!Ch_converted) {
        Ch_top = Src_top;
        Ch_end = Src_end;
    }
}

void smf_take_buffer(unsigned char* block, long bytes) {
    Loaded.buffer = Far_block(block, bytes);
    show_song();
}

void smf_free_buffer() {
    Loaded = Song{};
    show_song();
}

int tracks_in_use() {
    const auto first_null = std::find(Ch_top.begin(), Ch_top.end(), nullptr);
    return static_cast<int>(first_null - Ch_top.begin());
}

void smf_reset() {
    Std_file = nullptr;
    Status = 0;
    System_status_rule = System_rule::pc98;
    Ch_converted = false;
    Song fresh;
    fresh.buffer = std::move(Loaded.buffer);
    Loaded = std::move(fresh);
    show_song();
    Track_tag = nullptr;
}
