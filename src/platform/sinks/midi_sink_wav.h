// The WAV sink's end, for a render that knows when the music ends.
#pragma once

#include <cstdint>

namespace platform {

// The longest release rendered after the music stops.
constexpr uint64_t wav_max_release_us = 3'000'000;
// The longest sound a WAV file holds: its 32-bit sizes stop at 4 GiB, 6:45:47 of 16-bit
// stereo at 44,100 frames a second. A WAV that would pass it fails as too large, and
// the old file stays.
constexpr uint64_t wav_rate = 44'100;
constexpr uint64_t wav_longest_us = (0xFFFFFFFFull - 36) / 4 * 1'000'000 / wav_rate;

// When the open sink is wav:FILE on the virtual clock: the music ended at end_us (clock_now_us
// time). The file is rendered up to there, every note let go, and the synthesizer's release
// rendered until it is silent, at most wav_max_release_us; nothing after that goes into
// the file. Returns the release's length in microseconds (0 for any other sink, or
// before any byte). Closing the sink without this ends the file the same way, but where
// the sound after the latest byte died away when that was before the closing.
uint64_t midi_sink_wav_release(uint64_t end_us);
// When the open sink is wav:FILE on the virtual clock: renders up to now_us, so that a
// render's file keeps up with its clock between bytes. Nothing for any other sink.
void midi_sink_wav_render_to(uint64_t now_us);

} // namespace platform
