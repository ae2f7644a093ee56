#pragma once
// Which versions of a server folder were ever promoted, and what a cache
// must drop when one of them is replaced all the same.
//
//   RecordPromotion("site", 7);                 // publish and promote, after the base moved
//   if (WasPromoted("site", 7)) ...             // publish --replace refuses without --force
//   auto paths = PathsToPurge("site", 7, now);  // before N/ is replaced: "/7/diffJson.json", ...
//
// The origin marks /N/ immutable for a year, so once clients were sent to N
// its files sit in edges and CDNs unchanged: a replaced N/ meets old copies
// there (a manifest that does not match its files, or the old release for a
// year). The record is ".promoted" in the server folder, one version a line,
// hidden like every file deploy/nginx must not serve. A folder without a
// record (published before it was kept) counts every version up to the one
// the base version file names as promoted, and its first record starts with
// them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/DiffMap.h"

namespace hotstart::tool {

// Adds `version` to the record; called before the base version file moves
// to it (a failed move leaves a version recorded that was not promoted,
// which only asks for --force). The first record also lists the published
// versions up to the one the base names now. Throws std::system_error.
void RecordPromotion(const std::filesystem::path& server, std::int32_t version);

bool WasPromoted(const std::filesystem::path& server, std::int32_t version);

// The paths below the server base, "/N/file", that a cache in front of the
// origin must purge when the N/ there now is replaced by one with manifest
// `after`: every file of the present manifest whose digest or size differs
// in `after` or that `after` lacks, and the manifest and the version file,
// in the present manifest's order. "/N/" (all of it) when the present
// manifest cannot be read.
std::vector<std::string> PathsToPurge(const std::filesystem::path& server, std::int32_t version,
                                      const DiffMap& after);

}  // namespace hotstart::tool
