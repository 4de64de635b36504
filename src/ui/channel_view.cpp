// The channel view: drawn from the foreground from a copy of the channels' state that
// the tick handler keeps.
#include "ui/channel_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/console/conio.h"
#include "platform/machine/cpu.h"
#include "platform/text/written.h"
#include "player/channels.h"

bool View_on = false;
int View_channel = 0;

namespace {

// The view's rows: the title, the sixteen channels, the latest text. It stands from row 1,
// or lower on a terminal that cuts the screen's first rows off, so that it shows; on a
// terminal of fewer rows than the view, from row 8, its chosen channel's row kept shown.
constexpr int view_rows = 18;
int First_row = 1;

int view_top() {
    // By how many rows show, not which: the rows shown move up to the chosen channel.
    const platform::Screen_shown shown = platform::console_screen_shown();
    const int rows_shown = std::max(0, shown.last_row - shown.first_row + 1);
    return std::clamp(platform::screen_rows + 1 - rows_shown, 1,
                      platform::screen_rows - view_rows + 1);
}
constexpr int bar_width = 32; // the notes' bar, in 80 columns
constexpr int name_width = 24;
// The row's columns but for the bar and the name: "> 1 ", " ", " 100  64 mute solo".
constexpr int fixed_width = 4 + 1 + 18;

// The lyric's columns after " text: " in 79: the screen's 80 columns are all the view has,
// on a wider terminal too.
constexpr int text_columns = 72;
constexpr int text_label = 7; // " text: "

// On a terminal narrower than the screen the bar, then the instrument's name, give way
// (down to a few columns), so that volume, pan, mute and solo show; the lyric ends at the
// terminal's edge.
struct Row_widths {
    int cols = 79; // of the row: the screen's, but for its last column
    int bar = bar_width;
    int name = name_width;
    int text = text_columns;
};
Row_widths Drawn_widths;

Row_widths row_widths() {
    Row_widths w;
    w.cols = std::min(platform::screen_cols - 1, platform::console_cols());
    w.bar = std::clamp(w.cols - fixed_width - name_width, 4, bar_width);
    w.name = std::clamp(w.cols - fixed_width - w.bar, 8, name_width);
    w.text = std::clamp(w.cols - text_label, 0, text_columns);
    return w;
}
constexpr int colour_cyan = 160;
constexpr int colour_white = 224;

constexpr const char* Gm_names[128] = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavinet",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Acoustic Guitar (nylon)",
    "Acoustic Guitar (steel)",
    "Electric Guitar (jazz)",
    "Electric Guitar (clean)",
    "Electric Guitar (muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (finger)",
    "Electric Bass (pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth Strings 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (square)",
    "Lead 2 (sawtooth)",
    "Lead 3 (calliope)",
    "Lead 4 (chiff)",
    "Lead 5 (charang)",
    "Lead 6 (voice)",
    "Lead 7 (fifths)",
    "Lead 8 (bass + lead)",
    "Pad 1 (new age)",
    "Pad 2 (warm)",
    "Pad 3 (polysynth)",
    "Pad 4 (choir)",
    "Pad 5 (bowed)",
    "Pad 6 (metallic)",
    "Pad 7 (halo)",
    "Pad 8 (sweep)",
    "FX 1 (rain)",
    "FX 2 (soundtrack)",
    "FX 3 (crystal)",
    "FX 4 (atmosphere)",
    "FX 5 (brightness)",
    "FX 6 (goblins)",
    "FX 7 (echoes)",
    "FX 8 (sci-fi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bagpipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

void draw_channel(int ch, const Channel_state& c, const Row_widths& w) {
    int loudest = 0;
    int count = 0;
    for (uint8_t v : c.velocity) {
        if (v == 0) continue;
        ++count;
        if (v > loudest) loudest = v;
    }
    char bar[bar_width + 1];
    const int filled = count == 0 ? 0 : 1 + (loudest * (w.bar - 1)) / 127;
    for (int i = 0; i < w.bar; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[w.bar] = '\0';
    const char* name = ch == drum_channel ? "Drums"
                       : c.program >= 0   ? gm_instrument(c.program)
                                          : gm_instrument(0);
    const int volume = c.controller[7] >= 0 ? c.controller[7] : controller_default(7);
    const int pan = c.controller[10] >= 0 ? c.controller[10] : controller_default(10);
    const bool muted = (Muted >> ch) & 1;
    const bool solo = Solo == ch;
    const char* mark = muted && solo ? "mute solo" : (solo ? "solo" : (muted ? "mute" : ""));
    char line[96];
    std::snprintf(line, sizeof line, "%c%2d %-*.*s %s %3d %3d %s", ch == View_channel ? '>' : ' ',
                  ch + 1, w.name, w.name, name, bar, volume, pan, mark);
    platform::gotoxy(1, First_row + 1 + ch);
    platform::textcolor(ch == View_channel ? colour_cyan : colour_white);
    platform::cprintf("%-79.79s", line);
    platform::textcolor(colour_white);
}

} // namespace

const char* gm_instrument(int program) {
    return Gm_names[program & 0x7F];
}

void view_toggle() {
    if (View_on) {
        view_leave();
        return;
    }
    View_on = true;
    platform::textreverse(0);
    platform::clrscr();
    view_draw();
}

void view_leave() {
    if (!View_on) return;
    View_on = false;
    platform::console_keep_row_shown(0);
    platform::clrscr();
}

void view_up() {
    View_channel = (View_channel + channel_count - 1) % channel_count;
}

void view_down() {
    View_channel = (View_channel + 1) % channel_count;
}

void view_mute() {
    channel_mute_toggle(View_channel);
}

void view_solo() {
    channel_solo_toggle(View_channel);
}

void view_draw() {
    if (!View_on) return;
    static Channel_state copy[channel_count];
    static char text[sizeof Last_text];
    platform::disable(); // the handler writes them while it runs
    std::memcpy(copy, Chan, sizeof copy);
    std::memcpy(text, Last_text, sizeof text);
    const auto text_length = static_cast<size_t>(Last_text_length);
    const bool text_cut = Last_text_cut;
    const int text_type = Last_text_type;
    platform::enable();
    const Row_widths widths = row_widths();
    if (const int top = view_top(); top != First_row || widths.bar != Drawn_widths.bar ||
                                    widths.name != Drawn_widths.name ||
                                    widths.text != Drawn_widths.text) {
        // The terminal changed its size
        First_row = top;
        Drawn_widths = widths;
        platform::clrscr();
    }
    char title[96];
    std::snprintf(title, sizeof title, " ch %-*s %-*.*s vol pan", widths.name, "instrument",
                  widths.bar, widths.bar, "notes sounding");
    platform::gotoxy(1, First_row);
    platform::printf("%-79.79s", title);
    for (int ch = 0; ch < channel_count; ++ch)
        draw_channel(ch, copy[ch], widths);
    platform::console_keep_row_shown(First_row + 1 + View_channel);
    // The lyric as it was written (UTF-8, Shift-JIS or Latin-1), as much as fits the row
    // on the terminal: a lyric event from its start, a karaoke line that has grown longer
    // by its latest words.
    const std::string lyric =
        platform::text_as_written(std::string_view(text, text_length), text_cut);
    std::string_view shown = lyric;
    if (text_type == 0x01) {
        while (platform::text_columns(shown) > widths.text) {
            shown.remove_prefix(1);
            while (!shown.empty() && (static_cast<unsigned char>(shown[0]) & 0xC0) == 0x80)
                shown.remove_prefix(1); // to the start of the next character
        }
    }
    platform::gotoxy(1, First_row + view_rows - 1);
    platform::printf(" text: ");
    const int cells = platform::cputs_utf8(shown.substr(0, platform::text_fit(shown, widths.text)));
    platform::printf("%*s", widths.text - cells, "");
}

void view_reset() {
    Drawn_widths = Row_widths{};
    if (View_on) platform::console_keep_row_shown(0);
    View_on = false;
    First_row = 1;
    View_channel = 0;
    Muted = 0;
    Solo = -1;
}
