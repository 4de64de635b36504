// Text from a file decoded as it was written: UTF-8, Shift-JIS (code page 932, through
// iconv) or Latin-1.
#include "platform/text/written.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/text/utf8.h"

namespace platform {
namespace {

// The bytes of a character begun at text's end and not ended there: a lead byte and fewer
// continuation bytes than it announces. 0 when text does not end so.
size_t unfinished_utf8(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<uint8_t>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue; // a continuation byte: look further back
        const size_t needed = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        return b >= 0xC2 && needed > back ? back : 0;
    }
    return 0;
}

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8_char ch = utf8_decode(text);
        if (ch.length == 0) return false;
        text.remove_prefix(ch.length);
    }
    return true;
}

// The UTF-8 of code page 932 text, or false when a byte does not decode (or decodes to a
// private-use character). A cut text's last lead byte without its trail byte is dropped.
bool shift_jis_to_utf8(std::string_view text, bool cut, std::string* out) {
    static std::mutex lock; // one converter for every caller
    static iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::lock_guard<std::mutex> hold(lock);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out->clear();
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buffer[256];
    while (in_left > 0) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out->append(buffer, static_cast<size_t>(o - buffer));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EINVAL && cut) break; // half a character at the cut
        return false;
    }
    // U+E000 to U+F8FF (EE 80 80 to EF A3 BF): the user-defined area, no text.
    std::string_view u = *out;
    while (!u.empty()) {
        const Utf8_char ch = utf8_decode(u);
        if (ch.length == 0) return false;
        if (ch.code >= 0xE000 && ch.code <= 0xF8FF) return false;
        u.remove_prefix(ch.length);
    }
    return true;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | b >> 6);
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Control characters of decoded text out: layout ones a space, the others '?'.
std::string without_controls(std::string_view utf8) {
    std::string out;
    while (!utf8.empty()) {
        const Utf8_char ch = utf8_decode(utf8);
        const size_t length = ch.length == 0 ? 1 : ch.length;
        const bool layout = ch.code == '\t' || ch.code == '\n' || ch.code == '\r';
        const bool control = ch.length == 0 || ch.code < 0x20 || ch.code == 0x7F ||
                             (ch.code >= 0x80 && ch.code < 0xA0);
        if (ch.length != 0 && layout) {
            out += ' ';
        } else if (control) {
            out += '?';
        } else {
            out.append(utf8.substr(0, length));
        }
        utf8.remove_prefix(length);
    }
    return out;
}

} // namespace

Text_encoding text_encoding_of(std::string_view text, bool cut) {
    const std::string_view whole = cut ? text.substr(0, text.size() - unfinished_utf8(text)) : text;
    if (valid_utf8(whole)) return Text_encoding::utf8;
    std::string ignored;
    if (shift_jis_to_utf8(text, cut, &ignored)) return Text_encoding::shift_jis;
    return Text_encoding::latin1;
}

std::string text_as_written(std::string_view text, bool cut) {
    const std::string_view whole = cut ? text.substr(0, text.size() - unfinished_utf8(text)) : text;
    if (valid_utf8(whole)) return without_controls(whole);
    std::string utf8;
    if (shift_jis_to_utf8(text, cut, &utf8)) return without_controls(utf8);
    return without_controls(latin1_to_utf8(text));
}

} // namespace platform
