// The diff download: every planned file, verified before it replaces anything.
//
// A file is accepted only when its length and MD5 match its entry in the
// remote manifest; the manifest itself ("diffJson.json") must equal the text
// the plan was made from, since it cannot carry its own digest. Accepted
// bytes go to a temporary name beside the target, are flushed and renamed.
// The manifest and the version file come last, so an interrupted update
// leaves the earlier version in place and the next start plans the rest; a
// file already in place with the right digest is not fetched again.
//
// A failed file (transport error, error status, wrong length or digest) is
// tried kDownloadAttempts times with a doubling back-off; then the update
// stops with a message from which the user retries or quits.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "assets/AssetBundleManager.h"
#include "assets/ResourceWebRequester.h"
#include "assets/AssetBundleUtility.h"
#include "diagnostics/D.h"
#include "engine/application.h"
#include "ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/PathGuard.h"

using namespace update_internal;
using AssetBundles::AssetBundleManager;
using AssetBundles::AssetBundleUtility;

namespace update_internal {

std::string Md5Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace {
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

bool SyncFolder(const std::filesystem::path& folder) {
    Descriptor dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY)};
    return dir.fd >= 0 && fsync(dir.fd) == 0;
}
}  // namespace

bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, std::string& error,
                         bool flush) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const fs::path temporary = target.string() + ".hotstart-part";
    Descriptor file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::strerror(errno);
            fs::remove(temporary, ec);
            return false;
        }
        written += std::size_t(n);
    }
    if (flush && fsync(file.fd) != 0) {
        error = std::strerror(errno);
        fs::remove(temporary, ec);
        return false;
    }
    close(file.fd);
    file.fd = -1;
    // A read-only earlier copy must not block the replacement.
    if (fs::exists(target, ec)) {
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        error = ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    if (flush) SyncFolder(target.parent_path());
    return true;
}

bool FlushFiles(const std::vector<std::string>& paths, std::string& error) {
    std::vector<std::filesystem::path> folders;
    for (const auto& path : paths) {
        Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0 || fsync(file.fd) != 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        auto folder = std::filesystem::path(path).parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const auto& folder : folders) SyncFolder(folder);
    return true;
}

}  // namespace update_internal

std::optional<std::string> UpdateMgr::CheckDownload(const std::string& path,
                                                    std::span<const std::uint8_t> bytes) const {
    if (path == diffName) {
        if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != remoteManifestText_) {
            return std::string("differs from the manifest the plan was made from");
        }
        return std::nullopt;
    }
    const JsonDiffItem* item = remoteDiffItemDic.Find(path);
    if (!item) return std::string("not in the remote manifest");
    if (std::int64_t(bytes.size()) != std::int64_t(item->lenth)) {
        return fmt::format("length {} instead of {}", bytes.size(), item->lenth);
    }
    if (!item->md5) return std::string("the remote manifest gives no md5");
    std::string md5 = Md5Hex(bytes);
    std::string expected = *item->md5;
    for (auto& c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (md5 != expected) return fmt::format("md5 {} instead of {}", md5, expected);
    return std::nullopt;
}

bool UpdateMgr::IsAlreadyInPlace(const std::string& path) const {
    auto target = PathGuard::Confine(AssetBundleUtility::GetPersistentDataPath(), path, "DownLoadUpdateDiff");
    if (!target) return false;
    auto text = ReadText(target->string());
    if (!text) return false;
    return !CheckDownload(path, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
}

void UpdateMgr::BeginDownload() { StartCoroutine(DownLoadUpdateDiff()); }

engine::Routine UpdateMgr::DownLoadUpdateDiff() {
    std::int64_t maxLenth = 0;
    for (const auto& entry : needUpdateDiffItemDic) maxLenth += entry.value;
    std::int64_t curLenth = 0;
    auto* window = UIUpdate::Instance();
    window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);

    std::vector<const DiffLengthMap::Entry*> order;
    std::vector<const DiffLengthMap::Entry*> lastCopy;
    for (const auto& entry : needUpdateDiffItemDic) {
        bool heldBack = entry.key.find(diffName) != std::string::npos ||
                        entry.key.find(resVersionName) != std::string::npos;
        (heldBack ? lastCopy : order).push_back(&entry);
    }
    order.insert(order.end(), lastCopy.begin(), lastCopy.end());

    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    // The files are flushed to disk together, once, before the manifest and
    // the version file (which are flushed one by one): the version advances
    // only over files that are on disk, and the main thread does not wait
    // for the disk after every file. A file lost to a power cut before that
    // point fails its digest at the next start and is fetched again.
    std::vector<std::string> toFlush;
    bool flushed = false;
    const std::size_t firstHeldBack = order.size() - lastCopy.size();
    for (std::size_t index = 0; index <= order.size(); ++index) {
        if (index == firstHeldBack && !flushed) {
            flushed = true;
            std::string error;
            if (!FlushFiles(toFlush, error)) {
                D::LogError("the update stops: the downloaded files could not be flushed to disk: " + error);
                window->ShowRetry("更新失败，请检查网络后重试", [this] { BeginDownload(); });
                co_return;
            }
        }
        if (index == order.size()) break;
        const auto* entry = order[index];
        const bool heldBack = index >= firstHeldBack;
        const std::string& path = entry->key;
        curLenth += entry->value;
        window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);
        auto target = PathGuard::Confine(root, path, "DownLoadUpdateDiff");
        if (!target) continue;  // refused and logged; nothing outside the folder is written
        if (IsAlreadyInPlace(path)) {
            // Perhaps still only in memory after an earlier, interrupted run.
            if (!heldBack) toFlush.push_back(target->string());
            continue;
        }

        std::string failure;
        bool stored = false;
        float backoff = kFirstBackoffSeconds;
        for (int attempt = 0; attempt < kDownloadAttempts && !stored; ++attempt) {
            if (attempt > 0) {
                co_yield engine::WaitForSeconds{backoff};
                backoff *= 2;
            }
            std::string address = JoinUrl({curChannelWebUrl, std::to_string(remoteVersion), path}) + "?" +
                                  std::to_string(GetTimeStamp());
            auto* request = AssetBundleManager::Instance()->DownloadAssetFileAsync(address);
            co_yield request;
            if (auto error = request->error()) {
                failure = *error;
            } else {
                // Checked and written from the request's own buffer: no copy.
                std::span<const std::uint8_t> bytes = request->bytes();
                if (auto reason = CheckDownload(path, bytes)) {
                    failure = *reason;
                } else if (!WriteFileAtomically(target->string(), bytes, failure, heldBack)) {
                    failure = "write failed: " + failure;
                } else {
                    stored = true;
                    if (!heldBack) toFlush.push_back(target->string());
                }
            }
            request->Dispose();
            if (!stored) D::LogError(fmt::format("download of {} failed (attempt {}): {}", path, attempt + 1, failure));
        }
        if (!stored) {
            D::LogError(fmt::format("the update stops: {} could not be downloaded ({})", path, failure));
            window->ShowRetry("更新失败，请检查网络后重试", [this] { BeginDownload(); });
            co_return;
        }
    }
    engine::Routine entry = LoadDllAssets([this] { StartGame(); });
    co_yield entry;
}
