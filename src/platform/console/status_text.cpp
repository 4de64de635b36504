// The status line's text: UTF-8 as the terminal shows it, and its width in columns.
#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/conio.h"
#include "platform/text/utf8.h"

namespace platform {
namespace {

// Columns of one character as a UTF-8 terminal gives them: -1 for one it does not print
// (controls, C1 controls, unassigned). The widths are the C library's in its UTF-8 locale,
// whatever the program's own locale is.
int columns_of(uint32_t code) {
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return -1;
    if (code < 0x7F) return 1;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return 1;
    const locale_t old = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(code));
    uselocale(old);
    return width;
}

} // namespace

std::string status_clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8_char ch = utf8_decode(text);
        if (ch.code == '\n' && ch.length == 1) { // a line break: the next line of the status
            out += '\n';
            text.remove_prefix(1);
            continue;
        }
        if (ch.length == 0 || columns_of(ch.code) < 0) {
            out += '?';
            text.remove_prefix(ch.length == 0 ? 1 : ch.length);
            continue;
        }
        out.append(text.substr(0, ch.length));
        text.remove_prefix(ch.length);
    }
    return out;
}

int text_columns(std::string_view text) {
    int columns = 0;
    while (!text.empty()) {
        const Utf8_char ch = utf8_decode(text);
        const int width = ch.length == 0 ? 1 : columns_of(ch.code);
        columns += width < 0 ? 1 : width;
        text.remove_prefix(ch.length == 0 ? 1 : ch.length);
    }
    return columns;
}

size_t text_fit(std::string_view text, int cols) {
    size_t bytes = 0;
    int columns = 0;
    while (bytes < text.size()) {
        const Utf8_char ch = utf8_decode(text.substr(bytes));
        const size_t length = ch.length == 0 ? 1 : ch.length;
        int width = ch.length == 0 ? 1 : columns_of(ch.code);
        if (width < 0) width = 1;
        if (columns + width > cols) break;
        columns += width;
        bytes += length;
    }
    return bytes;
}

} // namespace platform
