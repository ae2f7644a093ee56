/*
 * Makes binary patches that turn files of earlier versions into those of the version being staged,
 * and writes them with their index into the staging folder. Earlier versions are picked by folder
 * number and readable manifest, then each entry of the new manifest is compared with them, highest
 * version first. The staging folder must already hold the listed files, since the new contents are
 * read from there. An old copy that is missing or does not fit its manifest costs a patch, not the
 * publish.
 */
#include "tools/patches.h"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tools/tool_files.h"
#include "util/BinaryPatch.h"
#include "util/DiffRes.h"
#include "util/Digest.h"
#include "util/PathGuard.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = "res_version.bytes";
constexpr const char* kManifestFile = "diffJson.json";

struct EarlierVersion {
    std::int64_t number = 0;
    fs::path folder;
    DiffMap manifest;
};

// Gives nothing for a missing file, a link (symlink_status does not follow it), a file over
// `maxBytes`, or one that yields fewer bytes than its size promised.
std::optional<std::string> ReadWhole(const fs::path& file, std::uintmax_t maxBytes) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > maxBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), std::streamsize(size))) return std::nullopt;
    return bytes;
}

// The last `count` versions below `version` whose manifests read, highest first.
std::vector<EarlierVersion> EarlierVersions(const fs::path& server, std::int32_t version, int count) {
    std::vector<std::pair<std::int64_t, fs::path>> folders;
    std::error_code error;
    // With an error code, a server folder that does not exist yet gives an empty walk, so a first
    // publish has no earlier versions.
    for (const auto& entry : fs::directory_iterator(server, error)) {
        std::string name = entry.path().filename().string();
        // Ten digits hold every 32-bit version and cannot overflow stoll. Names such as
        // ".7.publishing-123" fail the digit test.
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!entry.is_directory() || entry.is_symlink() || std::stoll(name) >= version) continue;
        folders.emplace_back(std::stoll(name), entry.path());
    }
    std::sort(folders.rbegin(), folders.rend());
    std::vector<EarlierVersion> versions;
    for (const auto& [number, folder] : folders) {
        // The limit counts manifests that were read, not folders: for version 7 with a count of 3
        // and an unreadable 6, the result is 5, 4 and 3.
        if (int(versions.size()) >= count) break;
        auto text = ReadWhole(folder / kManifestFile, std::uintmax_t(1) << 30);
        if (!text) continue;
        try {
            versions.push_back({number, folder, DiffRes::ReadJson(*text)});
        } catch (const DiffManifestError&) {
            continue;  // its files are not trusted
        }
    }
    return versions;
}

}  // namespace

PatchSummary MakePatches(const fs::path& server, std::int32_t version, const fs::path& staging,
                         const DiffMap& manifest, const PatchOptions& options) {
    PatchSummary summary;
    if (options.versions <= 0) return summary;
    const std::vector<EarlierVersion> earlier = EarlierVersions(server, version, options.versions);
    std::vector<BinaryPatch::Entry> entries;
    for (const auto& entry : manifest) {
        // An entry without a digest cannot be compared with an old one, and the manifest and
        // version file get no patches.
        if (entry.key == kManifestFile || entry.key == kVersionFile || !entry.value.md5) continue;
        const std::uintmax_t length = std::uintmax_t(std::max(entry.value.lenth, 0));
        if (length == 0 || length > options.maxFileBytes) continue;
        std::optional<std::string> target;
        std::set<std::string> bases;  // one patch per old content, whichever versions had it
        for (const EarlierVersion& before : earlier) {
            const auto old = before.manifest.Find(entry.key);
            // With content A in versions 6 and 5 and B in 4, two bases are tried: A from 6 and B
            // from 4.
            if (!old || !old->md5 || *old->md5 == *entry.value.md5 || !bases.insert(*old->md5).second) continue;
            // The key is about to be joined to folder paths and the old digest goes into the
            // patch's name, so both are checked first.
            if (!PathGuard::IsSafeRelative(entry.key) || old->md5->size() != 32) continue;
            auto base = ReadWhole(before.folder / entry.key, options.maxFileBytes);
            // The manifest is trusted for the digest, the file only for its length.
            if (!base || base->size() != std::size_t(std::max(old->lenth, 0))) continue;
            // The new file is read when the first usable base turns up, and kept for the other
            // bases. If it does not have its listed length, no base can help, so the loop ends for
            // this file.
            if (!target) {
                target = ReadWhole(staging / entry.key, options.maxFileBytes);
                if (!target || target->size() != length) break;
            }
            std::string patch = BinaryPatch::Make(*base, *target);
            // For a 1000-byte file and a share of 0.5, a patch of 499 bytes is kept and one of 500
            // is dropped.
            if (double(patch.size()) >= options.keepBelow * double(length)) continue;
            const std::string name = BinaryPatch::FileName(entry.key, *old->md5);
            WriteFileAtomically(staging / name, patch);
            entries.push_back({entry.key, *entry.value.md5, *old->md5, std::int64_t(patch.size()), Digest::Md5Hex(patch)});
            summary.patches += 1;
            summary.bytes += patch.size();
            // Added once per patch, so a file with two patches counts twice.
            summary.fileBytes += length;
        }
    }
    // Empty where nothing changed enough for a patch: a client asks for the
    // index with every plan, and an answer it can cache beats a 404.
    WriteFileAtomically(staging / BinaryPatch::kIndexName, BinaryPatch::WriteIndex(entries));
    return summary;
}

}  // namespace hotstart::tool
