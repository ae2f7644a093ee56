#pragma once
// Confinement of relative paths that come from outside (manifest keys, bundle
// names, asset map entries, server answers).
//
//   auto target = PathGuard::Confine(root, key, "DeleteLocalData");
//   if (!target) return;          // refused, one error line logged
//   std::filesystem::remove(*target);
//
// A path is refused when it is empty, absolute, holds a backslash, a control
// character (C0 with NUL, DEL, C1: util/LogText.h), a ".." or "." segment or
// an empty segment ("a//b", trailing "/"), or a drive prefix ("C:"). What is
// accepted is joined to the root lexically and can never name anything
// outside it. The refusal's line shows the path escaped, so a name cannot
// forge a log line.

#include <filesystem>
#include <optional>
#include <string_view>

namespace hotstart {

class PathGuard {
public:
    // Whether the text is a safe relative path; nothing is logged.
    static bool IsSafeRelative(std::string_view relative);
    // The same test; a refusal logs the line Confine logs.
    static bool CheckRelative(std::string_view relative, std::string_view what);
    // The root joined with the relative path, or nullopt with one error line
    // "<what>: refused unsafe path "<relative>"".
    static std::optional<std::filesystem::path> Confine(const std::filesystem::path& root,
                                                        std::string_view relative,
                                                        std::string_view what);
};

}  // namespace hotstart
