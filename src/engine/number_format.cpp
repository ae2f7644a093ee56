#include "engine/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace hotstart {

namespace engine {

namespace {
// Digits computed beyond the last shown one before it is rounded: enough that
// the digit after the last shown one is exact for every double that is not
// within 10^-60 of a half-way value, and every double that is one is exactly
// on it.
constexpr int kExtraDigits = 60;
// The integer part of the largest double (309 digits), a sign, a point and
// the computed decimals.
constexpr std::size_t kScratch = 312 + 64 + kExtraDigits;
}  // namespace

std::size_t FormatFixed(double value, int decimals, char* out, std::size_t size) {
    if (size == 0) return 0;
    decimals = std::clamp(decimals, 0, 64);
    char digits[kScratch + 4];
    std::size_t length = 0;
    if (!std::isfinite(value)) {
        const char* text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
        length = std::strlen(text);
        std::memcpy(digits, text, length);
    } else {
        // Two places stay free in front: a carry ("9.999" -> "10.00") and the sign.
        char* begin = digits + 2;
        auto [end, ec] = std::to_chars(begin, digits + sizeof digits, std::fabs(value), std::chars_format::fixed,
                                       decimals + kExtraDigits);
        if (ec != std::errc()) end = begin;
        const char* point = std::find(begin, end, '.');
        char* last = const_cast<char*>(point) + decimals;  // the last digit shown
        const bool roundUp = point + decimals + 1 < end && point[decimals + 1] >= '5';
        char* shownEnd = decimals == 0 ? const_cast<char*>(point) : last + 1;
        for (char* digit = shownEnd; roundUp && digit-- > begin;) {
            if (*digit == '.') continue;
            if (*digit != '9') {
                ++*digit;
                break;
            }
            *digit = '0';
            if (digit == begin) {
                *--begin = '1';
                break;
            }
        }
        if (value < 0) *--begin = '-';
        length = std::size_t(shownEnd - begin);
        std::memmove(digits, begin, length);
    }
    length = std::min(length, size - 1);
    std::memcpy(out, digits, length);
    out[length] = '\0';
    return length;
}

std::string FormatFixed(double value, int decimals) {
    char text[kScratch + 4];
    const std::size_t length = FormatFixed(value, decimals, text, sizeof text);
    return std::string(text, length);
}

}  // namespace engine

}  // namespace hotstart
