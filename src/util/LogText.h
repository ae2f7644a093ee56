#pragma once
// The one rule for text from outside (manifest names, server answers and
// headers, journal names, addresses) on its way into a log line or onto the
// screen: such text must never start a line of its own or drive a terminal.
//
//   D::LogError("ReadJson: refused \"" + EscapeForLog(key) + "\"");
//
// Escaped: the backslash itself ("\\"), line feed, carriage return and tab
// ("\n", "\r", "\t"), the other C0 controls and DEL ("\x1b"), the C1 controls
// U+0080 to U+009F ("\u009b", which a terminal takes as CSI), and any byte
// that is not part of a well-formed UTF-8 sequence ("\xff"). The result is
// well-formed UTF-8 without a control character, at most `maxChars` bytes of
// the input (never a character cut in two) and then "... (N bytes in all)".

#include <cstddef>
#include <string>
#include <string_view>

namespace hotstart {

std::string EscapeForLog(std::string_view text, std::size_t maxChars = 300);

// Whether the text holds a C0 control, DEL or a C1 control (as U+0080 to
// U+009F, or as a lone byte 0x80 to 0x9F outside a UTF-8 sequence).
bool HasControlCharacter(std::string_view text);

}  // namespace hotstart
