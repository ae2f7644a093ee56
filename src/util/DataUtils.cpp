/*
 * Copies byte ranges with bounds checks, converts between text and bytes, and splits query-style
 * text into a table. Turning text into bytes is a plain copy, while the way back decodes UTF-8 one
 * code point at a time, repairs malformed input and trims white space at both ends. The functions
 * share no state.
 */
#include "util/DataUtils.h"

#include <cstring>
#include <stdexcept>

namespace hotstart {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One code point at `position` (advanced past it), or U+FFFD for the longest
// malformed prefix (the "maximal subpart" rule of Unicode's decoders).
char32_t DecodeOne(std::span<const std::uint8_t> bytes, std::size_t& position) {
    // The caller must ensure that position is inside the span. At least one byte is consumed per
    // call, so the loop in BytesToString ends.
    std::uint8_t lead = bytes[position++];
    if (lead < 0x80) return lead;
    std::size_t length;
    char32_t code;
    std::uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2;
        code = lead & 0x0F;
        // A smaller second byte would encode a value below U+0800 in three bytes. The F0 case
        // below does the same for values under U+10000.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return kReplacement;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (position >= bytes.size()) return kReplacement;
        std::uint8_t next = bytes[position];
        // The offending byte is not consumed and is decoded next as a lead: E2 82 41 gives U+FFFD
        // and then "A".
        if (next < low || next > high) return kReplacement;
        // The narrowed range applies only to the first continuation byte.
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (next & 0x3F);
        ++position;
    }
    return code;
}

bool IsWhiteSpace(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

}  // namespace

void DataUtils::CopyBytes(std::span<std::uint8_t> copyTo, std::int32_t offsetTo,
                          std::span<const std::uint8_t> copyFrom, std::int32_t offsetFrom, std::int32_t count) {
    if (offsetTo < 0 || offsetFrom < 0 || count < 0) throw std::out_of_range("CopyBytes: negative offset or count");
    auto to = static_cast<std::size_t>(offsetTo);
    auto from = static_cast<std::size_t>(offsetFrom);
    auto length = static_cast<std::size_t>(count);
    // Each offset is tested against its size before being subtracted from it, so the unsigned
    // difference cannot wrap.
    if (from > copyFrom.size() || length > copyFrom.size() - from || to > copyTo.size() ||
        length > copyTo.size() - to) {
        throw std::out_of_range("CopyBytes: the range passes the end of an array");
    }
    // memmove allows the two ranges to overlap, as when moving bytes within one array. A zero
    // length is skipped because an empty span may hold a null pointer.
    if (length > 0) std::memmove(copyTo.data() + to, copyFrom.data() + from, length);
}

std::vector<std::uint8_t> DataUtils::StringToBytes(std::string_view str) { return StringToUTFBytes(str); }

std::vector<std::uint8_t> DataUtils::StringToUTFBytes(std::string_view str) {
    // Bytes are taken over unchanged, with no UTF-8 check and no terminator added.
    return std::vector<std::uint8_t>(str.begin(), str.end());
}

// For " a b \n" the leading blank is skipped, kept goes to 1 after "a" and 3 after "b", and the
// final resize leaves "a b". Inner white space survives.
std::string DataUtils::BytesToString(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Trailing white space is found while decoding: `kept` is the length up
    // to the last code point that is not white space.
    std::size_t kept = 0;
    std::size_t position = 0;
    bool leading = true;
    while (position < bytes.size()) {
        char32_t code = DecodeOne(bytes, position);
        bool blank = IsWhiteSpace(code);
        if (leading && blank) continue;
        leading = false;
        AppendUtf8(text, code);
        if (!blank) kept = text.size();
    }
    text.resize(kept);
    return text;
}

// Empty input gives nullopt, but text without any "=" gives an empty table. Keys and values are
// stored as they stand, with no percent-decoding.
std::optional<std::unordered_map<std::string, std::string>> DataUtils::HttpGetInfo(std::string_view info) {
    if (info.empty()) return std::nullopt;
    std::unordered_map<std::string, std::string> table;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = info.find('&', start);
        std::string_view piece = info.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos) {
            std::string_view value = piece.substr(equals + 1);
            // The value ends at a second "=", so "k=a=b" stores "a".
            value = value.substr(0, value.find('='));
            // try_emplace keeps the first entry for a repeated key: "a=1&a=2" stores "1".
            table.try_emplace(std::string(piece.substr(0, equals)), value);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return table;
}

}  // namespace hotstart
