// The player console: the key loop and the header and track dumps.
#include <cstdint>
#include <functional>

#include "convert/convert.h"
#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

constexpr int key_leave = 255; // ends the key loop
constexpr int status_colour = 160;
constexpr uint8_t control_change = 0xB0;
constexpr uint8_t sustain_pedal = 64;
constexpr uint8_t all_notes_off = 123;

// Set by a start of playback from the key loop, cleared when notes_off has silenced it.
bool Sounding = false;

bool in_work_buffer(const unsigned char* p) {
    if (p == nullptr || F_buff == nullptr) return false;
    std::less_equal<const unsigned char*> le;
    std::less<const unsigned char*> lt;
    return le(F_buff, p) && lt(p, F_buff + Buffer_size);
}

// The tick handler reads converted tracks from the work buffer, which a new conversion
// rewrites; the loaded file's tracks are never written and may go on playing.
bool playing_from_work_buffer() {
    if (get_vector(8) != timer_int) return false;
    bool hit = false;
    platform::disable(); // Midi is the handler's while it runs
    for (const track_state& t : Midi)
        hit = hit || in_work_buffer(t.pointer);
    platform::enable();
    return hit;
}

// The converter reads the loaded file's first track and writes only the work buffer; it
// refuses by itself when nothing is loaded.
void convert_loaded_file() {
    if (playing_from_work_buffer()) {
        end_play();
        notes_off();
    }
    format_convert();
}

void stop_play() {
    end_play();
    notes_off();
}

const unsigned char* loaded_end() {
    return Buffer_top + Loaded_size;
}

// One past the last byte the header dump shows: the byte before the first track's MTrk
// tag. Without a track, the end of the header chunk. Never past the loaded data.
const unsigned char* header_dump_end() {
    const unsigned char* limit = loaded_end();
    const unsigned char* end = nullptr;
    if (Src_top[0] != nullptr) {
        end = Src_top[0] - 8;
    } else if (limit - Header >= 8) {
        const uint32_t length = uint32_t(Header[4]) << 24 | uint32_t(Header[5]) << 16 |
                                uint32_t(Header[6]) << 8 | uint32_t(Header[7]);
        end = length > uint32_t(limit - Header - 8) ? limit : Header + 8 + length;
    } else {
        end = limit;
    }
    if (end > limit) end = limit;
    return end < Header ? Header : end;
}

bool is_end_of_track(const unsigned char* ptr, const unsigned char* end) {
    return end - ptr >= 3 && ptr[0] == 0xFF && ptr[1] == 0x2F && ptr[2] == 0x00;
}

} // namespace

void restart_play() {
    if (!Sounding) {
        start_play();
    } else {
        end_play();
        notes_off();
        play(); // start_play is end_play then play
    }
    Sounding = true;
}

void on_play() {
    int key = 0;
    while (key != key_leave) {
        key = platform::getch();
        if (key == platform::key_esc || key == 'q') {
            key = key_leave;
        } else if (key >= '0' && key <= '9') {
            dump_buffer(key - '0');
        } else if (key >= 'a' && key <= 'f') {
            dump_buffer(key - 'a' + 10);
        } else if (key == '@') {
            dump_header();
        } else if (key == 's') {
            restart_play();
        } else if (key == 'z') {
            stop_play();
        } else if (key == ']') {
            tempo_up();
        } else if (key == ':') {
            tempo_down();
        } else if (key == 'p') {
            convert_loaded_file();
        }
    }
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

void dump_header() {
    platform::textreverse(0);
    platform::clrscr();
    platform::printf("**** Header list ****\n");
    if (Header == nullptr || Buffer_top == nullptr || Header < Buffer_top || Header >= loaded_end())
        return; // nothing loaded: the title alone
    const unsigned char* end = header_dump_end();
    for (const unsigned char* ptr = Header; ptr < end; ++ptr)
        platform::printf("%02x  ", *ptr);
}

void dump_buffer(int ch) {
    const unsigned char* ptr = (ch >= 0 && ch < 16) ? Ch_top[ch] : nullptr;
    const unsigned char* end = (ch >= 0 && ch < 16) ? Ch_end[ch] : nullptr;
    platform::textreverse(0);
    platform::clrscr();
    platform::gotoxy(1, 1);
    platform::printf("\n*** Ch%2d ***\n", ch);
    if (ptr == nullptr || end == nullptr) return;

    // The track's first delta time, however many bytes it has.
    while (ptr < end && *ptr >= 0x80)
        platform::printf("%02x ", *ptr++);
    if (ptr == end) return;
    platform::printf("%02x\n", *ptr++);

    while (ptr < end) {
        if (platform::kbhit() && platform::getch() == platform::key_return) return;
        // The event and the delta time after it, as far as the track's data reaches.
        int n = size_of_ptr(ptr, end);
        if (n > end - ptr) n = int(end - ptr);
        if (n < 1) n = 1;
        int i = 0;
        if (ptr[0] >= 0x80) {
            platform::textcolor(status_colour);
            platform::cprintf("%02x ", ptr[0]);
            i = 1;
        } else {
            platform::printf("   ");
        }
        for (; i < n; ++i)
            platform::printf("%02x ", ptr[i]);
        if (is_end_of_track(ptr, end)) return;
        ptr += n;
        if (ptr >= end) return; // the data ends inside this row
        platform::printf("\n");
    }
}
