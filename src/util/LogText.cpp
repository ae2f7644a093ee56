/*
 * Makes text fit for one log line and tests text for control characters. Both public functions
 * walk the bytes from the front: ASCII is judged byte by byte, and anything higher goes through a
 * strict UTF-8 check, whose result (a length, or 0 for malformed) decides how far the walk moves
 * on. The C1 test comes after that check and relies on it. No state is kept between calls.
 */
#include "util/LogText.h"

#include <fmt/format.h>

namespace hotstart {

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `at`, or 0 (a lone or stray byte, an overlong form, a surrogate).
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // The lead byte narrows the second byte alone: after E0 it starts at A0, since E0 80 80 would
    // be an overlong U+0000; after ED it ends at 9F, since ED A0 80 would be the surrogate U+D800;
    // after F4 it ends at 8F to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// Needs a sequence that SequenceLength accepted, which is why the lower bound 0x80 is not tested
// here.
bool IsC1Sequence(std::string_view text, std::size_t at, std::size_t length) {
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

std::string EscapeForLog(std::string_view text, std::size_t maxChars) {
    std::size_t shown = std::min(text.size(), maxChars);
    // Never cut a character of several bytes in two.
    while (shown > 0 && shown < text.size() && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
    std::string out;
    out.reserve(shown + 16);
    for (std::size_t i = 0; i < shown;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Doubling the backslash keeps an escape made here distinct from the same characters
            // in the input.
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += char(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(text, i);
        // Only one byte is consumed, so a good character right after a bad byte survives: E2 28
        // becomes "\xe2(".
        if (length == 0 || i + length > shown) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (IsC1Sequence(text, i, length)) {
            // After the lead C2 the second byte equals the code point: C2 9B is U+009B.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    if (shown < text.size()) out += fmt::format("... ({} bytes in all)", text.size());
    return out;
}

bool HasControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(text, i);
        if (length == 0) {
            // Other stray bytes, such as FF, are passed over.
            if (c <= 0x9F) return true;  // an 8-bit C1 control
            ++i;
        } else {
            if (IsC1Sequence(text, i, length)) return true;
            i += length;
        }
    }
    return false;
}

}  // namespace hotstart
