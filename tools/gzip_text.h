#pragma once
// A text as a gzip file (RFC 1952), for a server to send as it is to a
// client that asks for gzip (nginx gzip_static, `hotstart serve`).
//
//   WriteFileAtomically(folder / "diffJson.json.gz", GzipText(manifestText));

#include <string>
#include <string_view>

namespace hotstart::tool {

// Near the highest level (the bytes every client fetches), not at it: the
// last levels cost publish three times the time for 0.3 % of the size.
// Throws std::runtime_error when zlib fails (only when out of memory).
std::string GzipText(std::string_view text);

}  // namespace hotstart::tool
