/*
 * Builds MIDI files in memory from small byte vectors and moves them to and from disk. be32 and
 * vlq encode numbers, mthd and mtrk put chunk headers before data, and cat and + join the pieces.
 * Given lengths are not checked against the data, so malformed files can be built too.
 */
#include "support/smf_bytes.h"

#include <fstream>
#include <iterator>

namespace testsupport {

// more must not be out itself: insert may not read from the vector it grows.
void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        append(all, p);
    return all;
}

Bytes be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes vlq(uint32_t v) {
    // Built from the low end: 480 gives 0x60, then 3 goes in front with its continuation bit,
    // making 83 60.
    Bytes out{static_cast<unsigned char>(v & 0x7F)};
    while ((v >>= 7) != 0)
        out.insert(out.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    return out;
}

Bytes mthd(uint16_t format, uint16_t tracks, uint16_t division, uint32_t length) {
    return cat({{'M', 'T', 'h', 'd'},
                be32(length),
                {static_cast<unsigned char>(format >> 8), static_cast<unsigned char>(format),
                 static_cast<unsigned char>(tracks >> 8), static_cast<unsigned char>(tracks),
                 static_cast<unsigned char>(division >> 8), static_cast<unsigned char>(division)}});
}

Bytes mtrk(const Bytes& data, long length) {
    // Negative means measure the data; 0 is a real length and is written as such.
    const uint32_t n =
        length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length);
    return cat({{'M', 'T', 'r', 'k'}, be32(n), data});
}

Bytes end_of_track() {
    return {0x00, 0xFF, 0x2F, 0x00};
}

Bytes smf0(const Bytes& track, uint16_t division) {
    return mthd(0, 1, division) + mtrk(track);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, which formatted reads would skip.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testsupport
