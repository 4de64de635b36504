// The wav:FILE sink: the FluidSynth synthesizer rendered into a WAV file in performance
// time, written as every output file is (platform/files): beside FILE, and put in its
// place only when complete; a WAV that fails is dropped and FILE stays as it was. The file starts
// at the first byte sent and ends with the synthesizer's release after the last one: time spent
// before the music starts or after it stops is not in it. On the real clock the sink's own
// thread renders; on the virtual clock (a render) the bytes are rendered as they come, in
// the thread that sends them, so that nothing waits on a queue.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/output_file.h"
#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_fluid.h"
#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_wav.h"
#include "platform/sinks/midi_sink_worker.h"
#include "platform/text/error_text.h"

namespace platform {
namespace {

constexpr int wav_rate_hz = static_cast<int>(wav_rate);
constexpr int wav_block_frames = 1024;
constexpr uint64_t wav_max_frames = (0xFFFFFFFFull - 36) / 4; // what the 32-bit sizes hold
// On the real clock a byte is rendered this long after its stamp: well over the dispatcher's
// lead, so that bytes come to the synthesizer in the order of their stamps (an interrupt's
// output comes ahead of its time, the foreground's as written), each at its stamp's frame.
constexpr uint64_t wav_delay_us = 100'000;
// The sound has ended once no voice plays and the output has been zero this long.
constexpr uint64_t wav_quiet_frames = wav_rate_hz / 100;
// Silent for this long, the synthesizer's effects have died away too: from there on the
// frames are zeros, written in large blocks without the synthesizer until a byte comes.
constexpr uint64_t wav_settled_frames = wav_rate_hz;
constexpr int wav_zero_block_frames = 1 << 16;

struct Wav {
    FluidSynth synth;
    MidiSinkWorker worker;
    OutputFile* output = nullptr; // put in path's place when complete
    std::FILE* file = nullptr;    // over output
    std::string value;            // the sink's value, for messages
    std::string path;             // the finished file
    bool started = false;         // a byte has come: the file's time runs from start_us
    uint64_t start_us = 0;
    uint64_t last_us = 0; // the latest byte's time
    uint64_t frames = 0;  // rendered so far
    uint64_t quiet = 0;   // zero frames at the end of what is rendered
    bool ended = false;   // the release is rendered: nothing more goes into the file
    int write_errno = 0;
} wav;

// Writes n frames of silence (n at most wav_zero_block_frames).
void wav_write_zeros(int n) {
    static const unsigned char zeros[wav_zero_block_frames * 4] = {};
    errno = 0;
    if (std::fwrite(zeros, 4, n, wav.file) != static_cast<size_t>(n)) {
        wav.write_errno = errno ? errno : EIO;
        midi_sink_report_failure("wav: " + std::string(platform::error_text(wav.write_errno)));
    }
    wav.frames += n;
    wav.quiet += n;
}

// Renders frames up to frame target. Past what the file's 32-bit sizes hold, nothing more
// is written and the file fails as too large: the old target stays.
void wav_render_frames(uint64_t target) {
    if (target > wav_max_frames && wav.write_errno == 0) {
        wav.write_errno = EFBIG;
        midi_sink_report_failure("wav: " + std::string(platform::error_text(wav.write_errno)));
    }
    target = std::min(target, wav_max_frames);
    float left[wav_block_frames];
    float right[wav_block_frames];
    unsigned char out[wav_block_frames * 4];
    while (wav.frames < target && wav.write_errno == 0) {
        // Whole blocks of the synthesizer only, so that it goes on applying the next byte at
        // the same frame of the file as had it rendered the silence.
        const uint64_t zeros = std::min<uint64_t>(target - wav.frames, wav_zero_block_frames) /
                               synth_block_frames * synth_block_frames;
        if (zeros > 0 && wav.quiet >= wav_settled_frames &&
            fluid_synth_get_active_voice_count(wav.synth.synth) == 0) {
            wav_write_zeros(static_cast<int>(zeros));
            continue;
        }
        int n = static_cast<int>(std::min<uint64_t>(target - wav.frames, wav_block_frames));
        fluid_synth_write_float(wav.synth.synth, n, left, 0, 1, right, 0, 1);
        for (int i = 0; i < n; ++i) {
            const int16_t l = synth_to_s16(left[i]);
            const int16_t r = synth_to_s16(right[i]);
            wav.quiet = l == 0 && r == 0 ? wav.quiet + 1 : 0;
            synth_put_le(out + 4 * static_cast<ptrdiff_t>(i), static_cast<uint16_t>(l), 2);
            synth_put_le(out + 4 * static_cast<ptrdiff_t>(i) + 2, static_cast<uint16_t>(r), 2);
        }
        errno = 0;
        if (std::fwrite(out, 4, n, wav.file) != static_cast<size_t>(n)) {
            wav.write_errno = errno ? errno : EIO;
            midi_sink_report_failure("wav: " + std::string(platform::error_text(wav.write_errno)));
        }
        wav.frames += n;
    }
}

uint64_t wav_frame_at(uint64_t time_us) {
    const uint64_t elapsed = time_us > wav.start_us ? time_us - wav.start_us : 0;
    return synth_frames_in(elapsed, wav_rate_hz);
}

// Renders up to the block boundary where a byte due at time_us is given to the synthesizer
// (synth_event_frame), so that a byte applied afterwards sounds from there on. A later
// byte's boundary is never before it: the file never holds a block rendered past a byte
// still to come. Before the first byte there is nothing to render.
void wav_render_to(uint64_t time_us) {
    if (wav.started && !wav.ended) wav_render_frames(synth_event_frame(wav_frame_at(time_us)));
}

bool wav_silent() {
    return wav.quiet >= wav_quiet_frames &&
           fluid_synth_get_active_voice_count(wav.synth.synth) == 0;
}

void wav_take(uint8_t byte, uint64_t time_us, uint64_t) {
    if (wav.ended) return;
    if (!wav.started) {
        wav.started = true;
        wav.start_us = time_us;
    }
    wav_render_to(time_us);
    wav.last_us = std::max(wav.last_us, time_us);
    wav.synth.take(byte);
}

// Renders up to end_us, or with until_silent only until the sound after the latest byte
// has died away; then, when something still sounds, every note is let go (sustain off, All
// Notes Off on every channel) and the synthesizer renders on until it is silent, at most
// wav_max_release_us. Nothing more goes into the file after that. Returns the length of
// what was rendered after end_us.
uint64_t wav_release(uint64_t end_us, bool until_silent) {
    if (!wav.started || wav.ended) return 0;
    const uint64_t end_frame = wav_frame_at(end_us);
    if (until_silent) {
        // Sound to the latest byte at least, and then only while it lasts.
        wav_render_to(wav.last_us);
        while (wav.frames < end_frame && wav.write_errno == 0 && !wav_silent())
            wav_render_frames(std::min(end_frame, wav.frames + wav_block_frames));
    } else if (!wav.ended) {
        wav_render_frames(end_frame); // the file ends at the song's own end, to the frame
    }
    if (!wav_silent()) {
        for (int ch = 0; ch < 16; ++ch) {
            fluid_synth_cc(wav.synth.synth, ch, 64, 0);
            fluid_synth_cc(wav.synth.synth, ch, 123, 0);
        }
        const uint64_t limit = wav.frames + wav_max_release_us * wav_rate_hz / 1'000'000;
        while (wav.frames < limit && wav.frames < wav_max_frames && wav.write_errno == 0 &&
               !wav_silent())
            wav_render_frames(std::min(limit, wav.frames + wav_block_frames));
    }
    wav.ended = true;
    const uint64_t after = wav.frames > end_frame ? wav.frames - end_frame : 0;
    return after * 1'000'000 / wav_rate_hz;
}

// On the real clock a long quiet spell is rendered as it passes, not all at the next byte
// or at closing. It stays well behind the clock, so that a byte still on its way through
// the queue is never applied after its time was rendered. Once the sound after the latest
// byte has died away nothing more is rendered until a byte comes: the file does not grow
// while the music is stopped, and goes on seamlessly when it starts again.
void wav_render_idle() {
    constexpr uint64_t behind_us = 500'000;
    if (clock_is_virtual() || !wav.started || wav.ended) return;
    const uint64_t now = clock_now_us();
    const uint64_t upto =
        std::min(now - std::min(now, behind_us), wav.last_us + wav_max_release_us);
    const uint64_t target = synth_event_frame(wav_frame_at(upto));
    while (wav.frames < target && wav.write_errno == 0 && !wav_silent())
        wav_render_frames(std::min(target, wav.frames + wav_block_frames));
    std::fflush(wav.file); // the file grows as the performance goes on
}

void wav_discard() {
    wav.worker.stop();
    if (wav.file) std::fclose(wav.file);
    wav.file = nullptr;
    output_abort(wav.output);
    wav.output = nullptr;
    wav.synth.destroy();
}

int wav_open(const std::string& value, const std::string& path, bool, std::string* error) {
    if (path.empty()) {
        *error = midi_sink_message(value, "needs a file name: wav:FILE");
        return -1;
    }
    // The target first: one that cannot be written is refused before any work.
    std::string reason;
    OutputTarget target;
    if (!output_check(path, &target, &reason)) {
        *error = midi_sink_file_message(value, output_shown_name(path), reason);
        return -1;
    }
    std::string soundfont = midi_sink_choose_soundfont(value, "", error);
    if (soundfont.empty()) return -1;
    midi_sink_fluid_silence();
    wav.value = value;
    wav.path = output_shown_name(path);
    wav.output = output_open(path, &reason);
    wav.file = wav.output == nullptr ? nullptr : output_stdio(wav.output);
    if (wav.file == nullptr) {
        if (wav.output != nullptr) reason = error_text(errno);
        *error = midi_sink_file_message(value, output_shown_name(path), reason);
        output_abort(wav.output);
        wav.output = nullptr;
        return -1;
    }
    unsigned char header[44];
    synth_wav_header(header, 0,
                     wav_rate_hz); // a complete header from the start; the sizes come at close
    wav.write_errno = std::fwrite(header, 1, sizeof header, wav.file) == sizeof header ? 0 : EIO;
    wav.synth.soundfont = soundfont;
    if (!wav.synth.create(wav_rate_hz)) {
        *error =
            midi_sink_message(value, "cannot create the synthesizer: " + midi_sink_fluid_error());
        wav_discard();
        return -1;
    }
    wav.started = false;
    wav.ended = false;
    wav.start_us = 0;
    wav.last_us = 0;
    wav.frames = 0;
    wav.quiet = 0;
    // On the virtual clock the sender renders (in sample time), and the soundfont loads now.
    if (clock_is_virtual())
        wav.worker.start_inline([] { wav.synth.load_soundfont(); }, wav_take);
    else
        wav.worker.start([] { wav.synth.load_soundfont(); }, wav_take, wav_render_idle, nullptr,
                         MidiSinkWorker::Placing{wav_delay_us, false});
    return 0;
}

MidiSinkWorker& wav_worker() {
    return wav.worker;
}

int wav_close(uint64_t time_us, std::string* error) {
    wav.worker.stop();
    wav_release(time_us, true);
    unsigned char header[44];
    synth_wav_header(header, wav.frames, wav_rate_hz);
    errno = 0;
    if (wav.write_errno == 0 &&
        (std::fseek(wav.file, 0, SEEK_SET) != 0 || std::fwrite(header, 1, 44, wav.file) != 44))
        wav.write_errno = errno ? errno : EIO;
    if (std::fclose(wav.file) != 0 && wav.write_errno == 0) wav.write_errno = errno ? errno : EIO;
    wav.file = nullptr;
    OutputFile* output = wav.output;
    wav.output = nullptr;
    const std::string& value = wav.value;
    int result = 0;
    std::string reason;
    if (midi_sink_output_dropped()) {
        output_abort(output);
    } else if (wav.write_errno != 0) {
        output_abort(output);
        *error = midi_sink_file_message(value, wav.path, platform::error_text(wav.write_errno));
        result = -1;
    } else if (wav.synth.soundfont_failed) {
        // A WAV of silence is no render of the song: the old file stays.
        output_abort(output);
        *error = midi_sink_message(value, "soundfont " + wav.synth.soundfont +
                                              " could not be loaded: " + midi_sink_fluid_error());
        result = -1;
    } else if (output_commit(output, &reason) != 0) {
        *error = midi_sink_file_message(value, wav.path, reason);
        result = -1;
    }
    wav.synth.destroy();
    return result;
}

} // namespace

// Not sounding for closing's sake: the sink lets its notes go itself, after the last byte,
// so that the time of closing does not lengthen the file.
const MidiSinkOps midi_sink_wav{"wav",
                                false,
                                wav_open,
                                midi_sink_worker_has_room<wav_worker>,
                                midi_sink_worker_push<wav_worker>,
                                midi_sink_worker_withdraw<wav_worker>,
                                midi_sink_worker_flush<wav_worker>,
                                wav_close};

void midi_sink_wav_render_to(uint64_t now_us) {
    if (wav.worker.is_inline() && midi_sink_name() == "wav") wav_render_to(now_us);
}

uint64_t midi_sink_wav_release(uint64_t end_us) {
    if (midi_sink_name() != "wav") return 0;
    wav.worker.flush();
    return wav.worker.is_inline() ? wav_release(end_us, false) : 0;
}

} // namespace platform
