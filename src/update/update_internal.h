#pragma once
// Helpers shared by the update manager's steps.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_internal {

// The standard decimal parse: blanks around, an optional sign, 32 bits.
std::optional<int> ParseInt32(std::string_view text);
// Path parts joined with '/', none added after a part that ends with one.
std::string JoinUrl(std::initializer_list<std::string_view> parts);
std::optional<std::string> ReadText(const std::string& path);
// fsync of each file and then of their folders; false with the first failure.
bool FlushFiles(const std::vector<std::string>& paths, std::string& error);

// What a downloaded file must be to replace anything.
struct Expected {
    std::int64_t length = 0;
    std::string md5;                           // lower-case hex
    std::shared_ptr<const std::string> exact;  // instead of the md5: the whole text
    std::optional<std::string> unusable;       // no file can match: the reason
};
// Why the open file `fd` is not what `expected` says, or nullopt; reads it
// from the start with `buffer` (kept by the caller between files).
std::optional<std::string> CheckFile(int fd, const Expected& expected, std::vector<char>& buffer);

}  // namespace update_internal
