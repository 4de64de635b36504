// SoundFont 2 file bytes for test fixtures: the structure a synthesizer checks (RIFF form
// "sfbk", the INFO, sdta and pdta lists, the nine preset data chunks), no real sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A soundfont with `presets` presets (each sub-chunk holds its records and the closing
// one), no samples.
std::vector<unsigned char> soundfont_bytes(int presets = 1);

// The soundfont of Debian's fluid-soundfont-gm.
constexpr const char* debian_soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
// Writes the first `bytes` bytes of the file from to the file to, as a cut copy. False
// when from cannot be read.
bool write_cut_copy(const std::string& from, const std::string& to, size_t bytes);

} // namespace testsupport
