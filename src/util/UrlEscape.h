#pragma once
// Percent-encoding of a relative path for the path part of an address, by
// libcurl's own escape: every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") becomes %XX, segment by segment, and the "/"
// separators are kept.
//
//   std::string url = base + "/" + std::to_string(version) + "/" + EscapeUrlPath("ui/登录 a.bundle");
//   // ".../7/ui/%E7%99%BB%E5%BD%95%20a.bundle"
//
// Only the text is encoded; whether the path is safe is PathGuard's question.

#include <string>
#include <string_view>

namespace hotstart {

// Throws std::bad_alloc when libcurl cannot allocate the result.
std::string EscapeUrlPath(std::string_view relativePath);

}  // namespace hotstart
