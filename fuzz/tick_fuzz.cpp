// Plays arbitrary track bytes through the tick handler under the test clock: the machine's
// interrupt controller, timer and MPU-401 board, with a recording sink. Each track lies
// in a block of exactly its own size, so any read past a track is caught.
//
// Input: a Standard MIDI File (from "MThd": its division and up to sixteen MTrk chunks,
// each cut at the end of the input), or raw tracks: byte 0 gives the number of tracks (1
// to 16) and bytes 1 and 2 the division; the rest is cut into that many tracks at the
// byte sequence "|T|" or, without it, evenly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "midiout/midiout.h"
#include "platform/devices/mpu401.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

constexpr int max_ticks = 512; // ticks in which a track is due

void stop_machine() {
    platform::mpu_shutdown();
    platform::pit_shutdown();
    platform::pic_shutdown();
    platform::midi_sink_close();
}

void start_machine() {
    platform::machine_boot_vectors();
    platform::cpu_reset();
    platform::clock_use_virtual(true);
    platform::midi_sink_open_recorder();
    platform::machine_connect_sinks();
    platform::pic_init();
    platform::pit_init();
    platform::mpu_init();
    // Registered after the bus exists, so the devices leave it before it goes.
    std::atexit(stop_machine);
    set_midi_boad();
    Midi_IF = 1;
}

std::vector<std::vector<uint8_t>> split_tracks(const uint8_t* data, size_t size, int tracks) {
    std::vector<std::vector<uint8_t>> out;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    for (int i = 0; i < tracks; ++i) {
        const uint8_t* cut = end;
        if (i + 1 < tracks) {
            const uint8_t* mark =
                static_cast<const uint8_t*>(memmem(p, static_cast<size_t>(end - p), "|T|", 3));
            cut = mark != nullptr ? mark : p + (end - p) / (tracks - i);
        }
        out.emplace_back(p, cut);
        p = cut;
        if (p + 3 <= end && std::memcmp(p, "|T|", 3) == 0) p += 3;
    }
    return out;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The tracks of a file as the loader finds them: chunks in a row after the header.
std::vector<std::vector<uint8_t>> file_tracks(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    size_t p = 8 + size_t{be32(data + 4)};
    while (out.size() < 16 && p + 8 <= size && std::memcmp(data + p, "MTrk", 4) == 0) {
        const size_t length = std::min<size_t>(be32(data + p + 4), size - p - 8);
        out.emplace_back(data + p + 8, data + p + 8 + length);
        p += 8 + length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        start_machine();
        started = true;
    }
    if (size < 3) return 0;
    std::vector<std::vector<uint8_t>> parts;
    if (size >= 14 && std::memcmp(data, "MThd", 4) == 0) {
        Division = static_cast<int16_t>(data[12] << 8 | data[13]);
        parts = file_tracks(data, size);
    } else {
        Division = static_cast<int16_t>(data[1] << 8 | data[2]);
        parts = split_tracks(data + 3, size - 3, data[0] % 16 + 1);
    }
    TEMPO = 1048576;
    tempo_after_load();

    // Exact-size blocks: ASan reports any byte read at or past a track's end.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    for (int i = 0; i < 16; ++i) {
        Ch_top[i] = Ch_end[i] = nullptr;
        if (i >= static_cast<int>(parts.size())) continue;
        const auto& part = parts[static_cast<size_t>(i)];
        blocks.push_back(std::make_unique<uint8_t[]>(part.size() + (part.empty() ? 1 : 0)));
        std::copy(part.begin(), part.end(), blocks.back().get());
        Ch_top[i] = blocks.back().get();
        Ch_end[i] = Ch_top[i] + part.size();
    }

    platform::midi_sink_clear_recorded();
    Midi_IF = 0; // no board reset in start_play: it only costs time here
    start_play();
    Midi_IF = 1;
    for (int tick = 0; tick < max_ticks; ++tick) {
        // Ticks in which no track is due only count down: skip them, as that many ticks
        // would, so long delta times cost nothing.
        uint32_t idle = UINT32_MAX;
        for (const track_state& t : Midi)
            if (t.pointer != nullptr) idle = std::min(idle, t.time - 1);
        if (idle != UINT32_MAX)
            for (track_state& t : Midi)
                if (t.pointer != nullptr) t.time -= idle;
        platform::dispatcher_run_interrupts(8);
        bool all = true;
        for (int i = 0; i < 16; ++i) {
            const track_state& t = Midi[i];
            if (t.pointer == nullptr) continue;
            all = false;
            // A waiting track is never at 0 (the next decrement would wrap), and its
            // pointer stays inside its own data.
            if (t.time == 0 || t.pointer < Ch_top[i] || t.pointer > Midi_end[i]) __builtin_trap();
        }
        if (all) break;
    }
    // The handler never leaves an interrupt in service or the CPU's interrupts off.
    if (platform::pic_irq0_in_service() || !platform::interrupts_enabled()) __builtin_trap();
    Midi_IF = 0;
    end_play();
    for (int i = 0; i < 16; ++i)
        Ch_top[i] = Ch_end[i] = nullptr;
    for (track_state& t : Midi)
        t = track_state{};
    return 0;
}
