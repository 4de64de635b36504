// SoundFont 2 file bytes for test fixtures: the structure a synthesizer checks (RIFF form
// "sfbk", the INFO, sdta and pdta lists, the nine preset data chunks), no real sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A soundfont with `presets` presets (each sub-chunk holds its records and the closing
// one), no sample, and sample_bytes bytes of silence as its sample data (the synthesizer
// loads it from 92 bytes on, the 46 samples of silence a file ends its samples with).
std::vector<unsigned char> soundfont_bytes(int presets = 1, size_t sample_bytes = 92);

// The soundfont of Debian's fluid-soundfont-gm.
constexpr const char* debian_soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
// Writes the first `bytes` bytes of the file from to the file to, as a cut copy. False
// when from cannot be read.
bool write_cut_copy(const std::string& from, const std::string& to, size_t bytes);

} // namespace testsupport
