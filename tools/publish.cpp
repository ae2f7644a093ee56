// Publishing a resource folder as one version of a server folder.
//
// [SECTION] checks
// [SECTION] listing
// [SECTION] staging
// [SECTION] placing

#include "tools/publish.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tools/keys.h"
#include "tools/pack.h"
#include "tools/pack_internal.h"
#include "tools/tool_files.h"
#include "util/DiffRes.h"
#include "util/Digest.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = "res_version.bytes";
constexpr const char* kManifestFile = "diffJson.json";

template <typename... Args>
[[noreturn]] void Fail(PublishFailure failure, fmt::format_string<Args...> format, Args&&... args) {
    throw PublishError(failure, fmt::format(format, std::forward<Args>(args)...));
}

// [SECTION] checks

void CheckPackageUrl(const std::string& url) {
    // The client opens only http and https addresses, and reads the field up
    // to the next '|', line break included, so such an address would reach
    // it cut or changed.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        Fail(PublishFailure::Usage, "the package address {} must begin with http:// or https://", pack_detail::Quoted(url));
    }
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '|' || byte <= 0x20 || byte == 0x7f) {
            Fail(PublishFailure::Usage, "the package address {} holds a '|', a blank or a control character",
                 pack_detail::Quoted(url));
        }
    }
}

struct Folders {
    fs::path resources;
    fs::path server;
    std::optional<fs::path> appOut;
    fs::path version;
};

Folders CheckFolders(const PublishOptions& options) {
    Folders folders;
    folders.resources = NormalFolder(options.resources);
    folders.server = NormalFolder(options.server);
    if (!fs::is_directory(folders.resources)) {
        Fail(PublishFailure::Usage, "the resource folder {} is not a folder", folders.resources.string());
    }
    // A mistyped folder (the content folder, a home folder) must not go
    // public: only what a pack wrote is published.
    if (!fs::exists(folders.resources / kPackageNameFile)) {
        Fail(PublishFailure::Usage, "the resource folder {} holds no {}, so no `hotstart pack` built it",
             folders.resources.string(), kPackageNameFile);
    }
    if (folders.server == folders.server.root_path()) {
        Fail(PublishFailure::Usage, "the server folder cannot be {}", folders.server.string());
    }
    if (Within(folders.resources, folders.server) || Within(folders.server, folders.resources)) {
        Fail(PublishFailure::Usage, "the server folder {} and the resource folder {} overlap; keep them apart",
             folders.server.string(), folders.resources.string());
    }
    if (fs::exists(folders.server) && !fs::is_directory(folders.server)) {
        Fail(PublishFailure::Usage, "the server folder {} is not a folder", folders.server.string());
    }
    if (options.appOut) {
        folders.appOut = NormalFolder(*options.appOut);
        if (Within(folders.server, *folders.appOut)) {
            Fail(PublishFailure::Usage, "the app folder {} lies in the server folder {}; the packaged copies belong "
                 "to the app", folders.appOut->string(), folders.server.string());
        }
    }
    folders.version = folders.server / std::to_string(options.version);
    auto status = fs::symlink_status(folders.version);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            Fail(PublishFailure::Usage, "{} is there and is not a folder", folders.version.string());
        }
        if (!options.replace) {
            Fail(PublishFailure::VersionExists, "version {} is already published at {}; pass --replace to replace it",
                 options.version, folders.version.string());
        }
    }
    return folders;
}

// [SECTION] listing

struct ResourceFile {
    std::string key;  // the relative path, "/" between names
    fs::path source;
};

struct Listing {
    std::vector<ResourceFile> files;  // sorted by key
    std::vector<std::string> skipped;
};

void CheckKey(const std::string& key) {
    try {
        pack_detail::CheckPath(key, "resource file", pack_detail::PathUse::File);
    } catch (const PackError& error) {
        throw PublishError(PublishFailure::UnsafePath, error.what());
    }
}

// A private key put into the content, or a link that carried one into a
// pack, must never be served: publishing makes it public for good.
void RefuseKeyFile(const std::string& key, const fs::directory_entry& entry) {
    constexpr std::uintmax_t kLongestKeyFile = 256;
    if (entry.file_size() > kLongestKeyFile) return;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (IsKeyFileText(bytes)) {
        Fail(PublishFailure::KeyFile, "resource file {} is a signing key (64 hex digits, as `hotstart keygen` writes "
             "one); a private key must never be served: take it out of the content", pack_detail::Quoted(key));
    }
}

Listing ListResources(const fs::path& resources) {
    Listing listing;
    for (const auto& entry : fs::recursive_directory_iterator(resources)) {
        std::string key = entry.path().lexically_relative(resources).generic_string();
        // A link could publish a file from outside the resource folder, and a
        // pack never writes one.
        if (entry.is_symlink()) {
            Fail(PublishFailure::UnsafePath, "resource file {} is a link; publish copies only plain files",
                 pack_detail::Quoted(key));
        }
        if (entry.is_directory()) continue;
        if (!entry.is_regular_file()) {
            Fail(PublishFailure::UnsafePath, "resource file {} is not a plain file", pack_detail::Quoted(key));
        }
        // Publish writes the version's own copies of these two.
        if (key == kVersionFile || key == kManifestFile) {
            listing.skipped.push_back(key);
            continue;
        }
        CheckKey(key);
        if (entry.file_size() > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
            Fail(PublishFailure::TooLarge, "resource file {} is 2 GiB or larger; the manifest cannot describe it",
                 pack_detail::Quoted(key));
        }
        RefuseKeyFile(key, entry);
        listing.files.push_back({std::move(key), entry.path()});
    }
    std::sort(listing.files.begin(), listing.files.end(),
              [](const ResourceFile& a, const ResourceFile& b) { return a.key < b.key; });
    std::sort(listing.skipped.begin(), listing.skipped.end());
    return listing;
}

// [SECTION] staging

std::optional<std::string> ReadIfThere(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder N/ is built in; removed unless it was placed.
class Staging {
public:
    Staging(const fs::path& server, std::int32_t version)
        : path_(server / fmt::format(".{}.publishing-{}", version, getpid())) {
        fs::create_directories(server);
        fs::remove_all(path_);
        fs::create_directory(path_);
        folders_.insert(path_);
    }
    ~Staging() {
        std::error_code ignored;
        if (!placed_) fs::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const fs::path& path() const { return path_; }

    fs::path File(const std::string& key) {
        fs::path file = path_ / key;
        for (fs::path folder = file.parent_path(); folder != path_; folder = folder.parent_path()) {
            folders_.insert(folder);
        }
        fs::create_directories(file.parent_path());
        return file;
    }

    // The entries of every folder reach the disk before N/ gets its name, so
    // a crash never leaves an N/ that lacks a file its manifest lists.
    void SyncFolders() const {
        for (const auto& folder : folders_) SyncPath(folder);
    }

    void Placed() { placed_ = true; }

private:
    fs::path path_;
    std::set<fs::path> folders_;
    bool placed_ = false;
};

struct Staged {
    DiffMap manifest;
    std::string manifestText;
    std::uintmax_t bytes = 0;
};

JsonDiffItem ItemOf(const std::string& key, const fs::path& file) {
    std::int64_t length = DiffRes::GetFileLenth(file.string());
    if (length > std::numeric_limits<std::int32_t>::max()) {
        Fail(PublishFailure::TooLarge, "resource file {} grew to 2 GiB or more while it was copied", pack_detail::Quoted(key));
    }
    return {key, DiffRes::GetFileMD5(file.string()), static_cast<std::int32_t>(length), std::nullopt};
}

// The manifest lists the resource files, then itself, then the version
// file: clients fetch these two last, in manifest order, and the version
// file is the one that makes the new version theirs.
Staged Stage(const Listing& listing, const std::string& versionText, const PublishOptions& options, Staging& staging) {
    Staged staged;
    DiffMap files;
    files.reserve(listing.files.size());
    PublishProgress progress{PublishStep::FileStaged, 0, listing.files.size(), {}};
    for (const auto& file : listing.files) {
        fs::path target = staging.File(file.key);
        fs::copy_file(file.source, target);
        SyncPath(target);
        // Digested from the copy: the manifest describes what is served.
        JsonDiffItem item = ItemOf(file.key, target);
        staged.bytes += static_cast<std::uintmax_t>(item.lenth);
        files.Add(file.key, std::move(item));
        progress.filesDone += 1;
        progress.file = file.key;
        if (options.progress) options.progress(progress);
    }

    WriteFileAtomically(staging.File(kVersionFile), versionText);
    JsonDiffItem versionItem{kVersionFile, Digest::Md5Hex(versionText), static_cast<std::int32_t>(versionText.size()),
                             std::nullopt};
    DiffMap withoutItself = files;
    withoutItself.Add(kVersionFile, versionItem);

    staged.manifest = std::move(files);
    staged.manifest.Add(kManifestFile,
                        {kManifestFile, ManifestTag(DiffRes::SerializeJson(withoutItself)), 0, std::nullopt});
    staged.manifest.Add(kVersionFile, std::move(versionItem));
    staged.manifestText = DiffRes::SerializeJson(staged.manifest);
    WriteFileAtomically(staging.File(kManifestFile), staged.manifestText);
    staging.SyncFolders();
    return staged;
}

// [SECTION] placing

// The earlier N/ once it has been moved aside. Hidden, so a copy that cannot
// be removed only costs space; it must not fail a publish that is in place.
void RemoveEarlier(const fs::path& earlier) {
    std::error_code ignored;
    fs::remove_all(earlier, ignored);
}

// Returns whether an earlier N/ was replaced.
bool Place(Staging& staging, const Folders& folders) {
    const fs::path& version = folders.version;
    if (!fs::exists(fs::symlink_status(version))) {
        RenameNoReplace(staging.path(), version);
        staging.Placed();
        SyncPath(folders.server);
        return false;
    }
    // One swap where the file system can: a client never finds N/ missing.
    if (ExchangePaths(staging.path(), version)) {
        staging.Placed();
        SyncPath(folders.server);
        RemoveEarlier(staging.path());  // now the earlier N/
        return true;
    }
    fs::path earlier = version.parent_path() / fmt::format(".{}.replaced-{}", version.filename().string(), getpid());
    fs::remove_all(earlier);
    fs::rename(version, earlier);
    RenameNoReplace(staging.path(), version);
    staging.Placed();
    SyncPath(folders.server);
    RemoveEarlier(earlier);
    return true;
}

void Report(const PublishOptions& options, PublishStep step, const Listing& listing) {
    if (options.progress) options.progress({step, listing.files.size(), listing.files.size(), {}});
}

}  // namespace

std::string VersionFileText(std::int32_t version, const std::optional<std::int32_t>& forceVersion,
                            const std::optional<std::string>& packageUrl) {
    if (version < 0) Fail(PublishFailure::Usage, "the version must be 0 or more, not {}", version);
    if (packageUrl && !forceVersion) {
        Fail(PublishFailure::Usage, "--package-url needs --force-version: clients open the address only when a "
             "force version sends them to install a new package");
    }
    std::string text = std::to_string(version);
    if (forceVersion) text += fmt::format("|{}", *forceVersion);
    if (packageUrl) {
        CheckPackageUrl(*packageUrl);
        text += "|" + *packageUrl;
    }
    return text;
}

std::string ManifestTag(std::string_view manifestWithoutItself) { return Digest::Md5Hex(manifestWithoutItself); }

PublishResult Publish(const PublishOptions& options) {
    try {
        PublishResult result;
        result.versionText = VersionFileText(options.version, options.forceVersion, options.packageUrl);
        Folders folders = CheckFolders(options);
        Listing listing = ListResources(folders.resources);
        result.fileCount = listing.files.size();
        result.skipped = listing.skipped;

        Staging staging(folders.server, options.version);
        Staged staged = Stage(listing, result.versionText, options, staging);
        result.bytes = staged.bytes;
        result.replaced = Place(staging, folders);
        result.versionFolder = folders.version;
        Report(options, PublishStep::VersionPlaced, listing);

        if (folders.appOut) {
            fs::create_directories(*folders.appOut);
            WriteFileAtomically(*folders.appOut / kManifestFile, staged.manifestText);
            WriteFileAtomically(*folders.appOut / kVersionFile, result.versionText);
            Report(options, PublishStep::AppWritten, listing);
        }

        result.previousBase = ReadIfThere(folders.server / kVersionFile);
        WriteFileAtomically(folders.server / kVersionFile, result.versionText);
        Report(options, PublishStep::BaseReplaced, listing);
        return result;
    } catch (const std::system_error& error) {
        Fail(PublishFailure::Failure, "{}", error.what());
    }
}

}  // namespace hotstart::tool
