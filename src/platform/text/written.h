// Text from a file in the encoding it was written in: UTF-8, else Shift-JIS, else Latin-1,
// for the texts (lyrics) the player shows.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class Text_encoding { utf8, shift_jis, latin1 };

// How text was written: UTF-8 when it is valid UTF-8; else Shift-JIS (as Windows code page
// 932 has it, the PC-9801's and NEC's characters included) when every byte of it decodes
// so, to a character that is no private-use one; else Latin-1, which every byte decodes.
// cut: the text was cut off at its end, where a character begun and not ended counts as
// neither valid nor invalid.
Text_encoding text_encoding_of(std::string_view text, bool cut = false);

// text in UTF-8, decoded as text_encoding_of finds it written; a character begun at the
// end of a cut text is dropped. Tab, line feed and carriage return become a space, every
// other control character a '?', so that nothing from a file can drive the terminal.
std::string text_as_written(std::string_view text, bool cut = false);

} // namespace platform
