#pragma once
// `hotstart publish`: a resource folder built by `hotstart pack` becomes
// version N of a server folder, which nginx or a CDN serves as it is
// (layout and manifest rules in docs/tools.md).
//
//   PublishOptions options;
//   options.resources = "build/AssetBundles";
//   options.server = "site";
//   options.version = 7;
//   PublishResult result = Publish(options);   // throws PublishError
//
// A publish goes through these steps, each finished before the next starts:
//   plan     the resource folder is listed and every name and size checked
//            (one lstat a file, on all cores); nothing is written
//   stage    every file goes into a staging folder beside N/, on all cores:
//            a hard link to the same file of an earlier version when its
//            content is unchanged, else a copy digested as it is written;
//            then N/res_version.bytes, N/diffJson.json and its gzip copy
//            N/diffJson.json.gz, the patches against earlier versions and
//            their index (tools/patches.h), and one flush of it all
//   place    the staging folder is renamed to N/ (with --replace, swapped
//            with the earlier N/ in one step where the file system can; a
//            version that was ever promoted only with `force` as well)
//   app      with `appOut`, the packaged copies of the version file and the
//            manifest are written there
//   base     the base res_version.bytes is replaced, in one rename (not
//            with `promote` off: `hotstart promote` does it later)
// The base version file is what sends clients to N, so it moves last: until
// then every client sees the earlier version, complete. A publish that
// fails before `place` leaves the server folder as it was; one that fails
// after it leaves a complete N/ that no client is sent to yet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/patches.h"
#include "tools/release_record.h"
#include "tools/tool_error.h"

namespace hotstart::tool {

// The exit code of `hotstart publish` for each kind of failure.
enum class PublishFailure : int {
    Failure = 1,        // reading the resources or writing the server folder failed
    Usage = 2,          // bad command line, folders, version or package address
    VersionExists = 3,  // N/ is there and --replace was not given
    UnsafePath = 4,     // a resource name a client could not store safely, or a link
    TooLarge = 5,       // a file of 2 GiB or more, which the manifest cannot describe
    KeyFile = 6,        // a file that is a signing key as `hotstart keygen` writes it
    VersionPromoted = 7,  // --replace of a version clients were sent to, without `force`
};

using PublishError = ToolError<PublishFailure>;

enum class PublishStep {
    FileStaged,     // one resource file is in the staging folder
    VersionPlaced,  // N/ is complete under its name
    AppWritten,     // the packaged copies are written (only with `appOut`)
    BaseReplaced,   // the base res_version.bytes names N
};

struct PublishProgress {
    PublishStep step = PublishStep::FileStaged;
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
    std::uintmax_t bytesDone = 0;
    std::uintmax_t bytesTotal = 0;
    std::size_t filesShared = 0;     // of filesDone, linked to an earlier version's file
    std::uintmax_t bytesShared = 0;  // of bytesDone
    std::string_view file;           // the file just staged; empty after the other steps
};

struct PublishOptions {
    std::filesystem::path resources;  // the output of `hotstart pack`
    std::filesystem::path server;     // the server folder; made when missing
    std::int32_t version = -1;
    std::optional<std::int32_t> forceVersion;
    std::optional<std::string> packageUrl;  // needs `forceVersion`
    bool replace = false;
    // With `replace`: replace N/ even when N was ever promoted (tools/promotions.h).
    // Caches in front of the origin then hold old copies of /N/ until purged;
    // the result lists what to purge.
    bool force = false;
    // Off: N/ is written but the base version file is left as it is, so no
    // client is sent to N until `hotstart promote`.
    bool promote = true;
    // Also write res_version.bytes and diffJson.json here, for the packaged
    // app's AssetBundles/ (often `resources` itself).
    std::optional<std::filesystem::path> appOut;
    // Patches of the changed files against earlier versions, and their index
    // (tools/patches.h); `versions` 0 makes none (`--no-patches`).
    PatchOptions patches;
    // With a release key: each manifest entry gets its file's SHA-256, and
    // N/release.json the signed release record (tools/release_record.h).
    std::optional<ReleaseSigning> signing;
    // Called after every step, on the thread that called Publish (staged
    // files in the order they were done); an exception thrown here ends the
    // publish there, as a crash would.
    std::function<void(const PublishProgress&)> progress;
};

struct PublishResult {
    std::filesystem::path versionFolder;
    std::string versionText;                  // "N", "N|F" or "N|F|U"
    std::optional<std::string> previousBase;  // the base version file's text before, if any
    std::size_t fileCount = 0;                // resource files, without the two publish writes
    std::uintmax_t bytes = 0;
    std::size_t filesShared = 0;      // hard links to an earlier version's unchanged file
    std::uintmax_t bytesShared = 0;   // their bytes: the rest of `bytes` was written anew
    bool replaced = false;  // an earlier N/ was replaced
    bool promoted = false;  // the base version file names N now
    // A forced replace of a promoted N: the paths ("/N/file") every cache
    // must purge now (PathsToPurge).
    std::vector<std::string> purge;
    PatchSummary patches;
    // res_version.bytes or diffJson.json at the top of the resource folder:
    // not copied, since N/ holds the version's own.
    std::vector<std::string> skipped;
};

// "N", "N|F" or "N|F|U": the text of res_version.bytes. Throws PublishError
// (Usage) for a negative version, an address without a force version, or an
// address a client would cut or refuse to open.
std::string VersionFileText(std::int32_t version, const std::optional<std::int32_t>& forceVersion,
                            const std::optional<std::string>& packageUrl);

// The `md5` the manifest gives its own entry, "diffJson.json": the MD5 of
// the manifest text without that entry. A file cannot hold its own digest;
// this value changes whenever any other entry does, so a client always
// plans the manifest of a new version. Clients check the downloaded manifest
// against the text they planned from, not against this value.
std::string ManifestTag(std::string_view manifestWithoutItself);

PublishResult Publish(const PublishOptions& options);

}  // namespace hotstart::tool
