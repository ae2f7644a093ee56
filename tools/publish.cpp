// Publishing a resource folder as one version of a server folder.
//
// [SECTION] checks
// [SECTION] listing
// [SECTION] sharing
// [SECTION] staging
// [SECTION] placing

#include "tools/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tools/all_cores.h"
#include "tools/gzip_text.h"
#include "tools/keys.h"
#include "tools/pack.h"
#include "tools/pack_internal.h"
#include "tools/promotions.h"
#include "tools/tool_files.h"
#include "util/BinaryPatch.h"
#include "util/DiffRes.h"
#include "util/Digest.h"
#include "util/PathGuard.h"
#include "util/UniqueFd.h"
#include "util/posix_file_internal.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = "res_version.bytes";
constexpr const char* kManifestFile = "diffJson.json";
// The manifest gzip-compressed, for servers that send it to clients that ask
// for gzip (nginx gzip_static); never listed in the manifest.
constexpr const char* kCompressedManifestFile = "diffJson.json.gz";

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
        // Caches keep /N/ for a year once clients were sent there: publish
        // N+1, never reuse N.
        if (!options.force && WasPromoted(folders.server, options.version)) {
            Fail(PublishFailure::VersionPromoted,
                 "version {} was promoted, so caches in front of the origin keep /{}/ for a year and players would "
                 "get its old files mixed with new ones; publish version {} instead (never reuse a version), or "
                 "pass --replace --force and then purge /{}/ at every cache",
                 options.version, options.version, options.version + 1, options.version);
        }
    }
    return folders;
}

// [SECTION] listing

struct ResourceFile {
    std::string key;  // the relative path, "/" between names
    fs::path source;
    std::uintmax_t size = 0;
};

constexpr std::string_view kReservedSuffix = ".hotstart-part";

struct Listing {
    std::vector<ResourceFile> files;  // sorted by key
    std::vector<std::string> skipped;
    std::uintmax_t bytes = 0;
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
void RefuseKeyFile(const ResourceFile& file) {
    constexpr std::uintmax_t kLongestKeyFile = 256;
    if (file.size > kLongestKeyFile) return;
    std::ifstream in(file.source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (IsKeyFileText(bytes)) {
        Fail(PublishFailure::KeyFile, "resource file {} is a signing key (64 hex digits, as `hotstart keygen` writes "
             "one); a private key must never be served: take it out of the content", pack_detail::Quoted(file.key));
    }
}

// One file's own checks, run on all cores: one lstat, and a read of the
// few files small enough to be a key.
void CheckFile(ResourceFile& file) {
    struct stat status {};
    if (::lstat(file.source.c_str(), &status) != 0) ThrowErrno("cannot read " + file.source.string());
    if (S_ISLNK(status.st_mode)) {
        Fail(PublishFailure::UnsafePath, "resource file {} is a link; publish copies only plain files",
             pack_detail::Quoted(file.key));
    }
    if (!S_ISREG(status.st_mode)) {
        Fail(PublishFailure::UnsafePath, "resource file {} is not a plain file", pack_detail::Quoted(file.key));
    }
    file.size = static_cast<std::uintmax_t>(status.st_size);
    if (file.size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
        Fail(PublishFailure::TooLarge, "resource file {} is 2 GiB or larger; the manifest cannot describe it",
             pack_detail::Quoted(file.key));
    }
    RefuseKeyFile(file);
}

// The walk reads only folder entries (their types come with them); each
// file's size and checks follow on all cores.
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
        // Publish writes the version's own copies of these.
        if (key == kVersionFile || key == kManifestFile || key == kCompressedManifestFile) {
            listing.skipped.push_back(key);
            continue;
        }
        CheckKey(key);
        // Clients before the staging folder wrote each body beside its file
        // under this suffix, and removed what they found there.
        if (key.ends_with(kReservedSuffix)) {
            Fail(PublishFailure::UnsafePath,
                 "resource file {} has a name clients keep for their temporary files (\"*{}\"); rename it",
                 pack_detail::Quoted(key), kReservedSuffix);
        }
        // The names of a version's patches and of their index.
        if (key.ends_with(BinaryPatch::kSuffix)) {
            Fail(PublishFailure::UnsafePath, "resource file {} has a name kept for patches (\"*{}\"); rename it",
                 pack_detail::Quoted(key), BinaryPatch::kSuffix);
        }
        listing.files.push_back({std::move(key), entry.path(), 0});
    }
    std::sort(listing.files.begin(), listing.files.end(),
              [](const ResourceFile& a, const ResourceFile& b) { return a.key < b.key; });
    std::sort(listing.skipped.begin(), listing.skipped.end());
    OnAllCores(listing.files.size(), [&](std::size_t i) { CheckFile(listing.files[i]); },
               [&](std::size_t i) { listing.bytes += listing.files[i].size; });
    return listing;
}

// [SECTION] sharing

// A file of an earlier version, as its manifest describes it.
struct EarlierFile {
    std::string md5;
    std::int64_t length = 0;
    fs::path path;
};

// The resource files of the versions already in the server folder, by key;
// where versions list one key, the highest version's entry is kept. A
// manifest that cannot be read shares nothing: its files are not trusted.
class EarlierFiles {
public:
    // The manifests are read on all cores, each into its own list.
    explicit EarlierFiles(const fs::path& server) {
        std::error_code error;
        if (!fs::is_directory(server, error)) return;
        std::vector<std::pair<std::int64_t, fs::path>> versions;
        for (const auto& entry : fs::directory_iterator(server)) {
            std::string name = entry.path().filename().string();
            if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (!entry.is_directory() || entry.is_symlink()) continue;
            versions.emplace_back(std::stoll(name), entry.path());
        }
        std::sort(versions.begin(), versions.end());
        std::vector<std::vector<std::pair<std::string, EarlierFile>>> lists(versions.size());
        OnAllCores(versions.size(), [&](std::size_t i) { lists[i] = Read(versions[i].second); }, [](std::size_t) {});
        // Highest version first: the first entry of a key is the one kept.
        for (auto list = lists.rbegin(); list != lists.rend(); ++list) {
            for (auto& [key, file] : *list) files_.try_emplace(std::move(key), std::move(file));
        }
    }

    const EarlierFile* Find(const std::string& key) const {
        auto found = files_.find(key);
        return found == files_.end() ? nullptr : &found->second;
    }

private:
    static std::vector<std::pair<std::string, EarlierFile>> Read(const fs::path& folder) {
        std::vector<std::pair<std::string, EarlierFile>> files;
        std::error_code error;
        fs::path manifest = folder / kManifestFile;
        if (!fs::is_regular_file(fs::symlink_status(manifest, error))) return files;
        DiffMap items;
        try {
            items = DiffRes::ReadJson(ReadIfThere(manifest).value_or(""));
        } catch (const DiffManifestError&) {
            return files;
        }
        files.reserve(items.size());
        for (const auto& entry : items) {
            if (entry.key == kManifestFile || entry.key == kVersionFile || !entry.value.md5) continue;
            if (!PathGuard::IsSafeRelative(entry.key)) continue;
            files.emplace_back(entry.key, EarlierFile{*entry.value.md5, entry.value.lenth, folder / entry.key});
        }
        return files;
    }

    std::unordered_map<std::string, EarlierFile> files_;
};

// Copies `source` to the new file `target` and digests the bytes on the way,
// so each file is read once; nothing is flushed here (the whole version is,
// once, before it gets its name).
std::string CopyDigesting(const fs::path& source, const fs::path& target, std::vector<char>& buffer,
                          std::uintmax_t& copied) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) ThrowErrno("cannot read " + source.string());
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out) ThrowErrno("cannot write " + target.string());
    Md5Stream md5;
    copied = 0;
    for (;;) {
        std::size_t got = 0;
        try {
            got = util_internal::ReadSome(in.get(), buffer.data(), buffer.size());
        } catch (const std::system_error& error) {
            ThrowErrno("cannot read " + source.string(), error.code().value());
        }
        if (got == 0) break;
        md5.Update(buffer.data(), got);
        try {
            util_internal::WriteAll(out.get(), buffer.data(), got);
        } catch (const std::system_error& error) {
            ThrowErrno("cannot write " + target.string(), error.code().value());
        }
        copied += got;
    }
    out.Close("cannot write " + target.string());
    return md5.FinishHex();
}

// Hard links from the earlier versions, while the file system takes them.
class Linker {
public:
    // Whether `target` is now a second name of the earlier file.
    // Any thread.
    bool Link(const EarlierFile& earlier, const fs::path& target) {
        if (!works_.load(std::memory_order_relaxed)) return false;
        struct stat status {};
        // The manifest is trusted for the digest, not for the file still being there.
        if (::lstat(earlier.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != earlier.length) {
            return false;
        }
        if (::link(earlier.path.c_str(), target.c_str()) == 0) return true;
        switch (errno) {
            case EMLINK: return false;  // this file has as many names as it can
            case EXDEV:
            case EPERM:
            case ENOTSUP:
                works_.store(false, std::memory_order_relaxed);  // another file system, or one without hard links: copies from now on
                return false;
            default: ThrowErrno("cannot link " + earlier.path.string() + " to " + target.string());
        }
    }

private:
    std::atomic<bool> works_{true};
};

// [SECTION] staging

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

    // Creates the folders the file needs.
    fs::path File(const std::string& key) {
        fs::path file = path_ / key;
        if (folders_.insert(file.parent_path()).second) fs::create_directories(file.parent_path());
        return file;
    }

    // Every folder the files need, made before they are staged on all
    // cores; then Path gives each file's place without touching the disk.
    // The files come sorted by key, so the files of one folder are together.
    void MakeFolders(const std::vector<ResourceFile>& files) {
        std::string_view last;
        for (const auto& file : files) {
            std::string_view key = file.key;
            std::string_view folder = key.substr(0, std::min(key.size(), key.rfind('/')));
            if (folder == key || folder == last) continue;
            last = folder;
            File(file.key);
        }
    }
    fs::path Path(const std::string& key) const { return path_ / key; }

    // Every file and folder entry of the staging folder reaches the disk
    // before N/ gets its name, so a crash never leaves an N/ that lacks a
    // file its manifest lists. One flush of the file system instead of one
    // per file: the data of thousands of files go out together.
    void Sync() const {
        UniqueFd folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) ThrowErrno("cannot open " + path_.string());
        if (::syncfs(folder.get()) != 0) ThrowErrno("cannot flush " + path_.string());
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
    std::size_t filesShared = 0;
    std::uintmax_t bytesShared = 0;
    PatchSummary patches;
};

std::int32_t LengthOf(const std::string& key, std::uintmax_t length) {
    if (length > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
        Fail(PublishFailure::TooLarge, "resource file {} grew to 2 GiB or more while it was copied", pack_detail::Quoted(key));
    }
    return static_cast<std::int32_t>(length);
}

// One resource file into the staging folder, on any thread: a second name of
// the earlier version's file when the content is the same (its digest is
// taken from the resource file, read once), else a copy digested as it is
// written. `shared` tells which.
JsonDiffItem StageFile(const ResourceFile& file, const EarlierFiles& earlier, Linker& linker, const Staging& staging,
                       bool& shared) {
    thread_local std::vector<char> buffer(1 << 20);
    const fs::path target = staging.Path(file.key);
    const EarlierFile* before = earlier.Find(file.key);
    shared = before && static_cast<std::uintmax_t>(before->length) == file.size &&
             Digest::FileMd5Hex(file.source.string()) == before->md5 && linker.Link(*before, target);
    if (shared) return {file.key, before->md5, LengthOf(file.key, file.size), std::nullopt};
    std::uintmax_t copied = 0;
    std::string md5 = CopyDigesting(file.source, target, buffer, copied);
    return {file.key, std::move(md5), LengthOf(file.key, copied), std::nullopt};
}

// The manifest lists the resource files, then itself, then the version
// file: clients fetch these two last, in manifest order, and the version
// file is the one that makes the new version theirs. The files are staged
// on all cores; progress is reported from this thread as each one is in.
Staged Stage(const Listing& listing, const Folders& folders, const std::string& versionText,
             const PublishOptions& options, Staging& staging) {
    Staged staged;
    const EarlierFiles earlier(folders.server);
    Linker linker;
    staging.MakeFolders(listing.files);
    std::vector<JsonDiffItem> items(listing.files.size());
    std::unique_ptr<bool[]> shared(new bool[listing.files.size()]());
    PublishProgress progress;
    progress.filesTotal = listing.files.size();
    progress.bytesTotal = listing.bytes;
    OnAllCores(
        listing.files.size(),
        [&](std::size_t i) { items[i] = StageFile(listing.files[i], earlier, linker, staging, shared[i]); },
        [&](std::size_t i) {
            const auto length = static_cast<std::uintmax_t>(items[i].lenth);
            staged.bytes += length;
            if (shared[i]) {
                staged.filesShared += 1;
                staged.bytesShared += length;
            }
            progress.filesDone += 1;
            progress.bytesDone = staged.bytes;
            progress.filesShared = staged.filesShared;
            progress.bytesShared = staged.bytesShared;
            progress.file = listing.files[i].key;
            if (options.progress) options.progress(progress);
        });
    DiffMap files;
    files.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) files.Add(listing.files[i].key, std::move(items[i]));

    WriteFileAtomically(staging.File(kVersionFile), versionText);
    JsonDiffItem versionItem{kVersionFile, Digest::Md5Hex(versionText), static_cast<std::int32_t>(versionText.size()),
                             std::nullopt};
    if (options.signing) {
        AddSha256(files, [&](const std::string& key) { return staging.File(key); });
        versionItem.sha256 = Digest::Sha256Hex(versionText);
    }
    DiffMap withoutItself = files;
    withoutItself.Add(kVersionFile, versionItem);

    staged.manifest = std::move(files);
    staged.manifest.Add(kManifestFile,
                        {kManifestFile, ManifestTag(DiffRes::SerializeJson(withoutItself)), 0, std::nullopt});
    staged.manifest.Add(kVersionFile, std::move(versionItem));
    staged.manifestText = DiffRes::SerializeJson(staged.manifest);
    WriteFileAtomically(staging.File(kManifestFile), staged.manifestText);
    WriteFileAtomically(staging.File(kCompressedManifestFile), GzipText(staged.manifestText));
    staged.patches = MakePatches(folders.server, options.version, staging.path(), staged.manifest, options.patches);
    if (options.signing) {
        WriteFileAtomically(staging.File(kReleaseRecordFile),
                            SignedReleaseText(*options.signing, folders.server, options.version, versionText,
                                              staged.manifestText));
    }
    staging.Sync();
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
    if (!options.progress) return;
    PublishProgress progress;
    progress.step = step;
    progress.filesDone = progress.filesTotal = listing.files.size();
    progress.bytesDone = progress.bytesTotal = listing.bytes;
    options.progress(progress);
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
        Staged staged = Stage(listing, folders, result.versionText, options, staging);
        result.bytes = staged.bytes;
        result.filesShared = staged.filesShared;
        result.bytesShared = staged.bytesShared;
        if (options.force && WasPromoted(folders.server, options.version)) {
            result.purge = PathsToPurge(folders.server, options.version, staged.manifest);
        }
        result.patches = staged.patches;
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
        if (!options.promote) return result;
        RecordPromotion(folders.server, options.version);
        WriteFileAtomically(folders.server / kVersionFile, result.versionText);
        result.promoted = true;
        Report(options, PublishStep::BaseReplaced, listing);
        return result;
    } catch (const std::system_error& error) {
        Fail(PublishFailure::Failure, "{}", error.what());
    }
}

}  // namespace hotstart::tool
