// The player's screens: the key loop on_play with smf98play's transport keys and the
// watch for a song's end, the silencing of notes after playback, and the dumps.
#pragma once

#include "player/player.h"

void on_play();
// Why on_play returned: ESC or q, > or PageDown, < or PageUp, or a song that ended (not
// looped) while the player's watch was on.
enum class Player_exit { leave, next, previous, song_end };
extern Player_exit On_play_exit;
// l: the song starts again when it ends.
extern bool Loop_song;
// A song that ends (not looped) ends on_play with Player_exit::song_end: a playlist plays.
extern bool Advance_at_end;
// Sent before every start from the beginning, then 100 ms of quiet: a sound module's
// reset (none: length 0).
extern const unsigned char* Reset_sysex;
extern int Reset_length;
// The key the watch posts when a playing song has ended.
constexpr int key_song_end = 0x1F0;
// Keys of smf98play's transport (pause, seek, loop, the channel view): true when the key
// was one of them and was done.
bool transport_key(int key);
// Between keys, from the console's idle routine: redraws the channel view and posts
// key_song_end when a playing song has ended, until the key loop has taken it.
void player_watch();
void watch_reset(); // the watch as at start: no song's end seen
// The key loop took key_song_end for the end now standing: it is not posted again.
void song_end_taken();
// The key loop's state as at program start (the record of a playback that sounds, the
// loop, the view, the watch).
void player_console_reset();
// What s does in on_play: a start from the beginning; notes that a running playback left
// on are silenced first, since the restart never sends their note-offs.
void restart_play();
// Sustain off and All Notes Off on every channel, once after playback from on_play has
// stopped: the engine sends no note-offs when it stops. Call with playback stopped.
void notes_off();
void dump_header();
void dump_buffer(int ch);
// What t does in on_play: asks "track=" on row 1 and dumps the track of that number, or
// says on row 1 that there is none.
void dump_track_by_number();
