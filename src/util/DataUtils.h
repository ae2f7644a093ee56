#pragma once
// Conversions between text and bytes, byte-range copies and query texts.
//
//   std::vector<std::uint8_t> bytes = DataUtils::StringToUTFBytes("名字");
//   std::string text = DataUtils::BytesToString(bytes);          // trimmed
//   auto fields = DataUtils::HttpGetInfo("a=1&b=2");            // {a: 1, b: 2}
//
// The default text encoding is UTF-8, so StringToBytes and StringToUTFBytes
// give the same bytes (the text's own), and BytesToString reads them back.
// BytesToString decodes like any UTF-8 decoder: each malformed sequence
// becomes U+FFFD; then Unicode white space is removed at both ends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hotstart {

class DataUtils {
public:
    // Copies `count` bytes; a negative or out-of-range offset or count throws
    // std::out_of_range and copies nothing. The ranges may overlap.
    static void CopyBytes(std::span<std::uint8_t> copyTo, std::int32_t offsetTo, std::span<const std::uint8_t> copyFrom,
                          std::int32_t offsetFrom, std::int32_t count);

    static std::vector<std::uint8_t> StringToBytes(std::string_view str);
    static std::vector<std::uint8_t> StringToUTFBytes(std::string_view str);
    static std::string BytesToString(std::span<const std::uint8_t> bytes);

    // Key -> value of each "key=value" piece between "&"; the first of a
    // repeated key wins, a piece without "=" is skipped, a=b=c gives a -> b.
    // Nothing is decoded or trimmed. nullopt for an empty text.
    static std::optional<std::unordered_map<std::string, std::string>> HttpGetInfo(std::string_view info);
};

}  // namespace hotstart
