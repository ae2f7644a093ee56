#pragma once
// The signing part of `hotstart publish --release-key`: each file's SHA-256
// in the manifest, and the signed release record N/release.json
// (format in hotcode/ReleaseRecord.h).
//
//   ReleaseSigning signing{.key = "keys/release.key"};
//   AddSha256(files, [&](const std::string& key) { return staging / key; });
//   std::string record = SignedReleaseText(signing, server, 7, versionText, manifestText);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/DiffMap.h"

namespace hotstart::tool {

inline constexpr const char* kReleaseRecordFile = "release.json";

struct ReleaseSigning {
    std::filesystem::path key;                     // the release private key file
    std::optional<std::filesystem::path> nextKey;  // the public key the next releases are signed with
    std::optional<std::int64_t> expiresInSeconds;  // the record is refused that long after the publish
};

// Each entry's `sha256`, from the file `pathOf(key)` names.
void AddSha256(DiffMap& files, const std::function<std::filesystem::path(const std::string&)>& pathOf);

// The record of version `version` of `server`. When the key is one that an
// earlier version's record names as its next key, that record goes with it
// as the endorsement, so a client that carries only the earlier key takes it.
std::string SignedReleaseText(const ReleaseSigning& signing, const std::filesystem::path& server,
                              std::int32_t version, const std::string& versionText, const std::string& manifestText);

}  // namespace hotstart::tool
