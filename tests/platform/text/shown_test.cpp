// The escaping rule for text that reaches a terminal.
#include "platform/text/shown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Shown, EscapesWhatCouldDriveATerminalAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"song.mid", "song.mid"},
        {"", ""},
        {"\x1b]0;t\x07", "\\e]0;t\\x07"},
        {"a\nb\tc\\d", "a\\nb\\tc\\\\d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x7f\x01", "\\x7f\\x01"},
        {"caf\xc3\xa9 \xe6\x9b\xb2 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe6\x9b\xb2 \xf0\x9f\x8e\xb5"},
        {"\xff\xfe", "\\xff\\xfe"},                   // no UTF-8 at all
        {"\xc3", "\\xc3"},                            // cut short at the end
        {"\xc3(", "\\xc3("},                          // cut short by ASCII
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},             // C1 CSI
        {"\xc2\xa0", "\xc2\xa0"},                     // U+00A0 is printable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(platform::shown(c.in), c.out);
    }
}

} // namespace
