// Pause, seek and suspend of a running song.
#include "player/transport.h"

#include <iterator>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

constexpr uint8_t sustain = 64;
constexpr uint8_t all_notes_off = 123;

bool Suspended = false;       // the process was stopped: the timer interrupt is masked
bool Resume_after = false;    // a song played when the process was stopped
bool Irq0_was_masked = false; // IRQ0's mask bit before the suspension masked it

// Holds the handler still: from here on its interrupts count nothing and send nothing.
// An interrupt taken ahead of its deadline before that may still hold its bytes: the
// machine lets them out before the caller sends anything of its own.
void hold_handler() {
    platform::disable();
    Paused = true;
    platform::enable();
    platform::dispatcher_flush();
}

void release_handler() {
    platform::disable();
    Paused = false;
    platform::enable();
}

// The sustain pedal back down where the channel's state has it: pausing let it go.
void pedal_back() {
    for (int ch = 0; ch < channel_count; ++ch) {
        if (Chan[ch].controller[sustain] < 64) continue;
        midi_out(static_cast<uint8_t>(0xB0 | ch));
        midi_out(sustain);
        midi_out(static_cast<uint8_t>(Chan[ch].controller[sustain]));
    }
}

} // namespace

bool transport_running() {
    return get_vector(platform::pic_timer_vector) == timer_int;
}

bool transport_at_end() {
    if (!transport_running()) return false;
    platform::disable();
    bool finished = true;
    for (const track_state& t : Midi)
        finished = finished && t.pointer == nullptr;
    platform::enable();
    return finished;
}

void pause_play() {
    if (!transport_running() || Paused) return;
    hold_handler();
    channels_silence();
}

void resume_play() {
    if (!transport_running() || !Paused || Suspended) return;
    pedal_back();
    release_handler();
}

void toggle_pause() {
    if (Paused) {
        resume_play();
    } else {
        pause_play();
    }
}

void seek_to_tick(uint32_t tick) {
    if (!transport_running() || Division <= 0) return;
    const bool was_paused = Paused;
    hold_handler();
    channels_silence();
    Chase chase;
    const uint32_t end = chase_to(tick, &chase); // the players now stand at tick
    if (tick >= end) {
        // At or past the end: the song is over, nothing more is sent.
        platform::disable();
        for (track_state& t : Midi)
            t.pointer = nullptr;
        Played_ticks = end;
        Paused = false;
        platform::enable();
        return;
    }
    for (int ch = 0; ch < channel_count; ++ch) {
        Channel_state& target = chase.channel[ch];
        channel_send_state(ch, target, Chan[ch]);
        // What the receiver holds now; what was ever sent stays touched.
        for (int n = 0; n < 128; ++n)
            target.touched[n] = target.touched[n] || Chan[ch].touched[n];
        target.program_touched = target.program_touched || Chan[ch].program_touched;
        target.bend_touched = target.bend_touched || Chan[ch].bend_touched;
        target.pressure_touched = target.pressure_touched || Chan[ch].pressure_touched;
        target.selection_touched = target.selection_touched || Chan[ch].selection_touched;
        for (uint8_t& v : target.velocity)
            v = 0;
        platform::disable(); // the handler writes Chan while it runs
        Chan[ch] = target;
        platform::enable();
    }
    platform::disable();
    if (chase.tempo != nullptr) {
        tempo_event(chase.tempo);
    } else {
        tempo_after_load();
        timer_retime();
    }
    Played_ticks = tick;
    Cnt = Tick_interrupts;
    Tick_zero = false; // the ticks up to the target have been chased
    platform::enable();
    if (was_paused) {
        channels_silence(); // a chased pedal stays down in the state, up on the receiver
        return;
    }
    pedal_back();
    release_handler();
}

void seek_by(int64_t us) {
    if (!transport_running() || Division <= 0) return;
    platform::disable();
    const uint32_t now = Played_ticks;
    platform::enable();
    const int64_t at = static_cast<int64_t>(song_ticks_to_us(now)) + us;
    seek_to_tick(at <= 0 ? 0 : song_us_to_ticks(static_cast<uint64_t>(at)));
}

void transport_suspend() {
    if (Suspended) return;
    const bool running = transport_running();
    Resume_after = running && !Paused;
    if (running) {
        pause_play();
        // As at a stop: whatever the receiver still holds is let go too.
        for (int ch = 0; ch < channel_count; ++ch) {
            for (uint8_t controller : {sustain, all_notes_off}) {
                midi_out(static_cast<uint8_t>(0xB0 | ch));
                midi_out(controller);
                midi_out(0);
            }
        }
    }
    // The timer is stopped: no interrupt is taken while the process is away.
    platform::disable();
    const uint8_t mask = platform::inp(platform::pic_mask_port);
    Irq0_was_masked = mask & 0x01;
    platform::outp(platform::pic_mask_port, mask | 0x01);
    platform::enable();
    Suspended = true;
}

void transport_resume() {
    if (!Suspended) return;
    Suspended = false;
    platform::disable();
    const uint8_t mask = platform::inp(platform::pic_mask_port);
    platform::outp(platform::pic_mask_port, Irq0_was_masked ? mask | 0x01 : mask & ~0x01);
    platform::enable();
    if (Resume_after) resume_play();
    Resume_after = false;
}

void transport_reset() {
    Paused = false;
    Suspended = false;
    Resume_after = false;
    Irq0_was_masked = false;
    song_map_forget();
}
