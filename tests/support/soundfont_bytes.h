// SoundFont 2 file bytes for test fixtures: the structure a synthesizer checks (RIFF form
// "sfbk", the INFO, sdta and pdta lists, the nine preset data chunks), no real sound.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// A soundfont with `presets` presets (each sub-chunk holds its records and the closing
// one), no samples.
std::vector<unsigned char> soundfont_bytes(int presets = 1);

} // namespace testsupport
