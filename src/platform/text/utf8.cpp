// One UTF-8 decoder for every reader of names and text.
#include "platform/text/utf8.h"

namespace platform {

// The lead byte gives the length and top bits, each continuation byte adds six more, and the
// finished code point is range-checked last.
Utf8_char utf8_decode(std::string_view text) {
    const auto c = static_cast<uint8_t>(text[0]);
    if (c < 0x80) return {c, 1};
    size_t length = 0;
    uint32_t code = 0;
    // C0 and C1 could only start overlong ASCII, so two-byte forms need no check below.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return {0, 0};
    }
    if (text.size() < length) return {0, 0};
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<uint8_t>(text[k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // E3 81 82 goes 0x3, 0xC1, 0x3042.
        code = code << 6 | (b & 0x3F);
    }
    // Lead bytes alone let E0 9F BF through as 0x7FF, which fits two bytes.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

} // namespace platform
