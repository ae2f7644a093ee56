// Comparing published versions and choosing the one clients are sent to.

#include "tools/release.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tools/promotions.h"
#include "tools/tool_files.h"
#include "util/BinaryPatch.h"
#include "util/DiffRes.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = "res_version.bytes";
constexpr const char* kManifestFile = "diffJson.json";
// A version file is "N|F|URL"; anything longer is not one publish wrote.
constexpr std::uintmax_t kLongestVersionFile = 4096;

// Throws and never returns, so a function such as ReadManifest may end in a catch block without a
// value. The kind passed here decides the command's exit code, so it matters as much as the text.
template <typename... Args>
[[noreturn]] void Fail(ReleaseFailure failure, fmt::format_string<Args...> format, Args&&... args) {
    throw ReleaseError(failure, fmt::format(format, std::forward<Args>(args)...));
}

// Binary mode keeps the bytes as they are on disk, which Promote needs because it writes this text
// back as the base version file. A file that cannot be opened leaves the stream failed without end
// of file and is refused; an empty file gives an empty string.
std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) Fail(ReleaseFailure::Failure, "cannot read {}", file.string());
    return text.str();
}

// The checks run from the outside in so that each gets its own kind: a negative number or a bad
// server folder is Usage, a missing version or file is NotPublished. The error_code overloads turn
// a failed lookup into the same refusal instead of a filesystem_error. symlink_status does not
// follow links, so a version folder or file that is a symlink counts as not published.
fs::path PublishedFile(const fs::path& server, std::int32_t version, const char* name) {
    if (version < 0) Fail(ReleaseFailure::Usage, "the version must be 0 or more, not {}", version);
    std::error_code error;
    if (!fs::is_directory(server, error)) Fail(ReleaseFailure::Usage, "the server folder {} is not a folder", server.string());
    fs::path folder = server / std::to_string(version);
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        Fail(ReleaseFailure::NotPublished, "version {} is not published in {}", version, server.string());
    }
    fs::path file = folder / name;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) {
        Fail(ReleaseFailure::NotPublished, "version {} has no {}; publish it again", version, name);
    }
    return file;
}

DiffMap ReadManifest(const fs::path& server, std::int32_t version) {
    fs::path file = PublishedFile(server, version, kManifestFile);
    try {
        return DiffRes::ReadJson(ReadText(file));
    } catch (const DiffManifestError& error) {
        Fail(ReleaseFailure::Failure, "the manifest {} cannot be read: {}", file.string(), error.what());
    }
}

// Compares the whole key, so only the two files at the root of a version are left out; a key such
// as ui/diffJson.json is compared like other files.
bool IsVersionFile(const std::string& key) { return key == kManifestFile || key == kVersionFile; }

// The patch lengths of version `to` by (path, base digest); none without an index.
std::map<std::pair<std::string, std::string>, std::int64_t> PatchLengths(const fs::path& server, std::int32_t to) {
    std::map<std::pair<std::string, std::string>, std::int64_t> lengths;
    const fs::path file = server / std::to_string(to) / BinaryPatch::kIndexName;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return lengths;
    auto entries = BinaryPatch::ReadIndex(ReadText(file));
    // A missing index is normal and gives an empty map, but a damaged one stops the diff; taken as
    // empty, it would make the download look larger than it is.
    if (!entries) Fail(ReleaseFailure::Failure, "the patch index {} cannot be read", file.string());
    for (const auto& entry : *entries) lengths[{entry.path, entry.base}] = entry.length;
    return lengths;
}

// What a client at `before` fetches of the file `entry`, as the update
// chooses: a local copy, a patch, or the whole file.
std::int64_t FetchSize(const std::string& key, const JsonDiffItem& item, const DiffMap& before,
                       const std::map<std::string, std::string>& contentOfBefore,
                       const std::map<std::pair<std::string, std::string>, std::int64_t>& patches,
                       VersionDiff& diff) {
    const std::string md5 = item.md5.value_or("");
    // Content is matched by digest and length, whatever its path, so a 500 byte file that was only
    // renamed adds 0 bytes. This comes before the patch lookup because no patch can be cheaper.
    if (contentOfBefore.contains(fmt::format("{}:{}", md5, item.lenth))) {
        diff.copied += 1;
        return 0;
    }
    if (const auto old = before.Find(key); old && old->md5) {
        // A patch fits only the exact bytes it was made from, hence the lookup by the old digest.
        // It must also be smaller than the file: for 1000 bytes, a patch of 300 is counted, while
        // with one of 1000 the whole file is.
        if (auto patch = patches.find({key, *old->md5}); patch != patches.end() && patch->second < item.lenth) {
            diff.patched += 1;
            return patch->second;
        }
    }
    return item.lenth;
}

}  // namespace

// Example: a changed file of 1000 bytes has a patch of 300, and an added file of 500 bytes has
// content that `from` holds elsewhere. bytesToFetch is then 1500, bytesWithPatches 300, patched 1
// and copied 1.
VersionDiff DiffVersions(const fs::path& server, std::int32_t from, std::int32_t to) {
    DiffMap before = ReadManifest(server, from);
    DiffMap after = ReadManifest(server, to);
    const auto patches = PatchLengths(server, to);
    std::map<std::string, std::string> contentOfBefore;
    for (const auto& entry : before) {
        if (!IsVersionFile(entry.key) && entry.value.md5) {
            // When several paths share the same content, emplace keeps the first. That is enough,
            // since FetchSize asks only whether the content is there.
            contentOfBefore.emplace(fmt::format("{}:{}", *entry.value.md5, entry.value.lenth), entry.key);
        }
    }
    VersionDiff diff;
    for (const auto& entry : after) {
        if (IsVersionFile(entry.key)) continue;
        // Both digest and length decide whether a file changed. Two entries without a digest
        // compare equal on it, which leaves the length to decide.
        const auto old = before.Find(entry.key);
        if (!old) {
            diff.added.push_back({entry.key, 0, entry.value.lenth});
            diff.bytesToFetch += entry.value.lenth;
            diff.bytesWithPatches += FetchSize(entry.key, entry.value, before, contentOfBefore, patches, diff);
        } else if (old->md5 != entry.value.md5 || old->lenth != entry.value.lenth) {
            diff.changed.push_back({entry.key, old->lenth, entry.value.lenth});
            diff.bytesToFetch += entry.value.lenth;
            diff.bytesWithPatches += FetchSize(entry.key, entry.value, before, contentOfBefore, patches, diff);
        } else {
            diff.unchanged += 1;
        }
    }
    for (const auto& entry : before) {
        // Removed files add nothing to the byte counts. A renamed file appears both here and among
        // the added ones.
        if (!IsVersionFile(entry.key) && !after.contains(entry.key)) diff.removed.push_back({entry.key, entry.value.lenth, 0});
    }
    auto byName = [](const FileChange& a, const FileChange& b) { return a.file < b.file; };
    std::sort(diff.added.begin(), diff.added.end(), byName);
    std::sort(diff.changed.begin(), diff.changed.end(), byName);
    std::sort(diff.removed.begin(), diff.removed.end(), byName);
    return diff;
}

std::vector<std::pair<std::int32_t, VersionDiff>> DiffsFromEarlier(const fs::path& server, std::int32_t to) {
    // With no earlier version the loop below never calls DiffVersions, so without this read an
    // unpublished `to` would give an empty list instead of an error.
    ReadManifest(server, to);  // `to` must be published
    std::vector<std::int32_t> versions;
    for (const auto& entry : fs::directory_iterator(server)) {
        const std::string name = entry.path().filename().string();
        // Nine digits at most, so the largest name is 999999999, which fits an int32 and keeps
        // std::stoi from throwing. Other names in the server folder are skipped.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::int32_t version = std::stoi(name);
        std::error_code error;
        if (version < to && fs::is_regular_file(fs::symlink_status(entry.path() / kManifestFile, error))) {
            versions.push_back(version);
        }
    }
    std::sort(versions.begin(), versions.end());
    std::vector<std::pair<std::int32_t, VersionDiff>> diffs;
    // Each pair is a full diff, so one earlier manifest that cannot be read ends the whole
    // listing.
    for (std::int32_t from : versions) diffs.emplace_back(from, DiffVersions(server, from, to));
    return diffs;
}

PromoteResult Promote(const fs::path& server, std::int32_t version) {
    fs::path own = PublishedFile(server, version, kVersionFile);
    // The manifest is what clients fetch next: a version without one is not
    // complete, whatever its version file says.
    PublishedFile(server, version, kManifestFile);
    std::error_code error;
    // Checked before reading, so an oversized file is never loaded.
    if (fs::file_size(own, error) > kLongestVersionFile || error) {
        Fail(ReleaseFailure::Failure, "{} is not a version file", own.string());
    }
    PromoteResult result;
    result.after = ReadText(own);
    // Without a '|' the whole text is taken as the number. For version 7 only "7" passes; "07" or
    // "6" is refused, so clients are not sent to a number other than the one asked for.
    std::string number = result.after.substr(0, result.after.find('|'));
    if (number != std::to_string(version)) {
        Fail(ReleaseFailure::Failure, "{} names version \"{}\", not {}; publish it again", own.string(),
             Printable(number), version);
    }
    fs::path base = server / kVersionFile;
    // Read before the write below replaces it. No base file leaves `before` empty, which differs
    // from a base file with empty text.
    if (fs::exists(fs::symlink_status(base, error))) result.before = ReadText(base);
    try {
        // All checks are done by now. If RecordPromotion throws, the base file has not been
        // touched and clients stay where they are.
        RecordPromotion(server, version);
        WriteFileAtomically(base, result.after);
    } catch (const std::system_error& failure) {
        Fail(ReleaseFailure::Failure, "{}", failure.what());
    }
    return result;
}

}  // namespace hotstart::tool
