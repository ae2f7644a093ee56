#pragma once
// Shared by the steps of `hotstart pack`; not part of its contract.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/pack.h"

namespace hotstart::tool::pack_detail {

template <typename... Args>
[[noreturn]] void Fail(PackFailure failure, fmt::format_string<Args...> format, Args&&... args) {
    throw PackError(failure, fmt::format(format, std::forward<Args>(args)...));
}

// The text in double quotes, control characters as \xNN, so a message stays
// on one line whatever a path holds.
std::string Quoted(std::string_view text);

enum class PathUse {
    File,      // names a file or folder
    MapField,  // also stands in a line of the asset map: no ","
};

// Throws UnsafePath unless `path` is a safe relative path ("/" between
// names, no "..", ".", empty names, backslashes, NUL or other control
// characters); `where` names the field.
void CheckPath(std::string_view path, std::string_view where, PathUse use);

// ASCII letters lowered: output paths that differ only so would meet on a
// case-insensitive disk or server.
std::string FoldCase(std::string_view text);

}  // namespace hotstart::tool::pack_detail
