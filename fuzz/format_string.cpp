// Placeholder formats on arbitrary format strings and arguments. Every input
// either formats or throws one of the errors the formatter declares, and no
// builder ever holds more than its maximum capacity.
//
// Input: byte 0 picks the four argument kinds (two bits each: int, unsigned,
// float, text), bytes 1-16 their values (four bytes each, so floats include
// NaN, infinities and huge values), the rest is the format string.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "util/StringBuilderExtensions.h"

using namespace hotstart;

namespace {

constexpr std::size_t kHeader = 17;

FormatArg MakeArgument(std::uint8_t kind, const std::uint8_t* bytes, std::string_view text) {
    std::uint32_t raw;
    std::memcpy(&raw, bytes, sizeof raw);
    switch (kind & 3) {
        case 0: return FormatArg(static_cast<std::int32_t>(raw));
        case 1: return FormatArg(raw);
        case 2: return FormatArg(std::bit_cast<float>(raw));
        default: return FormatArg(text);
    }
}

template <class Format>
void ExpectDeclaredErrorsOnly(Format&& format) {
    try {
        format();
    } catch (const std::out_of_range&) {
    } catch (const std::length_error&) {
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    const std::string_view format(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
    const std::string_view text = format.substr(0, format.size() / 4);
    const FormatArg a1 = MakeArgument(data[0], data + 1, text);
    const FormatArg a2 = MakeArgument(data[0] >> 2, data + 5, text);
    const FormatArg a3 = MakeArgument(data[0] >> 4, data + 9, text);
    const FormatArg a4 = MakeArgument(data[0] >> 6, data + 13, text);

    StringBuilder builder(8, 4096);
    ExpectDeclaredErrorsOnly([&] { StringBuilderExtensions::ConcatFormat(builder, format, a1, a2, a3, a4); });
    if (builder.length() > builder.maxCapacity() || builder.capacity() > builder.maxCapacity()) __builtin_trap();

    std::string shared;
    ExpectDeclaredErrorsOnly([&] { shared = StrExt::Format(format, a1, a2, a3, a4); });
    if (shared.size() > 50) __builtin_trap();
    return 0;
}
