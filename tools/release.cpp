// Comparing published versions and choosing the one clients are sent to.

#include "tools/release.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tools/promotions.h"
#include "tools/tool_files.h"
#include "util/DiffRes.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = "res_version.bytes";
constexpr const char* kManifestFile = "diffJson.json";
// A version file is "N|F|URL"; anything longer is not one publish wrote.
constexpr std::uintmax_t kLongestVersionFile = 4096;

template <typename... Args>
[[noreturn]] void Fail(ReleaseFailure failure, fmt::format_string<Args...> format, Args&&... args) {
    throw ReleaseError(failure, fmt::format(format, std::forward<Args>(args)...));
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) Fail(ReleaseFailure::Failure, "cannot read {}", file.string());
    return text.str();
}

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

bool IsVersionFile(const std::string& key) { return key == kManifestFile || key == kVersionFile; }

}  // namespace

VersionDiff DiffVersions(const fs::path& server, std::int32_t from, std::int32_t to) {
    DiffMap before = ReadManifest(server, from);
    DiffMap after = ReadManifest(server, to);
    VersionDiff diff;
    for (const auto& entry : after) {
        if (IsVersionFile(entry.key)) continue;
        const auto old = before.Find(entry.key);
        if (!old) {
            diff.added.push_back({entry.key, 0, entry.value.lenth});
            diff.bytesToFetch += entry.value.lenth;
        } else if (old->md5 != entry.value.md5 || old->lenth != entry.value.lenth) {
            diff.changed.push_back({entry.key, old->lenth, entry.value.lenth});
            diff.bytesToFetch += entry.value.lenth;
        } else {
            diff.unchanged += 1;
        }
    }
    for (const auto& entry : before) {
        if (!IsVersionFile(entry.key) && !after.contains(entry.key)) diff.removed.push_back({entry.key, entry.value.lenth, 0});
    }
    auto byName = [](const FileChange& a, const FileChange& b) { return a.file < b.file; };
    std::sort(diff.added.begin(), diff.added.end(), byName);
    std::sort(diff.changed.begin(), diff.changed.end(), byName);
    std::sort(diff.removed.begin(), diff.removed.end(), byName);
    return diff;
}

PromoteResult Promote(const fs::path& server, std::int32_t version) {
    fs::path own = PublishedFile(server, version, kVersionFile);
    // The manifest is what clients fetch next: a version without one is not
    // complete, whatever its version file says.
    PublishedFile(server, version, kManifestFile);
    std::error_code error;
    if (fs::file_size(own, error) > kLongestVersionFile || error) {
        Fail(ReleaseFailure::Failure, "{} is not a version file", own.string());
    }
    PromoteResult result;
    result.after = ReadText(own);
    std::string number = result.after.substr(0, result.after.find('|'));
    if (number != std::to_string(version)) {
        Fail(ReleaseFailure::Failure, "{} names version \"{}\", not {}; publish it again", own.string(),
             Printable(number), version);
    }
    fs::path base = server / kVersionFile;
    if (fs::exists(fs::symlink_status(base, error))) result.before = ReadText(base);
    try {
        RecordPromotion(server, version);
        WriteFileAtomically(base, result.after);
    } catch (const std::system_error& failure) {
        Fail(ReleaseFailure::Failure, "{}", failure.what());
    }
    return result;
}

}  // namespace hotstart::tool
