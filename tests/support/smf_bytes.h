// Standard MIDI File bytes for test fixtures: chunk builders, variable-length quantities,
// concatenation, and byte files written and read back.
//
//     const Bytes file = cat({mthd(1, 2, 480), mtrk(end_of_track()), mtrk(end_of_track())});
//     const Bytes one = smf0(Bytes{0x00, 0x90, 0x3C, 0x40} + end_of_track(), 480);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

void append(Bytes& out, const Bytes& more);
Bytes operator+(Bytes a, const Bytes& b);
// The parts one after another.
Bytes cat(std::initializer_list<Bytes> parts);

// v in four bytes, most significant first, as chunk lengths are written.
Bytes be32(uint32_t v);
// The shortest variable-length quantity of v, as delta times are written.
Bytes vlq(uint32_t v);

// An MThd chunk: its length field says length, but its data is always the six bytes of
// format, track count and division, so that a test can give a wrong length.
Bytes mthd(uint16_t format, uint16_t tracks, uint16_t division, uint32_t length = 6);
// An MTrk chunk around the data; its length field is the data's size unless given.
Bytes mtrk(const Bytes& data, long length = -1);
// Delta time 0 and the end-of-track meta event.
Bytes end_of_track();
// A format 0 file of one track around the track data.
Bytes smf0(const Bytes& track, uint16_t division = 0x01E0);

// Writes the bytes as the whole file at path (made or truncated).
void write_bytes(const std::string& path, const Bytes& bytes);
// The whole file at path; empty when it cannot be read.
Bytes read_bytes(const std::string& path);

} // namespace testsupport
