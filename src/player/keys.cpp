// smf98play's keys beside the key loop's own: pause, seek, loop and the channel view, and
// the watch that wakes the key loop when a song ends.
#include "platform/console/conio.h"
#include "player/channel_view.h"
#include "player/player.h"
#include "player/transport.h"

namespace {

constexpr int64_t seek_step_us = 5'000'000;

bool End_posted = false; // key_song_end is posted for the song's end now standing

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
    End_posted = false;
}

void player_watch() {
    view_draw();
    const bool at_end = transport_at_end();
    if (at_end && !End_posted) platform::console_post_key(key_song_end);
    End_posted = at_end;
}
