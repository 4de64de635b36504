// Text decoded as it was written: UTF-8, else Shift-JIS, else Latin-1.
#include "platform/text/written.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::Text_encoding;

std::string hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (char b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(b));
        out += two;
    }
    return out;
}

TEST(TextAsWritten, ValidUtf8ElseShiftJisElseLatin1) {
    struct Case {
        std::string bytes;
        bool cut;
        Text_encoding encoding;
        std::string shown; // UTF-8
    };
    const Case cases[] = {
        {"", false, Text_encoding::utf8, ""},
        {"hello \\ ~", false, Text_encoding::utf8, "hello \\ ~"},
        {"w\xC3\xB6rld", false, Text_encoding::utf8, "w\u00F6rld"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", false, Text_encoding::utf8, "\u65E5\u672C"},
        // Shift-JIS: hiragana, half-width katakana, a NEC special character
        {"\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", false, Text_encoding::shift_jis,
         "\u3053\u3093\u306B\u3061\u306F"},
        {"\xB1\xB2", false, Text_encoding::shift_jis, "\uFF71\uFF72"},
        {"\x87\x40", false, Text_encoding::shift_jis, "\u2460"},
        // Latin-1: bytes that are no Shift-JIS, or that decode to no character
        {"Caf\xE9 cr\xE8me", false, Text_encoding::latin1, "Caf\u00E9 cr\u00E8me"},
        {"M\xFCller", false, Text_encoding::latin1, "M\u00FCller"}, // FC 6C unassigned
        {"\xF0\x40", false, Text_encoding::latin1, "\u00F0@"},      // user-defined area
        {"\x85", false, Text_encoding::latin1, "?"},                // a C1 control
        {"\x82", false, Text_encoding::latin1, "?"},                // a lead byte alone, not cut
        // A cut text: the character begun at the cut does not count
        {"ab\xE3\x81", true, Text_encoding::utf8, "ab"},
        {"ab\xE3\x81", false, Text_encoding::shift_jis, "ab\u7E3A"},
        {"\x82\xB1\x82", true, Text_encoding::shift_jis, "\u3053"},
        {"\xC3\xB6\xC3", true, Text_encoding::utf8, "\u00F6"},
        // Controls never reach the terminal
        {"a\tb\r\nc\x1B[31m\x7F", false, Text_encoding::utf8, "a b  c?[31m?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes) + (c.cut ? " cut" : ""));
        EXPECT_EQ(platform::text_encoding_of(c.bytes, c.cut), c.encoding);
        EXPECT_EQ(platform::text_as_written(c.bytes, c.cut), c.shown);
    }
}

} // namespace
