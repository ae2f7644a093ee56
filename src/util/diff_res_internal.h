#pragma once
// How DiffRes reads a large manifest, apart so that tests can split small
// texts into pieces of a few bytes.
//
//   if (auto manifest = diff_res_internal::ReadInPieces(text, 256 * 1024)) return *manifest;
//   // else read the text whole: that reading names the fault
//
// simdjson indexes a whole text at once, four bytes for each structural
// character, so a manifest of 100,000 entries (14 MB) would take 8 MB of
// index besides a padded copy of the text. Read in pieces, the members of
// the top-level object are copied a piece at a time between braces of their
// own; a key repeated in a later piece replaces the earlier entry in its
// place, as in a whole reading. Entries refused (an unsafe key, a negative
// size) are logged once the whole text has been read.

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/DiffMap.h"

namespace hotstart {

namespace diff_res_internal {

// The manifest, reading pieces of `pieceBytes` or more (a member is never
// split); nullopt, with nothing logged, when the text is not plainly one JSON
// object or a piece is not valid.
std::optional<DiffMap> ReadInPieces(std::string_view text, std::size_t pieceBytes);

}  // namespace diff_res_internal

}  // namespace hotstart
