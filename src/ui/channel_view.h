// The channel view on the rows the dumps use: one row a channel (its instrument by General
// MIDI name, the notes sounding, volume and pan, mute and solo), and the latest text.
#pragma once

extern bool View_on;     // the view is shown
extern int View_channel; // the chosen channel, 0 to 15

// The General MIDI name of a program (0 to 127).
const char* gm_instrument(int program);

// v: shows the view, or leaves it.
void view_toggle();
// Leaves the view (a dump takes the rows).
void view_leave();
// Up/Down choose a channel; m mutes or unmutes it, o solos it or ends the solo. A mute
// or solo lets go the notes it silences.
void view_up();
void view_down();
void view_mute();
void view_solo();
// Draws the view when it is on. Foreground only: called between keys, many times a
// second.
void view_draw();
// The view off, the first channel chosen, no mute or solo.
void view_reset();
