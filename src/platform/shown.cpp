// The one escaping rule for text that reaches a terminal.
#include "platform/shown.h"

#include <cstdint>

namespace platform {

// Makes one pass over the bytes: each turn either writes an escape and steps one byte, or copies a
// whole UTF-8 sequence and steps over its length. A backslash is doubled, so text that already
// spells "\n" cannot be mistaken for an escaped newline.
std::string shown(std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto escape = [&out](unsigned char c) {
        out += "\\x";
        out += Hex[c >> 4];
        out += Hex[c & 0x0F];
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == 0x1B) {
            out += "\\e";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The length of a valid sequence starting here, 0 when it is not one.
            size_t len = 0;
            uint32_t cp = 0;
            // 0xC0, 0xC1 and 0xF5 upwards start no valid sequence, and 0x80 to 0xBF only continue
            // one; for these len stays 0 and the byte is escaped.
            if (c >= 0xC2 && c <= 0xDF) {
                len = 2;
                cp = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                cp = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                cp = c & 0x07;
            }
            for (size_t k = 1; k < len; ++k) {
                if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                    len = 0;
                    break;
                }
                cp = cp << 6 | (p[i + k] & 0x3F);
            }
            // Overlong forms, surrogates, code points past U+10FFFF and C1 controls.
            const bool valid = len != 0 && !(len == 3 && cp < 0x800) &&
                               !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                               !(cp >= 0xD800 && cp <= 0xDFFF) && cp >= 0xA0;
            // Only the lead byte is escaped, and the scan goes on at the next one. C3 28 gives
            // "\xc3(", and the C1 control C2 9B gives "\xc2\x9b", its second byte failing as a
            // stray continuation.
            if (!valid) {
                escape(c);
                ++i;
                continue;
            }
            out.append(text, i, len);
            i += len;
            continue;
        }
        ++i;
    }
    return out;
}

} // namespace platform
