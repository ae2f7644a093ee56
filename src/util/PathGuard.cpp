/*
 * Tests relative paths as text and joins the accepted ones to a root. Confine passes through
 * CheckRelative to IsSafeRelative, so a refusal is logged once and gives nullopt before the join.
 * The file system is not consulted, so symbolic links are not resolved.
 */
#include "util/PathGuard.h"

#include <fmt/format.h>

#include "hotstart/diagnostics/D.h"

namespace hotstart {

bool PathGuard::IsSafeRelative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    if (relative.size() >= 2 && relative[1] == ':') return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash gets one more pass: for "a/" start becomes 2, equal
    // to the size, and the empty last segment is refused.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view segment = relative.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment) {
            if (c == '\\' || c == '\0') return false;
        }
        start = end + 1;
    }
    return true;
}

bool PathGuard::CheckRelative(std::string_view relative, std::string_view what) {
    if (IsSafeRelative(relative)) return true;
    std::string shown(relative);
    for (auto& c : shown) {
        if (c == '\0') c = '?';
    }
    D::LogError(fmt::format("{}: refused unsafe path \"{}\"", what, shown));
    return false;
}

std::optional<std::filesystem::path> PathGuard::Confine(const std::filesystem::path& root,
                                                        std::string_view relative,
                                                        std::string_view what) {
    if (!CheckRelative(relative, what)) return std::nullopt;
    return root / std::filesystem::path(std::string(relative));
}

}  // namespace hotstart
