// The player's dumps: the header chunk and one track, in hex.
#include <algorithm>
#include <cstdint>

#include "platform/console/conio.h"
#include "player/player.h"
#include "smf/smf.h"
#include "ui/ui.h"

namespace {

constexpr int status_colour = 160;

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
        const uint32_t length = read_be32(Header + 4);
        end = length > uint32_t(limit - Header - 8) ? limit : Header + 8 + length;
    } else {
        end = limit;
    }
    if (end > limit) end = limit;
    return end < Header ? Header : end;
}

} // namespace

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

namespace {

// One row of the track dump: the bytes from `from` to `to` (an event and the delta time
// after it), a status byte in colour in the first column, three blanks there for an event
// under running status.
void dump_row(const unsigned char* from, const unsigned char* to) {
    const unsigned char* ptr = from;
    if (ptr[0] >= 0x80) {
        platform::textcolor(status_colour);
        platform::cprintf("%02x ", *ptr++);
    } else {
        platform::printf("   ");
    }
    for (; ptr < to; ++ptr)
        platform::printf("%02x ", *ptr);
}

} // namespace

void dump_buffer(int ch) {
    const bool listed = ch >= 0 && static_cast<size_t>(ch) < Ch_top.size();
    const unsigned char* ptr = listed ? Ch_top[ch] : nullptr;
    const unsigned char* end = listed ? Ch_end[ch] : nullptr;
    platform::textreverse(0);
    platform::clrscr();
    platform::gotoxy(1, 1);
    platform::printf("\n*** Ch%2d ***\n", ch);
    if (ptr == nullptr || end == nullptr) return;

    // The track's first delta time, however many bytes it has.
    const Vlq first = read_first_delta(ptr, end);
    for (size_t i = 0; i + 1 < first.length && ptr < end; ++i)
        platform::printf("%02x ", *ptr++);
    if (!first.whole) return;
    platform::printf("%02x\n", *ptr++);

    // The dump measures as smf98's did, from the running status the last measurement left,
    // and leaves its own there.
    Track_walk walk(Ch_top[ch], end, Status);
    Walk_event ev{};
    // Before each row a waiting key is read (RETURN stops the dump), none past the data.
    while (walk.position() < end) {
        if (platform::kbhit() && platform::getch() == platform::key_return) break;
        if (!walk.next(&ev)) {
            // The end-of-track row shows the bytes after it as a delta time; an event cut
            // off by the end of the data shows what there is of it.
            const unsigned char* at = walk.position();
            if (walk.at_end_of_track()) {
                dump_row(at, at + std::min<long>(size_of_ptr(at, end), end - at));
            } else if (walk.cut_off()) {
                dump_row(at, end);
            }
            break;
        }
        dump_row(ev.at, walk.position());
        if (walk.position() >= end) break; // the data ends inside this row
        platform::printf("\n");
    }
    Status = walk.status();
}

namespace {

// Row 1 blanked, the cursor at its start.
void row_one() {
    platform::gotoxy(1, 1);
    platform::printf("%*s", platform::screen_cols, "");
    platform::gotoxy(1, 1);
}

// The track number typed: decimal digits, blanks around them allowed. -1 for anything else.
long parse_track_number(const char* text) {
    while (*text == ' ')
        ++text;
    long n = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        if (n > 100'000'000) return -1; // more tracks than a file can hold
        n = n * 10 + (*text - '0');
    }
    while (*text == ' ')
        ++text;
    return digits > 0 && *text == '\0' ? n : -1;
}

} // namespace

void dump_track_by_number() {
    row_one();
    platform::printf("track=");
    char text[12] = {};
    platform::gets(text, sizeof text);
    const long n = parse_track_number(text);
    const int count = tracks_in_use();
    if (n >= 0 && n < count) {
        dump_buffer(static_cast<int>(n));
        return;
    }
    row_one();
    if (count == 0) {
        platform::printf("no track %s: no tracks loaded", text);
    } else {
        platform::printf("no track %s: tracks 0 to %d", text, count - 1);
    }
}
