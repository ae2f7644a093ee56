/*
 * Percent-encodes a relative path for use in a URL, one segment at a time so that each "/" stays a
 * separator: "a b/c" becomes "a%20b/c".
 */
#include "util/UrlEscape.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>

namespace hotstart {

namespace {

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

void AppendEscapedSegment(std::string& out, std::string_view segment) {
    // curl_easy_escape takes length 0 as a request to call strlen, which a string_view without a
    // terminator cannot support. Empty segments therefore add nothing, and "a//b" keeps both
    // slashes.
    if (segment.empty()) return;
    if (segment.size() > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
    // libcurl 7.82 and later ignore the handle; none is needed.
    std::unique_ptr<char, CurlFree> escaped(
        curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())));
    if (!escaped) throw std::bad_alloc();
    out += escaped.get();
}

}  // namespace

std::string EscapeUrlPath(std::string_view relativePath) {
    std::string out;
    out.reserve(relativePath.size());
    for (;;) {
        std::size_t slash = relativePath.find('/');
        AppendEscapedSegment(out, relativePath.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        relativePath.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace hotstart
