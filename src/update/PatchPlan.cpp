// Where each planned file comes from: the remote version's patch index
// (util/BinaryPatch.h) is fetched with the plan, and a file whose installed
// copy is a base the index names is fetched as that patch; a file whose
// content is already installed under another name is copied locally. The
// sizes the player is asked about and shown are the bytes fetched.
#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_map>

#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/web_request.h"
#include "update/UpdateMgr.h"
#include "update/UpdateTransaction.h"
#include "update/download_internal.h"
#include "update/update_internal.h"
#include "util/PathGuard.h"

namespace hotstart {

using namespace update_internal;
using AssetBundles::AssetBundleUtility;

namespace {

// An index lists a line of about 130 bytes per patch.
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t(64) << 20;
// Files (and stored copies) larger than this get no patch: a patch maps both.
constexpr std::int64_t kDefaultPatchMaxBytes = std::int64_t(256) << 20;

std::int64_t PatchMaxBytes() {
    auto setting = AOTConst::Setting("patchMaxBytes");
    if (!setting) return kDefaultPatchMaxBytes;
    auto bytes = ParseInt32(*setting);
    if (!bytes || *bytes < 0) {
        D::LogError("setting patchMaxBytes is not a number of bytes: " + ForLog(*setting));
        return kDefaultPatchMaxBytes;
    }
    return *bytes;
}

std::int64_t SizeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? std::int64_t(info.st_size) : -1;
}

}  // namespace

engine::Routine UpdateMgr::FetchPatchIndex() {
    patches_.clear();
    bool wanted = false;
    for (const auto& entry : needUpdateDiffItemDic) {
        wanted = wanted || installedItems_.contains(entry.key);
    }
    if (!wanted) co_return;
    const std::string address = JoinUrl({ResourceHosts().front(), std::to_string(remoteVersion),
                                         BinaryPatch::kIndexName}) + "?" + std::to_string(GetTimeStamp());
    // Asked of the first resource host only: without it, whole files.
    auto request = engine::WebRequest::Get(address, {.maxBytes = kMaxIndexBytes});
    while (!request->isDone()) co_yield nullptr;
    auto error = request->error();
    std::string text = error ? std::string() : request->text();
    request->Dispose();
    // A version published without patches has no index: whole files, as ever.
    auto entries = error ? std::nullopt : BinaryPatch::ReadIndex(text);
    if (!entries) {
        D::Log(fmt::format("no patches for version {}: {}", remoteVersion,
                           error ? ForLog(*error) : std::string("the index does not read")));
        co_return;
    }
    for (auto& entry : *entries) {
        // Only lines for the files of this plan, made for their new content.
        const auto item = remoteDiffItemDic.Find(entry.path);
        if (!needUpdateDiffItemDic.contains(entry.path) || !item || !item->md5) continue;
        std::string md5 = *item->md5;
        for (auto& c : md5) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (md5 != entry.md5) continue;
        std::string path = entry.path;
        patches_[path].push_back(std::move(entry));
    }
}

void UpdateMgr::ChooseSources(std::vector<std::shared_ptr<FileTask>>& tasks) const {
    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    const std::string data = engine::Application::persistentDataPath();
    // The installed copy of a path: the stored file, else the packaged one.
    auto installedFile = [&](const std::string& path) -> std::optional<std::string> {
        auto stored = PathGuard::Confine(root, path, "ChooseSources");
        if (!stored) return std::nullopt;
        if (SizeOf(stored->string()) >= 0) return stored->string();
        return AssetBundleUtility::GetStreamingAssetsFilePath(path);
    };
    auto lower = [](std::string text) {
        for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Installed content by digest and length, for files moved to a new name.
    std::unordered_map<std::string, std::string> byContent;
    for (const auto& entry : installedItems_) {
        if (!entry.value.md5 || entry.key == diffName || entry.key == resVersionName) continue;
        byContent.emplace(fmt::format("{}:{}", lower(*entry.value.md5), entry.value.lenth), entry.key);
    }
    const std::int64_t maxPatched = PatchMaxBytes();
    for (const auto& task : tasks) {
        task->wholeLength = task->length;
        if (task->heldBack || task->expected.exact || task->expected.unusable) continue;
        task->patchPart = task->part + std::string(BinaryPatch::kSuffix);
        const auto moved = byContent.find(fmt::format("{}:{}", task->expected.md5, task->expected.length));
        if (moved != byContent.end() && moved->second != task->path) {
            if (auto source = installedFile(moved->second); source && SizeOf(*source) == task->expected.length) {
                task->source = FileTask::Source::LocalCopy;
                task->base = *source;
                task->length = 0;
                continue;
            }
        }
        const auto listed = patches_.find(task->path);
        const auto installed = installedItems_.Find(task->path);
        if (listed == patches_.end() || !installed || !installed->md5 || task->expected.length > maxPatched) continue;
        auto base = installedFile(task->path);
        const std::int64_t baseSize = base ? SizeOf(*base) : -1;
        if (baseSize < 0 || baseSize > maxPatched || baseSize != installed->lenth) continue;
        for (const auto& patch : listed->second) {
            if (patch.base != lower(*installed->md5) || patch.length >= task->expected.length) continue;
            task->source = FileTask::Source::Patch;
            task->base = *base;
            task->patchName = BinaryPatch::FileName(task->path, patch.base);
            task->patchLength = patch.length;
            task->patchMd5 = patch.patchMd5;
            task->length = patch.length;
            break;
        }
    }
}

std::int64_t UpdateMgr::BytesToFetch() const {
    std::int64_t bytes = 0;
    for (const auto& task : PlannedTasks(bytes)) {
        // What an earlier, stopped run already staged is not fetched again.
        if (SizeOf(task->staged) == ExpectedLength(*task)) continue;
        const std::int64_t part = SizeOf(BodyPath(*task));
        bytes += task->length - std::clamp<std::int64_t>(part, 0, task->length);
    }
    return bytes;
}

}  // namespace hotstart
