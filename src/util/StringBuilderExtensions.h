#pragma once
// Numbers and placeholder formats appended to a StringBuilder, digits written
// in place: room is reserved with the pad character and overwritten from the
// right, so the integer and float paths allocate nothing (beyond the
// builder's own growth).
//
//   StringBuilder builder(64);
//   StringBuilderExtensions::Concat(builder, 255u, 4, '0', 16);             // "00FF"
//   StringBuilderExtensions::ConcatFormat(builder, "{0:0000} {1:.00}", 42, 3.14159f);   // "0042 3.14"
//   std::string text = StrExt::Format("{0}/{1}", hp, maxHp);                // shared 50-character builder
//
// Argument kinds: int32_t, uint32_t, float and text (const char*, std::string,
// std::string_view). Every other type is accepted and appends nothing; NOTE:
// that includes double, so write 1.5f, not 1.5. Missing arguments up to the
// fourth are the int 0.
//
// Placeholder: "{" then one index character ('0'..'3'; anything else selects
// nothing), then optionally ":" with a run of "0" (one width each), then
// either "X" (hexadecimal, upper case) with an optional digit (the width) or
// "." with a run of "0" (the decimal places, default 5); everything up to the
// next "}" is skipped. "{{" appends "{"; a "}" outside a placeholder is text.
// Integers pad with '0' to the width; floats pad their integer part; text is
// appended as it is.
//
// Errors reach the caller:
//   std::invalid_argument  a null const char* argument; a base outside 2..16
//   std::out_of_range      the format ends inside a placeholder or with a lone "{"
//   std::length_error      the builder's maximum capacity would be passed (the
//                          text appended before that stays)
// Floats whose integer part is outside the 32-bit signed range are outside the
// contract (they print, without undefined behaviour); NaN and infinities print
// as "NaN", "Infinity", "-Infinity".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/StringBuilder.h"

namespace hotstart {

// One argument of a placeholder format; holds a view of text arguments, so
// it lives only for the call it is passed to.
class FormatArg {
public:
    enum class Kind : std::uint8_t { Int, UInt, Float, Text, NullText, Other };

    template <class T>
    FormatArg(const T& value) {  // NOLINT: implicit by design, arguments are written as values
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, std::int32_t>) {
            kind_ = Kind::Int;
            int_ = value;
        } else if constexpr (std::is_same_v<U, std::uint32_t>) {
            kind_ = Kind::UInt;
            uint_ = value;
        } else if constexpr (std::is_same_v<U, float>) {
            kind_ = Kind::Float;
            float_ = value;
        } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
            kind_ = Kind::Text;
            text_ = value;
        } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
            kind_ = Kind::Text;
            text_ = std::string_view(value);
        } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
            kind_ = value ? Kind::Text : Kind::NullText;
            if (value) text_ = std::string_view(value);
        } else {
            kind_ = Kind::Other;
        }
    }

    Kind kind() const { return kind_; }
    std::int32_t intValue() const { return int_; }
    std::uint32_t uintValue() const { return uint_; }
    float floatValue() const { return float_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_ = Kind::Other;
    union {
        std::int32_t int_;
        std::uint32_t uint_;
        float float_ = 0;
    };
    std::string_view text_;
};

class StringBuilderExtensions {
public:
    static constexpr std::array<char, 16> ms_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                       '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    static constexpr std::uint32_t ms_default_decimal_places = 5;
    static constexpr char ms_default_pad_char = '0';

    // Right-aligned in at least `pad_amount` characters, never cut.
    static StringBuilder& Concat(StringBuilder& string_builder, std::uint32_t uint_val, std::uint32_t pad_amount = 0,
                                 char pad_char = ms_default_pad_char, std::uint32_t base_val = 10);
    // A negative value writes "-" and then its magnitude padded as above (the
    // width does not count the sign).
    static StringBuilder& Concat(StringBuilder& string_builder, std::int32_t int_val, std::uint32_t pad_amount = 0,
                                 char pad_char = ms_default_pad_char, std::uint32_t base_val = 10);
    // Rounded half away from zero, in single precision, to `decimal_places`.
    static StringBuilder& Concat(StringBuilder& string_builder, float float_val,
                                 std::uint32_t decimal_places = ms_default_decimal_places,
                                 std::uint32_t pad_amount = 0, char pad_char = ms_default_pad_char);

    static StringBuilder& ConcatFormat(StringBuilder& string_builder, std::string_view format_string,
                                       const FormatArg& arg1, const FormatArg& arg2 = 0, const FormatArg& arg3 = 0,
                                       const FormatArg& arg4 = 0);

    // Length 0, capacity kept.
    static StringBuilder& Empty(StringBuilder& string_builder);
    // Length 0 and the whole buffer filled with spaces.
    static StringBuilder& GarbageFreeClear(StringBuilder& string_builder);
    // The builder's own characters over its whole capacity, without a copy:
    // the content, then what earlier texts or GarbageFreeClear left (spaces).
    // Valid until the builder grows.
    static std::string_view GetGarbageFreeString(const StringBuilder& string_builder);
};

class StrExt {
public:
    // The one builder of Format: main thread only, not re-entrant.
    static inline StringBuilder s_StringBuilder{50, 50};

    // Empties s_StringBuilder, formats into it and returns a copy. A result
    // longer than 50 characters throws std::length_error.
    static std::string Format(std::string_view format_string, const FormatArg& arg1, const FormatArg& arg2 = 0,
                              const FormatArg& arg3 = 0, const FormatArg& arg4 = 0);
};

}  // namespace hotstart
