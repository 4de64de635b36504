// The channel view's text line: lyrics only, shown as they were written.
#include <string>
#include <vector>

#include "player/channels.h"
#include "support/console_fixture.h"
#include "ui/channel_view.h"

namespace {

using namespace console_test;
using platform::dispatcher_run_interrupts;
using testsupport::smf0;

// A meta event at delta time 0 (a text of up to 16,383 bytes).
Bytes meta(uint8_t type, const std::string& text) {
    Bytes e{0x00, 0xFF, type};
    // Lengths of 128 and up take two bytes, seven bits each, with the high bit set on the first.
    // The 201-byte lyric below gives 201 >> 7 = 1, so 0x81, then 201 & 0x7F = 0x49. A shorter text
    // needs the last byte alone.
    if (text.size() >= 0x80) e.push_back(static_cast<uint8_t>(0x80 | text.size() >> 7));
    e.push_back(static_cast<uint8_t>(text.size() & 0x7F));
    for (char c : text)
        e.push_back(static_cast<uint8_t>(c));
    return e;
}

// The events, then a note of 480 ticks: the texts are all met on the first tick.
Bytes song_of(const std::vector<Bytes>& events) {
    Bytes t;
    for (const Bytes& e : events)
        t.insert(t.end(), e.begin(), e.end());
    // The delta 0x83 0x60 is 3 * 128 + 96 = 480 ticks, which keeps the song sounding while the
    // view is read.
    const Bytes note{0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    t.insert(t.end(), note.begin(), note.end());
    return smf0(t, 96);
}

class LyricViewTest : public ConsoleTest {
  protected:
    // What the view's text line shows once the song has played its first ticks.
    std::string text_line_after(const Bytes& song) {
        load(song);
        // Keys are queued before on_play, which takes them and returns once none is left: s starts
        // the song, v shows the view.
        platform::console_push_keys("sv");
        on_play();
        dispatcher_run_interrupts(8 * 3);
        // The ticks ran after on_play had returned, so the view is drawn again to put the text
        // they met on row 18.
        view_draw();
        std::string row = platform::screen_text(18);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        return row;
    }
};

TEST_F(LyricViewTest, TheTextLineShowsLyricsOnlyAsTheyWereWritten) {
    const std::string mark = "@KMIDI KARAOKE FILE";
    struct Case {
        const char* what;
        std::vector<Bytes> events;
        bool named_kar;
        std::string shown; // after " text: "
    };
    // This is 1 + 100 * 2 = 201 bytes. The single-byte a puts each two-byte character at an odd
    // offset, so a cut after an even number of bytes splits one.
    const std::string long_utf8 = "a" + [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    std::string seventy_one;
    for (int i = 0; i < 71; ++i)
        seventy_one += "\u00E9";
    // A row shows at most 72 characters after " text: ". The long karaoke line has 70 + 4 + 4 =
    // 78, so its first six are dropped and 64 of the a's remain. Its literal is broken after \xA9
    // because the c that follows is a hex digit and would join the escape.
    const Case cases[] = {
        {"no lyric: names, copyright, a URL, a marker",
         {meta(0x03, "Piano"), meta(0x02, "(c) 1990"), meta(0x01, "http://example.org"),
          meta(0x06, "Verse")},
         false,
         ""},
        {"a lyric in Latin-1, a track name after it",
         {meta(0x05, "Caf\xE9 cr\xE8me"), meta(0x03, "Name")},
         false,
         "Caf\u00E9 cr\u00E8me"},
        {"a lyric in UTF-8", {meta(0x05, "w\xC3\xB6rld")}, false, "w\u00F6rld"},
        {"a lyric in Shift-JIS",
         {meta(0x05, "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD")},
         false,
         "\u3053\u3093\u306B\u3061\u306F"},
        {"the latest lyric", {meta(0x05, "one"), meta(0x05, "two")}, false, "two"},
        {"a karaoke file: its words make a line, its information is none",
         {meta(0x01, mark), meta(0x01, "@TTitle"), meta(0x01, "\\Hel"), meta(0x01, "lo "),
          meta(0x01, "w\xC3\xB6rld")},
         false,
         "Hello w\u00F6rld"},
        {"a karaoke file: / starts a new line",
         {meta(0x01, mark), meta(0x01, "\\Hel"), meta(0x01, "lo"), meta(0x01, "/Next")},
         false,
         "Next"},
        {"FF 01 words without the mark: no lyric",
         {meta(0x01, "\\Hel"), meta(0x01, "lo")},
         false,
         ""},
        {"FF 01 words of a file named *.kar", {meta(0x01, "Hel"), meta(0x01, "lo")}, true, "Hello"},
        {"a karaoke line longer than the row: its latest words",
         {meta(0x01, mark), meta(0x01, "/" + std::string(70, 'a')),
          meta(0x01, " b\xC3\xA9"
                     "c"),
          meta(0x01, " end")},
         false,
         std::string(64, 'a') + " b\u00E9c end"},
        {"a lyric longer than kept, cut inside a character: UTF-8 still, as far as the row goes",
         {meta(0x05, long_utf8)},
         false,
         "a" + seventy_one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Karaoke_named = c.named_kar;
        // The helper strips trailing blanks, so an empty lyric leaves the label without its last
        // space.
        const std::string expected = c.shown.empty() ? " text:" : " text: " + c.shown;
        EXPECT_EQ(text_line_after(song_of(c.events)), expected);
        // All cases share one fixture instance, so each one stops its song and resets player and
        // console before the next loads.
        end_play();
        notes_off();
        player_console_reset();
        platform::console_reset();
    }
    Karaoke_named = false;
}

} // namespace
