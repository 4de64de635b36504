// Pause, seek and suspend of a running song.
#include "player/transport.h"
#include "player/transport_test_hooks.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"
#include "player/song_map.h"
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

namespace {

// A seek the foreground has chased, for whoever applies it: the handler at its next
// interrupt, or the foreground where none comes.
struct Seek_plan {
    uint32_t tick = 0;
    uint32_t end = 0;    // the song's end: at or past it the song is over
    bool resume = false; // the song played when the seek was asked: it goes on after it
    Chase chase;
};

// The request slot. The foreground writes Plan only while the slot is free, then posts
// it; the one who takes the slot (the handler, or the foreground taking it back) applies
// Plan and marks it done; the foreground frees the slot once it is done.
enum : int { seek_free, seek_posted, seek_taken, seek_done };
std::atomic<int> Seek_slot{seek_free};
Seek_plan Plan;
std::atomic<uint64_t> Seeks_in_handler{0}; // seeks the handler applied, for the tests

// How long the foreground waits for the handler before it applies the seek itself, in
// milliseconds: far past the longest period of counter 0 and the dispatcher's lead.
constexpr int seek_wait_limit_ms = 250;

// The seek of Plan, with the handler's state in hand (inside the handler, or the
// foreground with interrupts off): the notes sounding let go, the file's sysex up to the
// target, each channel's state, the players, the tempo and the position there.
void apply_seek() {
    channels_silence();
    Chase& chase = Plan.chase;
    if (Plan.tick >= Plan.end) {
        // At or past the end: the song is over, nothing more is sent.
        for (track_state& t : Midi)
            t.pointer = nullptr;
        Played_ticks = Plan.end;
        Paused = false;
        return;
    }
    // Before the channels' state: a reset among them would undo it.
    for (const Event_step& e : chase.sysex)
        sysex_send(e);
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
        Chan[ch] = target;
    }
    for (size_t i = 0; i < chase.players.size() && i < std::size(Midi); ++i) {
        Midi[i] = chase.players[i];
        Midi_end[i] = chase.ends[i];
    }
    // The running period ends as written, inside the handler too: the ticks after the
    // target fall where they would after a seek between interrupts.
    if (chase.tempo != nullptr) {
        tempo_event(chase.tempo, Retime::from_next_period);
    } else {
        tempo_after_load();
        timer_retime(Retime::from_next_period);
    }
    Played_ticks = Plan.tick;
    Cnt = Tick_interrupts;
    Tick_zero = false; // the ticks up to the target have been chased
    if (Plan.resume) {
        pedal_back();
    } else {
        channels_silence(); // a chased pedal stays down in the state, up on the receiver
    }
}

// Whether an interrupt of the handler comes by itself: the real clock's dispatcher takes
// it while IRQ0 is open and vector 8 is the handler's.
bool handler_takes_interrupts() {
    if (platform::clock_is_virtual() || Suspended) return false;
    platform::disable();
    const bool open = (platform::inp(platform::pic_mask_port) & 0x01) == 0;
    platform::enable();
    return open && transport_running();
}

// The foreground's own application of the posted seek, when it takes the slot back
// before the handler took it. False: the handler has it.
bool take_back_and_apply() {
    int posted = seek_posted;
    if (!Seek_slot.compare_exchange_strong(posted, seek_taken, std::memory_order_acq_rel))
        return false;
    // What interrupts taken ahead still hold goes out before the seek's own bytes.
    platform::dispatcher_flush();
    platform::disable();
    apply_seek();
    platform::enable();
    Seek_slot.store(seek_done, std::memory_order_release);
    return true;
}

} // namespace

bool transport_take_requests() {
    int posted = seek_posted;
    if (Seek_slot.load(std::memory_order_acquire) != seek_posted ||
        !Seek_slot.compare_exchange_strong(posted, seek_taken, std::memory_order_acq_rel))
        return false;
    apply_seek();
    Seeks_in_handler.fetch_add(1, std::memory_order_relaxed);
    const bool goes_on = Plan.resume && Plan.tick < Plan.end;
    Seek_slot.store(seek_done, std::memory_order_release);
    return goes_on;
}

namespace {

bool seek_ask(uint32_t tick) {
    if (!transport_running() || Division <= 0) return false;
    // The chase reads the tracks only, while the song plays on.
    Plan.chase = Chase{};
    Plan.end = chase_to(tick, &Plan.chase);
    Plan.tick = tick;
    // The seek's players walk Ch_top's tracks, whichever the players walked before it.
    Playing_set = Ch_converted ? Track_set::converted : Track_set::loaded;
    // The song holds its place until the seek: what it played meanwhile would be cut off
    // at once by the seek's note-offs.
    Plan.resume = !Paused;
    Paused = true;
    stretch_from(tick); // the ticks after the target play at the percentage now
    Seek_slot.store(seek_posted, std::memory_order_release);
    return true;
}

void seek_settle() {
    // No interrupt took it: the foreground applies it (or the handler took it meanwhile,
    // and is about to be done).
    if (!take_back_and_apply()) {
        while (Seek_slot.load(std::memory_order_acquire) != seek_done)
            platform::delay(1);
    }
    const bool resume = Plan.resume && Plan.tick < Plan.end;
    Plan.chase = Chase{}; // its vectors are not kept between seeks
    Seek_slot.store(seek_free, std::memory_order_release);
    if (resume) release_handler();
}

} // namespace

void seek_to_tick(uint32_t tick) {
    if (!seek_ask(tick)) return;
    if (handler_takes_interrupts()) {
        for (int waited = 0; waited < seek_wait_limit_ms; ++waited) {
            if (Seek_slot.load(std::memory_order_acquire) == seek_done) break;
            platform::delay(1);
        }
    }
    seek_settle();
}

bool seek_post(uint32_t tick) {
    return seek_ask(tick);
}

void seek_finish() {
    seek_settle();
}

uint64_t seeks_applied_by_handler() {
    return Seeks_in_handler.load(std::memory_order_relaxed);
}

void seek_by(int64_t us) {
    if (!transport_running() || Division <= 0) return;
    platform::disable();
    const uint32_t now = Played_ticks;
    platform::enable();
    // By the time the status line shows: the song's time as it has been played, each
    // stretch at its tempo percentage, the ticks ahead at the percentage now. The line's
    // time then moves by the step.
    const Song_map& map = song_map();
    const std::vector<Tempo_stretch>& stretches = played_stretches();
    const int64_t at = static_cast<int64_t>(map.played_us(now, stretches)) + us;
    const uint64_t target = at <= 0 ? 0 : map.played_ticks(static_cast<uint64_t>(at), stretches);
    seek_to_tick(static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX)));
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
    Seek_slot.store(seek_free);
    Plan.chase = Chase{};
    song_map_forget();
}
