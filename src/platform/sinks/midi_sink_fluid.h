// The FluidSynth synthesizer that the synth and wav sinks share: fed by the byte stream,
// its soundfont loaded on the sink's own thread so that start-up does not wait for it,
// and FluidSynth's log kept off the terminal. Only those two sinks include this.
#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sinks/midi_sink_stream.h"

namespace platform {

// FluidSynth renders in blocks of synth_block_frames and takes what it is given between two
// blocks. Every synthesizer path (the live one, the WAV in real time and rendered) gives a
// message due at a frame at the block boundary nearest that frame, the later one half way,
// so that the three place it alike.
constexpr uint64_t synth_block_frames = 64;
constexpr uint64_t synth_event_frame(uint64_t frame) {
    return (frame + synth_block_frames / 2) / synth_block_frames * synth_block_frames;
}
// The frames in elapsed_us at rate_hz, whole ones: a message's frame counted from the first
// byte, in every synthesizer path.
constexpr uint64_t synth_frames_in(uint64_t elapsed_us, uint64_t rate_hz) {
    return elapsed_us * rate_hz / 1'000'000;
}

struct FluidSynth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::string soundfont;
    std::atomic<bool> soundfont_failed{false};
    MidiStreamParser parser;

    bool create(double rate_hz);
    void load_soundfont();
    void destroy();
    // One byte off the wire; a byte that completes a message plays it.
    void take(uint8_t byte);

  private:
    void apply(const MidiMessage& m);
};

// The WAV files the synthesizer's sound goes into (wav:FILE, and the live synthesizer's
// stand-in for a sound card): 16-bit stereo PCM with the plain 44-byte header.
// The header of a file of frames frames at rate_hz.
void synth_wav_header(unsigned char* h, uint64_t frames, int rate_hz);
// v in n bytes, least significant first.
void synth_put_le(unsigned char* p, uint32_t v, int n);
// A sample of the synthesizer's output as a 16-bit sample, clipped at full scale.
int16_t synth_to_s16(float v);

// Keeps FluidSynth's and libasound's messages off the terminal, and forgets the last
// error FluidSynth gave.
void midi_sink_fluid_silence();
// FluidSynth's last error ("no reason given" when none), whether there is one, and
// forgetting it.
std::string midi_sink_fluid_error();
bool midi_sink_fluid_failed();
void midi_sink_fluid_forget_error();
// The soundfont named after "synth:" or found in the usual places; "" and a message
// naming value in *error when there is none, or it is no soundfont.
std::string midi_sink_choose_soundfont(const std::string& value, const std::string& given,
                                       std::string* error);

} // namespace platform
