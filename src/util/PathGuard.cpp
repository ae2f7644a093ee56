#include "util/PathGuard.h"

#include <fmt/format.h>

#include "hotstart/diagnostics/D.h"
#include "util/LogText.h"

namespace hotstart {

bool PathGuard::IsSafeRelative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    if (relative.size() >= 2 && relative[1] == ':') return false;
    // A name from outside ends up in log lines, on screen and in file names:
    // one with a line feed or an escape sequence could forge or drive them.
    if (HasControlCharacter(relative)) return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view segment = relative.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (segment.find('\\') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

bool PathGuard::CheckRelative(std::string_view relative, std::string_view what) {
    if (IsSafeRelative(relative)) return true;
    D::LogError(fmt::format("{}: refused unsafe path \"{}\"", what, EscapeForLog(relative)));
    return false;
}

std::optional<std::filesystem::path> PathGuard::Confine(const std::filesystem::path& root,
                                                        std::string_view relative,
                                                        std::string_view what) {
    if (!CheckRelative(relative, what)) return std::nullopt;
    return root / std::filesystem::path(std::string(relative));
}

}  // namespace hotstart
