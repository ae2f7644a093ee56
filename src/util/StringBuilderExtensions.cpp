/*
 * Formats integers, floats and placeholder strings straight into a StringBuilder. ConcatFormat
 * scans the format, copies literal runs and hands each selected argument to AppendArgument, which
 * calls the Concat overload for its kind. Those overloads end in WriteDigits, where digits are
 * produced; a float becomes two unsigned integers, one on each side of the point. StrExt::Format
 * runs the same path on one shared builder, so its calls must not overlap.
 */
#include "util/StringBuilderExtensions.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace hotstart {

namespace {

using Extensions = StringBuilderExtensions;

// `base` is a std::integral_constant for the common bases, so the compiler
// turns their divisions into multiplications, or a plain number otherwise.
template <class Base>
void WriteDigits(StringBuilder& builder, std::uint64_t value, std::uint32_t padAmount, char padChar, Base base) {
    // Counts the digits first so the field can be reserved in one append. For 255 in base 16 with
    // padAmount 4, digits is 2 and width 4: "0000" is appended and the last two places are
    // overwritten to give "00FF".
    std::uint32_t digits = 1;
    for (std::uint64_t rest = value; rest >= base; rest /= base) ++digits;
    std::size_t width = digits > padAmount ? digits : padAmount;
    std::size_t start = builder.length();
    builder.Append(padChar, width);
    // Taken after the append, since growth replaces the buffer and would leave an earlier pointer
    // dangling.
    char* cursor = builder.data() + start + width;
    // The body runs at least once, so the value 0 still writes one digit.
    do {
        *--cursor = Extensions::ms_digits[value % base];
        value /= base;
    } while (value != 0);
}

void AppendUnsigned(StringBuilder& builder, std::uint64_t value, std::uint32_t padAmount, char padChar,
                    std::uint32_t base) {
    switch (base) {
        case 10: return WriteDigits(builder, value, padAmount, padChar, std::integral_constant<std::uint64_t, 10>{});
        case 16: return WriteDigits(builder, value, padAmount, padChar, std::integral_constant<std::uint64_t, 16>{});
        default:
            // Base 0 would divide by zero, base 1 would never finish the digit count, and a base
            // above 16 would index past ms_digits.
            if (base < 2 || base > 16) throw std::invalid_argument("Concat: the base must lie between 2 and 16");
            WriteDigits(builder, value, padAmount, padChar, std::uint64_t{base});
    }
}

void AppendSigned(StringBuilder& builder, std::int64_t value, std::uint32_t padAmount, char padChar,
                  std::uint32_t base) {
    // Checked here as well as in AppendUnsigned, so that a bad base throws before the "-" is
    // appended.
    if (base < 2 || base > 16) throw std::invalid_argument("Concat: the base must lie between 2 and 16");
    if (value < 0) {
        builder.Append('-');
        // The magnitude in unsigned arithmetic: the most negative value has no
        // positive counterpart of its own type.
        AppendUnsigned(builder, 0 - static_cast<std::uint64_t>(value), padAmount, padChar, base);
    } else {
        AppendUnsigned(builder, static_cast<std::uint64_t>(value), padAmount, padChar, base);
    }
}

// Truncation that saturates instead of being undefined outside the range
// (such values are outside the contract; they must not crash).
std::uint64_t TruncateMagnitude(float magnitude) {
    constexpr float kLimit = 18446744073709551616.0f;  // 2^64
    // Written as a negated comparison so that a NaN also takes the saturating branch.
    if (!(magnitude < kLimit)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(magnitude);
}

// Returns true when it has written the whole text, and the caller then stops; padding and decimal
// places do not apply.
bool AppendNonFinite(StringBuilder& builder, float value) {
    if (std::isnan(value)) {
        builder.Append("NaN");
        return true;
    }
    if (std::isinf(value)) {
        builder.Append(value < 0 ? "-Infinity" : "Infinity");
        return true;
    }
    return false;
}

constexpr std::uint32_t kMostComputedDecimals = 19;  // 10^19 still fits 64 bits

std::uint64_t PowerOfTen(std::uint32_t exponent) {
    std::uint64_t power = 1;
    while (exponent-- > 0) power *= 10;
    return power;
}

// Width counts only for numbers and base only for integers. NullText adds nothing here because
// ConcatFormat has already thrown for it.
void AppendArgument(StringBuilder& builder, const FormatArg& argument, std::uint32_t width, std::uint32_t base,
                    std::uint32_t decimals) {
    switch (argument.kind()) {
        case FormatArg::Kind::Int:
            Extensions::Concat(builder, argument.intValue(), width, '0', base);
            break;
        case FormatArg::Kind::UInt:
            Extensions::Concat(builder, argument.uintValue(), width, '0', base);
            break;
        case FormatArg::Kind::Float:
            Extensions::Concat(builder, argument.floatValue(), decimals, width, '0');
            break;
        case FormatArg::Kind::Text:
            builder.Append(argument.text());
            break;
        case FormatArg::Kind::NullText:
        case FormatArg::Kind::Other:
            break;
    }
}

[[noreturn]] void ThrowUnclosed() {
    throw std::out_of_range("ConcatFormat: the format ends inside a placeholder");
}

}  // namespace

StringBuilder& StringBuilderExtensions::Concat(StringBuilder& string_builder, std::uint32_t uint_val,
                                               std::uint32_t pad_amount, char pad_char, std::uint32_t base_val) {
    AppendUnsigned(string_builder, uint_val, pad_amount, pad_char, base_val);
    return string_builder;
}

StringBuilder& StringBuilderExtensions::Concat(StringBuilder& string_builder, std::int32_t int_val,
                                               std::uint32_t pad_amount, char pad_char, std::uint32_t base_val) {
    AppendSigned(string_builder, int_val, pad_amount, pad_char, base_val);
    return string_builder;
}

StringBuilder& StringBuilderExtensions::Concat(StringBuilder& string_builder, float float_val,
                                               std::uint32_t decimal_places, std::uint32_t pad_amount,
                                               char pad_char) {
    if (AppendNonFinite(string_builder, float_val)) return string_builder;
    const bool negative = float_val < 0.0f;
    if (decimal_places == 0) {
        // Adds half away from zero and then truncates: 2.5 becomes 3.0 and prints "3", while -0.4
        // becomes -0.9, truncates to 0 and prints without a sign.
        float rounded = negative ? float_val - 0.5f : float_val + 0.5f;
        std::uint64_t magnitude = TruncateMagnitude(std::fabs(rounded));
        if (negative && magnitude != 0) string_builder.Append('-');
        AppendUnsigned(string_builder, magnitude, pad_amount, pad_char, 10);
        return string_builder;
    }
    const float magnitude = std::fabs(float_val);
    std::uint64_t integer = TruncateMagnitude(magnitude);
    // trunc of a float is itself a float, so this subtraction is exact.
    float fraction = magnitude - std::trunc(magnitude);
    const std::uint32_t computed = decimal_places < kMostComputedDecimals ? decimal_places : kMostComputedDecimals;
    // Shifts the wanted decimals in front of the point. For 3.14159 with two places the fraction
    // becomes about 14.159, and adding 0.5 before truncation gives 14.
    for (std::uint32_t i = 0; i < computed; ++i) fraction *= 10.0f;
    std::uint64_t digits = TruncateMagnitude(fraction + 0.5f);
    const std::uint64_t unit = PowerOfTen(computed);
    if (digits >= unit) {  // rounded up to a whole unit: 1.999 -> 2.00
        digits -= unit;
        ++integer;
    }
    // Decided after rounding, so -0.001 with two places prints "0.00", not "-0.00".
    if (negative && (integer != 0 || digits != 0)) string_builder.Append('-');
    AppendUnsigned(string_builder, integer, pad_amount, pad_char, 10);
    string_builder.Append('.');
    // Padded to the number of computed places to keep leading zeros: the 5 from 1.05 with two
    // places must print as "05".
    AppendUnsigned(string_builder, digits, computed, '0', 10);
    // Past 19 places a float has no digits left to show.
    if (decimal_places > computed) string_builder.Append('0', decimal_places - computed);
    return string_builder;
}

StringBuilder& StringBuilderExtensions::ConcatFormat(StringBuilder& string_builder, std::string_view format_string,
                                                     const FormatArg& arg1, const FormatArg& arg2,
                                                     const FormatArg& arg3, const FormatArg& arg4) {
    const FormatArg* arguments[4] = {&arg1, &arg2, &arg3, &arg4};
    // Runs before any output, so a null text throws with the builder untouched, even when no
    // placeholder selects it.
    for (const FormatArg* argument : arguments) {
        if (argument->kind() == FormatArg::Kind::NullText) {
            throw std::invalid_argument("ConcatFormat: a text argument is null");
        }
    }
    const std::string_view format = format_string;
    const std::size_t size = format.size();
    // Start of the literal text not yet appended; it moves past each placeholder or "{{" once that
    // is consumed.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        if (format[i] != '{') {
            ++i;
            continue;
        }
        string_builder.Append(format.substr(run, i - run));
        if (i + 1 >= size) throw std::out_of_range("ConcatFormat: the format ends with \"{\"");
        if (format[i + 1] == '{') {
            string_builder.Append('{');
            i += 2;
            run = i;
            continue;
        }
        const char index = format[i + 1];
        i += 2;
        std::uint32_t width = 0;
        std::uint32_t base = 10;
        std::uint32_t decimals = ms_default_decimal_places;
        if (i >= size) ThrowUnclosed();
        if (format[i] == ':') {
            ++i;
            // Each zero adds one to the width, so "{0:0000}" gives 4 and 42 prints as "0042".
            for (; i < size && format[i] == '0'; ++i) ++width;
            if (i < size && format[i] == 'X') {
                base = 16;
                ++i;
                // A digit after "X" replaces the width counted from zeros: "X4" gives 4. Without a
                // digit, the counted width stays.
                if (i < size && format[i] >= '0' && format[i] <= '9') width = static_cast<std::uint32_t>(format[i++] - '0');
            } else if (i < size && format[i] == '.') {
                ++i;
                // The default of 5 holds only without a point; ".00" gives 2 and a bare "." gives
                // 0.
                decimals = 0;
                for (; i < size && format[i] == '0'; ++i) ++decimals;
            }
        }
        while (i < size && format[i] != '}') ++i;
        // Thrown before the argument is written, but the text and arguments ahead of this
        // placeholder stay in the builder.
        if (i >= size) ThrowUnclosed();
        run = ++i;
        if (index >= '0' && index <= '3') AppendArgument(string_builder, *arguments[index - '0'], width, base, decimals);
    }
    string_builder.Append(format.substr(run));
    return string_builder;
}

StringBuilder& StringBuilderExtensions::Empty(StringBuilder& string_builder) { return string_builder.Clear(); }

StringBuilder& StringBuilderExtensions::GarbageFreeClear(StringBuilder& string_builder) {
    // With the length at 0, the fill below fits the capacity exactly and cannot trigger growth.
    string_builder.set_length(0);
    string_builder.Append(' ', string_builder.capacity());
    string_builder.set_length(0);
    return string_builder;
}

std::string_view StringBuilderExtensions::GetGarbageFreeString(const StringBuilder& string_builder) {
    return string_builder.Buffer();
}

std::string StrExt::Format(std::string_view format_string, const FormatArg& arg1, const FormatArg& arg2,
                           const FormatArg& arg3, const FormatArg& arg4) {
    // Also discards what a previous call left behind if it threw midway.
    StringBuilderExtensions::Empty(s_StringBuilder);
    StringBuilderExtensions::ConcatFormat(s_StringBuilder, format_string, arg1, arg2, arg3, arg4);
    return s_StringBuilder.ToString();
}

}  // namespace hotstart
