// What smf98play is playing and where it stands, for the status line below the 25 rows.
#pragma once

#include <cstdint>
#include <string>

#include "ui/status_line.h"

// The state of the tracks in Ch_top now. Call in the foreground with interrupts on.
Song_status song_status();
// Forgets what song_status learnt of the tracks: call after every load.
void song_status_forget();
// The status line's state as at program start.
void status_reset();
