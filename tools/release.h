#pragma once
// `hotstart diff` and `hotstart promote`: what changed between two published
// versions, and which version the clients are sent to.
//
//   VersionDiff diff = DiffVersions("site", 6, 7);   // throws ReleaseError
//   for (auto& file : diff.changed) use(file.file, file.fromSize, file.toSize);
//   PromoteResult done = Promote("site", 7);          // clients go to 7 now
//   Promote("site", 6);                               // and back: a rollback
//
// A version is published when N/ holds its manifest (diffJson.json) and its
// version file (res_version.bytes), as `hotstart publish` leaves it, with or
// without --no-promote. Promoting N replaces the base res_version.bytes with
// the text of N/res_version.bytes (force version and package address
// included) in one rename; clients read it on their next start. Promoting a
// version below the one the clients have is a rollback: they find the server
// older than their download and run the packaged or downloaded resources as
// the update decision says.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool_error.h"

namespace hotstart::tool {

// The exit code of `hotstart diff` and `hotstart promote` for each kind of failure.
enum class ReleaseFailure : int {
    Failure = 1,       // a manifest could not be read, the version file not written
    Usage = 2,         // bad command line or server folder
    NotPublished = 3,  // N/ or its manifest or version file is missing
};

using ReleaseError = ToolError<ReleaseFailure>;

struct FileChange {
    std::string file;
    std::int64_t fromSize = 0;  // 0 for an added file
    std::int64_t toSize = 0;    // 0 for a removed file
};

struct VersionDiff {
    // By file name; the manifest and the version file are left out (every
    // version has its own).
    std::vector<FileChange> added;
    std::vector<FileChange> changed;  // the digest or the size differs
    std::vector<FileChange> removed;
    std::size_t unchanged = 0;
    // What a client at `from` downloads to reach `to`: added and changed files.
    std::int64_t bytesToFetch = 0;
    // What it downloads where `to` has patches: each changed file that `to`'s
    // patch index has a patch for against `from`'s copy is that patch; an
    // added or changed file whose content `from` holds under another name
    // is copied on the device (0 bytes).
    std::int64_t bytesWithPatches = 0;
    std::size_t patched = 0;  // files fetched as patches
    std::size_t copied = 0;   // files copied on the device
};

VersionDiff DiffVersions(const std::filesystem::path& server, std::int32_t from, std::int32_t to);

// The diff to `to` from each published version below it, lowest first.
std::vector<std::pair<std::int32_t, VersionDiff>> DiffsFromEarlier(const std::filesystem::path& server, std::int32_t to);

struct PromoteResult {
    std::optional<std::string> before;  // the base version file's text, if there was one
    std::string after;
};

PromoteResult Promote(const std::filesystem::path& server, std::int32_t version);

}  // namespace hotstart::tool
