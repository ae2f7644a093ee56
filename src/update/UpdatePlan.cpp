// The update decision and the download plan.
#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <unordered_set>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/update/UpdateControl.h"
#include "update/UpdateMgr.h"
#include "update/UpdateTransaction.h"
#include "update/update_internal.h"
#include "util/NoFollow.h"
#include "util/PathGuard.h"

namespace hotstart {

using namespace update_internal;
using AssetBundles::AssetBundleManager;
using AssetBundles::AssetBundleUtility;

namespace {
// A manifest of a million entries is about 150 MB; the default leaves room
// for the largest games and still stops a server that never ends.
constexpr std::uint64_t kDefaultMaxManifestBytes = std::uint64_t(256) << 20;
// Fetches of a manifest that does not match its signed release record
// before the retry panel.
constexpr int kManifestFetches = 3;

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

std::optional<DiffMap> ReadManifestText(const std::string& text, const std::string& what) {
    try {
        return DiffRes::ReadJson(text);
    } catch (const DiffManifestError& e) {
        D::LogError(what + " is not a manifest: " + e.what());
        return std::nullopt;
    }
}
}  // namespace

void UpdateMgr::CheckUpdateInfo() {
    UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCompareVersion, 100, 0,
                                      false);
    ReportStage(UpdateStage::Planning);
    LoadJournal();
    auto& report = CurrentReportFacts();
    report.from = std::max(appInsideVersion, localVersion);
    report.to = remoteVersion;
    report.started = engine::Time::realtimeSinceStartup();
    if (LeaveBadVersion()) return;
    if (ProbationOn() && IsBadVersion(remoteVersion) && remoteVersion > std::max(appInsideVersion, localVersion)) {
        D::LogError(fmt::format("version {} did not run healthy here: it is not fetched again, the version in hand runs",
                                remoteVersion));
        remoteVersion = std::max(appInsideVersion, localVersion);
    }
    const int A = appInsideVersion, L = localVersion, R = remoteVersion, F = forceUpdateAppVersion;
    D::LogError(fmt::format("appInsideVersion:{} localVersion:{} remoteVersion:{}", A, L, R));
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
        StartCoroutine(DropStoredData(false));
        return;
    }
    D::LogError("安装一个新版本，但是不是最新");
    newVersion = R;
    StartCoroutine(DropStoredData(true));
}

engine::Routine UpdateMgr::DropStoredData(bool thenPlan) {
    GetLocalJsonDic();
    const bool unknown = localManifestDamaged_ || (journal_ && journal_->everything);
    if (unknown || journal_) {
        // Only a stored copy of a packaged path can hide the package's file:
        // the package's manifest bounds what goes.
        auto* packaged = AssetBundleManager::Instance()->RequestAssetFileAsync(AOTConst::diffJsonName, true);
        co_yield packaged;
        const std::string text = packaged->text();
        packaged->Dispose();
        appDiffItemDic = ReadManifestText(text, "the packaged diffJson.json").value_or(DiffMap());
    }
    if (unknown) {
        // Which files are stored is not known: every path the package has
        // goes from the data folder.
        for (const auto& entry : appDiffItemDic) localDiffItemDic.Set(entry.key, entry.value);
    }
    // An unfinished update's files go too: a copy left here would win over
    // the installed package's.
    DropUnfinishedUpdate();
    DeleteLocalData();
    // Nothing stored is on probation any more.
    EndProbation();
    // What a download staged may serve the plan against the package (each
    // file is checked by its digest before it is used); with nothing to plan
    // it is of no use.
    if (!thenPlan) ClearStaging();
    if (thenPlan) {
        StartCoroutine(CheckWebJson());
    } else {
        LoadAOTandStartGame();
    }
}

DiffMap& UpdateMgr::GetLocalJsonDic() {
    if (AssetBundleUtility::CheckPersistentFileExsits(AOTConst::diffJsonName)) {
        try {
            localDiffItemDic = DiffRes::ReadFileJson(AssetBundleUtility::GetPersistentDataPath(AOTConst::diffJsonName));
            localManifestDamaged_ = false;
        } catch (const DiffManifestError& e) {
            // A damaged manifest tells nothing of what is stored: the plan
            // checks every file of the remote manifest in place.
            D::LogError(std::string("the downloaded diffJson.json is damaged: ") + e.what());
            localDiffItemDic = DiffMap();
            localManifestDamaged_ = true;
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
    // A damaged manifest lists neither: the stored version goes all the same.
    for (const std::string* name : {&diffName, &resVersionName}) {
        if (!localDiffItemDic.contains(*name)) remove(*name);
    }
    localDiffItemDic = DiffMap();
    localVersion = -1;
}

void UpdateMgr::DropUnfinishedUpdate() {
    const std::string data = engine::Application::persistentDataPath();
    if (journal_) {
        for (const auto& file : journal_->files) {
            if (!appDiffItemDic.contains(file) && !localDiffItemDic.contains(file)) continue;
            if (!PathGuard::CheckRelative(file, "DropUnfinishedUpdate")) continue;
            if (auto error = NoFollow::DeleteFile(data, BundleRootRelative(file))) {
                D::LogError("an unfinished update's file could not be removed: " + ForLog(file) + ": " + *error);
            }
        }
    }
    // The removals reach the disk before the journal that names them goes.
    SyncFileSystem(data);
    if (journal_) RemoveJournal();
    journal_.reset();
}

void UpdateMgr::LoadJournal() {
    journal_.reset();
    auto journal = ReadJournal();
    if (journal && journal->state == Journal::State::Commit) {
        // The launcher rolls a commit forward before anything reads the
        // folder; a manager driven on its own meets it here.
        RecoverDataFolder();
        localVersion = GetLocalVersion();
        journal = ReadJournal();
    }
    if (!journal) return;
    if (journal->everything) {
        D::LogError("an update did not finish: every file is checked before the game starts");
    } else {
        D::LogError(fmt::format("an update did not finish: {} files it changed are checked before the game starts",
                                journal->files.size()));
    }
    journal_ = std::make_shared<Journal>(std::move(*journal));
}


engine::Routine UpdateMgr::CheckWebJson() {
    auto* manager = AssetBundleManager::Instance();
    auto* packaged = manager->RequestAssetFileAsync(AOTConst::diffJsonName, true);
    co_yield packaged;
    std::string appText = packaged->text();
    packaged->Dispose();
    if (appText.empty()) {
        D::Log("read app diffJsonName fail");
    } else {
        appDiffItemDic = ReadManifestText(appText, "the packaged diffJson.json").value_or(DiffMap());
    }
    // Only the map is kept: the text of a large manifest runs to megabytes.
    std::string().swap(appText);

    // The resource hosts in turn, until one answers.
    const std::vector<std::string> hosts = ResourceHosts();
    std::string address;
    std::optional<std::string> remoteError;
    std::string remoteText;
    // A signed release names its manifest: one that differs was damaged on
    // the way (or swapped) and is fetched again, a few times at most.
    for (int fetch = 1;; ++fetch) {
        for (std::size_t host = 0; host < hosts.size(); ++host) {
            address = JoinUrl({hosts[host], std::to_string(remoteVersion), AOTConst::diffJsonName}) + "?" +
                      std::to_string(GetTimeStamp());
            auto* remote = manager->DownloadAssetFileAsync(address);
            remote->set_maxBytes(MaxManifestBytes());
            co_yield remote;
            remoteError = remote->error();
            remoteText = remoteError ? std::string() : remote->text();
            // The files come from the same host: over HTTP/2 the batch takes
            // the connection's streams from its first request on.
            remoteMultiplexed_ = !remoteError && host == 0 && remote->httpVersion() >= 20;
            remote->Dispose();
            if (!remoteError || host + 1 == hosts.size()) break;
            D::LogError(fmt::format("the remote manifest could not be fetched from resource host {}, trying host {}: {}",
                                    host + 1, host + 2, ForLog(*remoteError)));
        }
        if (remoteError) break;
        auto mismatch = ManifestMismatch(remoteText);
        if (!mismatch) break;
        D::LogError(fmt::format("the remote manifest is not the signed release's: {} (fetch {} of {})", *mismatch,
                                fetch, kManifestFetches));
        if (fetch == kManifestFetches) {
            remoteError = "the manifest does not match the release record";
            break;
        }
    }
    // A manifest that cannot be fetched or read is a broken publish or a
    // broken link, not an empty update: planning nothing would pin every
    // player to the old version without a word. Each retry fetches it again.
    std::optional<DiffMap> remoteManifest;
    if (remoteError) {
        D::Log("download remoteJson fail:" + ForLog(address));
        D::LogError("the remote manifest could not be fetched: " + ForLog(*remoteError));
    } else if (remoteText.empty()) {
        D::Log("download remoteJson fail:" + ForLog(address));
        D::LogError("the remote manifest is empty");
    } else {
        remoteManifest = ReadManifestText(remoteText, "the remote diffJson.json");
    }
    if (!remoteManifest) {
        UIUpdate::Instance()->ShowRetry(kNetworkRetryMessage, [this] { StartCoroutine(CheckWebJson()); });
        co_return;
    }
    remoteDiffItemDic = std::move(*remoteManifest);
    remoteManifestText_ = std::make_shared<const std::string>(std::move(remoteText));

    GetLocalJsonDic();
    // The files the repair journal names are no longer what any manifest
    // says: they are left out of the low side, so that they are planned (and
    // kept without a fetch where the copy in place is right). Names the new
    // manifest lacks are removed by the commit; names no manifest lists are
    // no file of any version and are ignored, so the journal costs no more
    // than the manifests.
    std::unordered_set<std::string_view> uncertain;
    repairLeftovers_.clear();
    if (journal_) {
        for (const auto& file : journal_->files) {
            if (remoteDiffItemDic.contains(file)) {
                uncertain.insert(file);
            } else if (localDiffItemDic.contains(file) || appDiffItemDic.contains(file)) {
                repairLeftovers_.push_back(file);
            }
        }
    }
    const bool nothingKnown = localManifestDamaged_ || (journal_ && journal_->everything);
    auto known = [&](const std::string& path) { return !nothingKnown && !uncertain.contains(path); };
    if (appInsideVersion < localVersion || journal_ || nothingKnown) {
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
        installedItems_ = std::move(merged);
    } else {
        needUpdateDiffItemDic = DiffRes::GetDiffResLenthDic(remoteDiffItemDic, appDiffItemDic, true);
        installedItems_ = appDiffItemDic;
    }
    PlanUnfinishedVersionFiles();
    engine::Routine index = FetchPatchIndex();
    co_yield index;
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
    if (downloadConfirmed_) {
        // Planned again after a retry the user already confirmed.
        downloadConfirmed_ = false;
        BeginDownload();
        return;
    }
    const std::int64_t total = BytesToFetch();
    CurrentReportFacts().bytes = total;
    const double size = double(float(total) * 9.536743e-7f);
    UIUpdate::onConfirmDownload = [this] { BeginDownload(); };
    UIUpdate::Instance()->ShowCheck(size);
}

}  // namespace hotstart
