// The update decision and the download plan.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/NoFollow.h"
#include "util/PathGuard.h"

namespace hotstart {

using namespace update_internal;
using AssetBundles::AssetBundleManager;
using AssetBundles::AssetBundleUtility;

void UpdateMgr::CheckUpdateInfo() {
    UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCompareVersion, 100, 0,
                                      false);
    const int A = appInsideVersion, L = localVersion, R = remoteVersion, F = forceUpdateAppVersion;
    D::LogError(fmt::format("appInsideVersion:{} localVersion:{} remoteVersion:{}", A, L, R));
    LoadJournal();
    if (L < F && A < F) {
        UIUpdate::Instance()->ShowForceUpdate(forceUpdateAppUrl);
        return;
    }
    if (A < L) {
        if (L == R && !journal_) {
            D::LogError("版本最新，直接进入游戏");
            newVersion = L;
            LoadAOTandStartGame();
            return;
        }
        if (L == R) {
            // The stored version is the server's, but some of its files may
            // not be: they are checked (and fetched where wrong) first.
            D::LogError("the stored version is current but not whole: its unfinished files are checked again");
            newVersion = L;
            StartCoroutine(CheckWebJson());
            return;
        }
        D::LogError(L < R ? "往高版本更新" : "回滚");
        newVersion = R;
        StartCoroutine(CheckWebJson());
        return;
    }
    if (A >= R) {
        D::LogError("安装了一个最新版本");
        newVersion = A;
        GetLocalJsonDic();
        DeleteLocalData();
        // An unfinished update's files go too: a copy left here would win
        // over the installed package's. (Row 6 instead plans them again.)
        DropUnfinishedUpdate();
        LoadAOTandStartGame();
        return;
    }
    D::LogError("安装一个新版本，但是不是最新");
    newVersion = R;
    GetLocalJsonDic();
    DeleteLocalData();
    StartCoroutine(CheckWebJson());
}

DiffMap& UpdateMgr::GetLocalJsonDic() {
    if (AssetBundleUtility::CheckPersistentFileExsits(AOTConst::diffJsonName)) {
        try {
            localDiffItemDic = DiffRes::ReadFileJson(AssetBundleUtility::GetPersistentDataPath(AOTConst::diffJsonName));
        } catch (const DiffManifestError& e) {
            // A damaged manifest describes nothing we can trust; plan as if
            // none were there (files are checked against the server anyway).
            D::LogError(std::string("the downloaded diffJson.json is damaged: ") + e.what());
            localDiffItemDic = DiffMap();
        }
    }
    return localDiffItemDic;
}

void UpdateMgr::DeleteLocalData() {
    const std::string data = engine::Application::persistentDataPath();
    // Never through a link: what a planted link points at is left alone.
    auto remove = [&](const std::string& key) {
        if (!PathGuard::CheckRelative(key, "DeleteLocalData")) return;
        if (auto error = NoFollow::DeleteFile(data, BundleRootRelative(key))) {
            D::LogError(fmt::format("SafeDeleteFile failed! path = {} with err = {}",
                                    AssetBundleUtility::GetPersistentDataPath(key), *error));
        }
    };
    for (const auto& entry : localDiffItemDic) remove(entry.key);
    localDiffItemDic = DiffMap();
    localVersion = -1;
}

void UpdateMgr::DropUnfinishedUpdate() {
    if (!journal_) return;
    const std::string data = engine::Application::persistentDataPath();
    for (const auto& file : journal_->files) {
        if (!PathGuard::CheckRelative(file, "DropUnfinishedUpdate")) continue;
        if (auto error = NoFollow::DeleteFile(data, BundleRootRelative(file))) {
            D::LogError("an unfinished update's file could not be removed: " + file + ": " + *error);
        }
        NoFollow::DeleteFile(data, BundleRootRelative(file + kPartSuffix));
    }
    // The removals reach the disk before the journal that names them goes.
    SyncFileSystem(data);
    RemoveJournal();
    journal_.reset();
}

void UpdateMgr::LoadJournal() {
    journal_.reset();
    auto journal = ReadJournal();
    if (!journal) return;
    if (!journal->unreadable && journal->update && *journal->update == localVersion) {
        // Its version was stored: the update ended, only its clean-up did not.
        journal_ = std::make_shared<Journal>(std::move(*journal));
        FinishJournal(GetLocalJsonDic());
        return;
    }
    D::LogError(fmt::format("an update did not finish: {} files it changed are checked before the game starts",
                            journal->files.size()));
    journal_ = std::make_shared<Journal>(std::move(*journal));
}

void UpdateMgr::FinishJournal(const DiffMap& manifest) {
    if (!journal_) return;
    const std::string data = engine::Application::persistentDataPath();
    for (const auto& file : journal_->files) {
        if (!PathGuard::IsSafeRelative(file)) continue;
        // A temporary body an earlier try kept for resuming is done with.
        NoFollow::DeleteFile(data, BundleRootRelative(file + kPartSuffix));
        if (manifest.contains(file)) continue;
        D::Log("an unfinished update's leftover is removed: " + file);
        NoFollow::DeleteFile(data, BundleRootRelative(file));
    }
    RemoveJournal();
    journal_.reset();
}

namespace {
// A manifest of a million entries is about 150 MB; the default leaves room
// for the largest games and still stops a server that never ends.
constexpr std::uint64_t kDefaultMaxManifestBytes = std::uint64_t(256) << 20;

std::uint64_t MaxManifestBytes() {
    auto setting = AOTConst::Setting("maxManifestBytes");
    if (!setting) return kDefaultMaxManifestBytes;
    std::uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), bytes);
    if (ec != std::errc() || end != setting->data() + setting->size() || bytes == 0) {
        D::LogError("setting maxManifestBytes is not a number of bytes above zero: " + *setting);
        return kDefaultMaxManifestBytes;
    }
    return bytes;
}

DiffMap ReadManifestText(const std::string& text, const std::string& what) {
    try {
        return DiffRes::ReadJson(text);
    } catch (const DiffManifestError& e) {
        D::LogError(what + " is not a manifest: " + e.what());
        return DiffMap();
    }
}
}  // namespace

engine::Routine UpdateMgr::CheckWebJson() {
    auto* manager = AssetBundleManager::Instance();
    auto* packaged = manager->RequestAssetFileAsync(AOTConst::diffJsonName, true);
    co_yield packaged;
    std::string appText = packaged->text();
    packaged->Dispose();
    if (appText.empty()) {
        D::Log("read app diffJsonName fail");
    } else {
        appDiffItemDic = ReadManifestText(appText, "the packaged diffJson.json");
    }
    // Only the map is kept: the text of a large manifest runs to megabytes.
    std::string().swap(appText);

    std::string address = JoinUrl({curChannelWebUrl, std::to_string(remoteVersion), AOTConst::diffJsonName}) +
                          "?" + std::to_string(GetTimeStamp());
    auto* remote = manager->DownloadAssetFileAsync(address);
    remote->set_maxBytes(MaxManifestBytes());
    co_yield remote;
    std::optional<std::string> remoteError = remote->error();
    std::string remoteText = remoteError ? std::string() : remote->text();
    remote->Dispose();
    if (remoteError) {
        // A manifest that cannot be fetched is a broken publish or a broken
        // link, not an empty update: planning nothing would pin every player
        // to the old version without a word.
        D::Log("download remoteJson fail:" + address);
        D::LogError("the remote manifest could not be fetched: " + ForLog(*remoteError));
        UIUpdate::Instance()->ShowRetry(kNetworkRetryMessage, [this] { StartCoroutine(CheckWebJson()); });
        co_return;
    }
    if (remoteText.empty()) {
        D::Log("download remoteJson fail:" + address);
    } else {
        remoteDiffItemDic = ReadManifestText(remoteText, "the remote diffJson.json");
        remoteManifestText_ = std::make_shared<const std::string>(std::move(remoteText));
    }

    GetLocalJsonDic();
    // The files an unfinished update was changing are no longer what any
    // manifest says: they are left out of the low side, so that they are
    // planned (and kept without a fetch where the copy in place is right).
    std::set<std::string_view> uncertain;
    if (journal_) uncertain.insert(journal_->files.begin(), journal_->files.end());
    const bool nothingKnown = journal_ && journal_->unreadable;
    auto known = [&](const std::string& path) { return !nothingKnown && !uncertain.contains(path); };
    if (appInsideVersion < localVersion || journal_) {
        DiffMap merged;
        if (appInsideVersion < localVersion) {
            for (const auto& entry : appDiffItemDic) {
                if (!known(entry.key)) continue;
                const auto local = localDiffItemDic.Find(entry.key);
                merged.Set(entry.key, (!local || local->md5 == entry.value.md5) ? entry.value : *local);
            }
            for (const auto& entry : localDiffItemDic) {
                if (known(entry.key) && !appDiffItemDic.contains(entry.key)) merged.Set(entry.key, entry.value);
            }
        } else {
            for (const auto& entry : appDiffItemDic) {
                if (known(entry.key)) merged.Set(entry.key, entry.value);
            }
        }
        needUpdateDiffItemDic = DiffRes::GetDiffResLenthDic(remoteDiffItemDic, merged, true);
    } else {
        needUpdateDiffItemDic = DiffRes::GetDiffResLenthDic(remoteDiffItemDic, appDiffItemDic, true);
    }
    PlanUnfinishedVersionFiles();
    ShowCheck();
}

// The stored manifest is written just before the version file. A stop
// between the two leaves a manifest that already lists the new version file
// while the old one is on disk, and the comparison alone would never plan it
// again: the version would not advance. So the version file and the manifest
// are planned whenever the copies on disk are not the remote ones.
void UpdateMgr::PlanUnfinishedVersionFiles() {
    for (const std::string* name : {&diffName, &resVersionName}) {
        const auto item = remoteDiffItemDic.Find(*name);
        if (!item || needUpdateDiffItemDic.contains(*name) || IsAlreadyInPlace(*name)) continue;
        needUpdateDiffItemDic.Set(*name, item->lenth);
    }
}

void UpdateMgr::ShowCheck() {
    std::int64_t total = 0;
    for (const auto& entry : needUpdateDiffItemDic) total += entry.value;
    const double size = double(float(total) * 9.536743e-7f);
    UIUpdate::onConfirmDownload = [this] { BeginDownload(); };
    UIUpdate::Instance()->ShowCheck(size);
}

}  // namespace hotstart
