// The record of promoted versions and the purge list of a replaced one.

#include "tools/promotions.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "tools/tool_files.h"
#include "util/DiffRes.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

// Keeps the promoted versions as lines of numbers in the server folder, and works out which cached
// paths go stale when a version is replaced. Recording and asking share the same readers, and
// without a record both fall back on the version that the base version file names. The purge list
// compares the manifest on disk with the new one, so it has to be made while the old version
// folder is still in place.
constexpr const char* kRecordFile = ".promoted";
// A record of every version ever promoted stays far below this; a longer
// file is not one these tools wrote and is read no further.
constexpr std::streamsize kLongestRecord = 1 << 20;

// Nothing means the file could not be opened, an empty text that it opened but held no bytes.
// RecordPromotion uses the difference to tell a first record.
std::optional<std::string> ReadSmall(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kLongestRecord), '\0');
    in.read(text.data(), kLongestRecord);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The whole text must be one to ten digits, so stoll cannot overflow; "", "-1" and "7\n" give
// nothing.
std::optional<std::int64_t> Number(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoll(std::string(text));
}

std::set<std::int64_t> Recorded(const std::string& text) {
    std::set<std::int64_t> versions;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Lines that are not a number are passed over, and the set takes repeated ones once.
        if (auto number = Number(line)) versions.insert(*number);
    }
    return versions;
}

// The version the base version file names ("N|F|U"), if there is one.
std::optional<std::int64_t> BaseVersion(const fs::path& server) {
    auto text = ReadSmall(server / "res_version.bytes");
    if (!text) return std::nullopt;
    // Without a '|' find gives npos and substr takes the whole text, so "7" and "7|5" both give 7.
    return Number(std::string_view(*text).substr(0, text->find('|')));
}

}  // namespace

void RecordPromotion(const fs::path& server, std::int32_t version) {
    const fs::path record = server / kRecordFile;
    std::optional<std::string> existing = ReadSmall(record);
    std::string text = existing.value_or("");
    if (!existing) {
        if (const auto base = BaseVersion(server)) {
            std::set<std::int64_t> earlier;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(server, error)) {
                auto number = Number(entry.path().filename().string());
                // With base 5 and folders 3, 5 and 6, the first record starts with 3 and 5; 6 is
                // published but lies above the base.
                if (number && *number <= *base && entry.is_directory(error)) earlier.insert(*number);
            }
            for (auto number : earlier) text += std::to_string(number) + "\n";
        }
    }
    // A first record may already hold the version, as when 3 is promoted again while the base is
    // 5. The starting list is then saved as it is, and a record that was there is not rewritten.
    if (Recorded(text).contains(version)) {
        if (!existing) WriteFileAtomically(record, text);
        return;
    }
    // Without this line feed a last line "5" followed by version 6 would read as 56.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::to_string(version) + "\n";
    WriteFileAtomically(record, text);
}

bool WasPromoted(const fs::path& server, std::int32_t version) {
    const auto base = BaseVersion(server);
    // The base is asked before the record, so the version it names counts as promoted even if the
    // record lacks it.
    if (base && *base == version) return true;
    if (auto record = ReadSmall(server / kRecordFile)) return Recorded(*record).contains(version);
    return base && version <= *base;
}

std::vector<std::string> PathsToPurge(const fs::path& server, std::int32_t version, const DiffMap& after) {
    const std::string prefix = "/" + std::to_string(version) + "/";
    const fs::path manifest = server / std::to_string(version) / "diffJson.json";
    DiffMap before;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(manifest, error))) {
        try {
            before = DiffRes::ReadFileJson(manifest.string());
        } catch (const DiffManifestError&) {
            // Unreadable: nothing tells which files changed, so all of N/ goes.
        }
    }
    // Empty stands for a manifest that is missing, a link, unreadable or without entries; for
    // version 7 the answer is then "/7/".
    if (before.empty()) return {prefix};
    std::vector<std::string> paths;
    for (const auto& entry : before) {
        const auto now = after.Find(entry.key);
        // These two are listed whenever the old manifest names them, even if their entries are
        // equal.
        const bool own = entry.key == "diffJson.json" || entry.key == "res_version.bytes";
        if (own || !now || now->md5 != entry.value.md5 || now->lenth != entry.value.lenth) {
            paths.push_back(prefix + entry.key);
        }
    }
    return paths;
}

}  // namespace hotstart::tool
