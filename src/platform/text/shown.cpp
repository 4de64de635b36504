// The one escaping rule for text that reaches a terminal.
#include "platform/text/shown.h"

#include "platform/text/utf8.h"

#include <cstdint>

namespace platform {

std::string shown(std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up don't compare as negative.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto escape = [&out](unsigned char c) {
        out += "\\x";
        // The high half first: 0x9B gives \x9b.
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
            // Doubled, so that a backslash in the text can't be taken for the start of an escape.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // C1 controls are escaped as invalid bytes are.
            const Utf8_char ch = utf8_decode(text.substr(i));
            const size_t len = ch.length;
            // Escapes one byte and resumes at the next, so a bad sequence costs no valid text
            // after it. U+0085, the bytes C2 85, comes out as \xc2\x85, each byte escaped in its
            // own pass.
            if (len == 0 || ch.code < 0xA0) {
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
