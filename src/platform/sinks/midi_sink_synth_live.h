// The live synthesizer's timing: FluidSynth's audio driver calls back for every period of
// the device, and the callback renders the period itself, giving each message to the
// synthesizer at the frame of its stamp plus synth_live_delay_us, on the song's block grid
// (SongGrid: where the render puts it after the first message, synth_event_frame). The
// frame of a time comes from a delay-locked loop on the callbacks' times. What is heard is that
// much after the stamp, plus the device's buffer.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The delay from a message's stamp to the time its frame stands for. It covers one period
// (a callback renders its whole period at once, ahead of that period's time), the sink
// thread's lateness in handing the message on, and the callbacks' lateness against the
// loop's estimate, as measured under load (bench/README.md, bench_heard).
constexpr uint64_t synth_live_delay_us = 40'000;
// The live synthesizer's frames a second.
constexpr int synth_live_rate_hz = 44'100;
// The loop's bandwidth in hertz: slow enough to smooth the callbacks' jitter, fast enough to
// follow the device's clock against this one.
constexpr double synth_live_loop_hz = 0.1;

// What the callbacks saw since the sink opened.
struct SynthLiveTiming {
    int period_frames = 0;  // frames a callback renders (the device's period)
    int rate_hz = 0;        // frames a second
    uint64_t callbacks = 0; // callbacks so far
    double period_us = 0;   // the loop's estimate of a period's length
    uint64_t messages = 0;  // bytes given to the synthesizer
    uint64_t late = 0;      // of them, past their frame when their callback came
    // Of the delay, the most a byte used before the callback that placed it could take
    // it: the delay less the time it waited for that callback (over the delay: past its
    // frame by the rest, and placed at the period's start)
    int64_t max_used_us = 0;
    int64_t max_jitter_us = 0;  // a callback's largest distance from the loop's estimate
    uint64_t loop_restarts = 0; // callbacks so far off that the loop started over
    uint64_t grid_moves = 0;    // whole-block moves of the song's grid after the device
    // The song's grid after the loop's line, in frames, at its least and most.
    int64_t grid_least_after = 0;
    int64_t grid_most_after = 0;
};
// The live synthesizer's figures since it last opened (kept after it closes); all zero
// before it first opens.
SynthLiveTiming midi_sink_synth_timing();

// ---- For tests ----

// This machine has no sound card: from the next open on, the synth sink's audio goes into
// a WAV file at path (16-bit stereo), a thread of its own calling the same callback once a
// period at the period's time, as a card's driver does (FluidSynth's own file driver
// cannot call back). "" goes back to the audio devices.
void midi_sink_synth_use_audio_file(const std::string& path);

} // namespace platform
