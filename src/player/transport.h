// The player's transport: pause and resume, seek with the channels' state chased, the
// song's time by its song map (player/song_map.h), and the silence kept while the process is
// suspended.
#pragma once

#include <cstdint>

#include "player/channels.h"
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
// ticks up to it), sending nothing: each channel's state, and the tempo event last met
// (null: none). The players in Midi are left where the walk stopped, ready to go on
// from there. Returns the song's end, the tick in which its last track ends.
struct Chase {
    Channel_state channel[channel_count];
    const unsigned char* tempo = nullptr;
};
uint32_t chase_to(uint32_t tick, Chase* out);

// Left/Right: moves the position of a running song by us (negative: back). Notes
// sounding are turned off; the channels' state and the tempo at the target are sent, no
// note; the song then goes on from there (paused when it was). Before the start is the
// start; at or past the end the song ends.
void seek_by(int64_t us);
// The same to a tick (the state after that many ticks of play).
void seek_to_tick(uint32_t tick);

// Suspend and resume of the process: the music stops as at a pause, the sustain and
// notes are let go on every channel (CC 64 and 123), and the timer interrupt is masked;
// on resume the interrupt comes back and a song that was playing goes on.
void transport_suspend();
void transport_resume();

// Forgets the pause, the suspension and the song map (a new song, or a test).
void transport_reset();
