// The player's transport: pause and resume, seek with the channels' state chased, the
// song's time by its song map (player/song_map.h), and the silence kept while the process is
// suspended.
#pragma once

#include <cstdint>
#include <vector>

#include "player/channels.h"
#include "player/player.h"
#include "player/song_map.h"

// The handler is installed: a song plays, is paused, or has played to its end.
bool transport_running();
// Every track has finished while the handler runs.
bool transport_at_end();

// Space: pauses a running song (note-off for the notes sounding, the position and the
// tempo hold), or resumes a paused one at the same tick.
void toggle_pause();
void pause_play();
void resume_play();

// The song in Ch_top walked by the tick handler's steps to tick (the events due in the
// ticks up to it), sending nothing: each channel's state, the tempo event last met (null:
// none), the file's 0xF0 events and 0xF7 escapes met on the way in the order the handler
// would have sent them (only with Send_sysex), and every track's player as it stands after
// the walk, ready to go on from there. Returns the song's end, the tick in which its last
// track ends. Reads the tracks only: the handler may play meanwhile.
struct Chase {
    Channel_state channel[channel_count];
    const unsigned char* tempo = nullptr;
    std::vector<Event_step> sysex;
    std::vector<track_state> players; // one per track of Ch_top
    std::vector<unsigned char*> ends; // and its end, for Midi_end
};
uint32_t chase_to(uint32_t tick, Chase* out);

// Left/Right: moves the position of a running song by us (negative: back) of its time as
// it has been played, the time the status line shows (after a change of the tempo
// percentage each stretch at its own, the ticks ahead at the percentage now). Notes
// sounding are turned off; the file's sysex before the target (with Send_sysex), then
// the channels' state and the tempo at the target are sent, no note; the song then goes
// on from there (paused when it was). Before the start is the start; at or past the end
// the song ends.
void seek_by(int64_t us);
// The same to a tick (the state after that many ticks of play). The foreground chases,
// holds the song where it is and asks; the tick handler applies the seek at its next
// interrupt, and the call returns once it has. Where no interrupt comes by itself (the
// virtual clock, a suspended process) or none has come in a while, the foreground
// applies it with interrupts held off, by the same steps.
void seek_to_tick(uint32_t tick);

// For the tick handler, first thing in every interrupt, paused or not: applies a seek
// the foreground asked for. True when it did and the song goes on from there: the
// interrupt then counts, though the song stays paused until the foreground lets it go.
bool transport_take_requests();

// Suspend and resume of the process: the music stops as at a pause, the sustain and
// notes are let go on every channel (CC 64 and 123), and the timer interrupt is masked;
// on resume the interrupt comes back and a song that was playing goes on.
void transport_suspend();
void transport_resume();

// Forgets the pause, the suspension and the song map (a new song, or a test).
void transport_reset();
