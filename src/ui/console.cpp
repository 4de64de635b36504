// The player console: the key loop and the silencing of notes after playback.
#include <cstdint>

#include "convert/convert.h"
#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/machine/pic8259.h"
#include "player/player.h"
#include "player/transport.h"
#include "smf/smf.h"
#include "ui/channel_view.h"
#include "ui/ui.h"

namespace {

constexpr int key_leave = 255; // ends the key loop
constexpr uint8_t control_change = 0xB0;
constexpr uint8_t sustain_pedal = 64;
constexpr uint8_t all_notes_off = 123;
constexpr unsigned reset_wait_ms = 100;

// Set by a start of playback from the key loop, cleared when notes_off has silenced it.
bool Sounding = false;

// The tick handler reads converted tracks from the work buffer, which a new conversion
// rewrites; the loaded file's tracks are never written and may go on playing.
bool playing_converted_tracks() {
    return get_vector(platform::pic_timer_vector) == timer_int &&
           Playing_set == Track_set::converted;
}

// The converter reads the loaded file's first track and writes only the work buffer; it
// refuses by itself when nothing is loaded.
void convert_loaded_file() {
    // smf98 converts no file longer than it loads: one past its limit is refused here.
    if (Header != nullptr && Loaded_size > Read_limit) {
        platform::gotoxy(10, 1);
        platform::printf("file is over %ld bytes: nothing written", Read_limit);
        return;
    }
    if (playing_converted_tracks()) {
        end_play();
        notes_off();
    }
    format_convert();
}

// Stopped, the timer is parked: left running with its interrupt masked, it would wake
// the machine at the tick rate for nothing.
void stop_play() {
    end_play();
    notes_off();
    park_timer();
}

// A tempo key reprograms the timer even when nothing plays; stopped, it is parked again
// at once (TEMPO keeps the change for the next start).
void tempo_key(void (*change)()) {
    change();
    if (get_vector(platform::pic_timer_vector) != timer_int) park_timer();
}

} // namespace

Player_exit On_play_exit = Player_exit::leave;
bool Loop_song = false;
bool Advance_at_end = false;
const unsigned char* Reset_sysex = nullptr;
int Reset_length = 0;

void restart_play() {
    end_play();
    if (Sounding) notes_off(); // a restart never sends the notes' own note-offs
    transport_reset();         // a start is never paused
    channels_reset();
    if (Reset_length > 0) {
        for (int i = 0; i < Reset_length; ++i)
            midi_out(Reset_sysex[i]);
        platform::delay(reset_wait_ms); // the module needs the time to reset
    }
    play();
    Sounding = true;
}

void on_play() {
    int key = 0;
    On_play_exit = Player_exit::leave;
    while (key != key_leave) {
        key = platform::getch();
        if (key == platform::key_esc || key == 'q') {
            key = key_leave;
        } else if (key == '>' || key == platform::key_page_down) {
            On_play_exit = Player_exit::next;
            key = key_leave;
        } else if (key == '<' || key == platform::key_page_up) {
            On_play_exit = Player_exit::previous;
            key = key_leave;
        } else if (key == key_song_end) {
            // One posted for an end that a start or a seek has left since is passed over.
            if (transport_at_end()) {
                song_end_taken();
                if (Loop_song) {
                    restart_play();
                } else if (Advance_at_end) {
                    On_play_exit = Player_exit::song_end;
                    key = key_leave;
                }
            }
        } else if (key >= '0' && key <= '9') {
            view_leave();
            dump_buffer(key - '0');
        } else if (key >= 'a' && key <= 'f') {
            view_leave();
            dump_buffer(key - 'a' + 10);
        } else if (key == 't') {
            dump_track_by_number();
        } else if (key == '@') {
            view_leave();
            dump_header();
        } else if (key == 's') {
            restart_play();
        } else if (key == 'z') {
            stop_play();
        } else if (key == ']') {
            tempo_key(tempo_up);
        } else if (key == ':') {
            tempo_key(tempo_down);
        } else if (key == 'p') {
            view_leave();
            convert_loaded_file();
        } else {
            transport_key(key);
        }
    }
}

void player_console_reset() {
    Sounding = false;
    On_play_exit = Player_exit::leave;
    Loop_song = false;
    Advance_at_end = false;
    Reset_sysex = nullptr;
    Reset_length = 0;
    view_reset();
    watch_reset();
    transport_reset();
    channels_reset();
}

void notes_off() {
    if (!Sounding) return;
    Sounding = false;
    for (int ch = 0; ch < 16; ++ch) {
        for (uint8_t controller : {sustain_pedal, all_notes_off}) {
            midi_out(static_cast<uint8_t>(control_change | ch));
            midi_out(controller);
            midi_out(0);
        }
    }
}
