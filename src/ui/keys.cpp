// smf98play's keys beside the key loop's own: pause, seek, loop and the channel view, and
// the watch that wakes the key loop when a song ends.
#include "platform/console/conio.h"
#include "player/player.h"
#include "player/transport.h"
#include "ui/channel_view.h"
#include "ui/ui.h"

namespace {

constexpr int64_t seek_step_us = 5'000'000;

// The key loop has taken the song's end now standing.
bool End_taken = false;
// Watch calls since key_song_end was last posted for it (-1: not posted). A track dump
// that polls the keyboard swallows keys, so an end not taken is posted again after a while.
int Since_post = -1;
constexpr int repost_after = 20; // about a second of idle calls

} // namespace

bool transport_key(int key) {
    if (key == ' ') {
        toggle_pause();
    } else if (key == platform::key_left) {
        seek_by(-seek_step_us);
    } else if (key == platform::key_right) {
        seek_by(seek_step_us);
    } else if (key == 'l') {
        Loop_song = !Loop_song;
    } else if (key == 'v') {
        view_toggle();
    } else if (View_on && key == platform::key_up) {
        view_up();
    } else if (View_on && key == platform::key_down) {
        view_down();
    } else if (View_on && key == 'm') {
        view_mute();
    } else if (View_on && key == 'o') {
        view_solo();
    } else {
        return false;
    }
    view_draw();
    return true;
}

void watch_reset() {
    End_taken = false;
    Since_post = -1;
}

void song_end_taken() {
    End_taken = true;
}

void player_watch() {
    view_draw();
    if (!transport_at_end()) {
        watch_reset();
        return;
    }
    if (End_taken) return;
    if (Since_post >= 0 && ++Since_post < repost_after) return;
    platform::console_post_key(key_song_end);
    Since_post = 0;
}
