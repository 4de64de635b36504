// UTF-8 as the programs read it in names and text: one decoder for the escaping of
// messages and for the status line's widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// One character of UTF-8 at the start of text: its code point and its length in bytes;
// length 0 for a byte that starts no valid sequence (overlong forms, surrogates, code
// points past U+10FFFF and a sequence cut off by the end of text included). Text is not
// empty.
struct Utf8_char {
    uint32_t code;
    size_t length;
};
Utf8_char utf8_decode(std::string_view text);

} // namespace platform
