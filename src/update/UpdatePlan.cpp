// The update decision and the download plan.
#include <fmt/format.h>

#include "assets/AssetBundleManager.h"
#include "assets/ResourceWebRequester.h"
#include "assets/AssetBundleUtility.h"
#include "diagnostics/D.h"
#include "launch/AOTConst.h"
#include "ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/FileHelp.h"
#include "util/PathGuard.h"

using namespace update_internal;
using AssetBundles::AssetBundleManager;
using AssetBundles::AssetBundleUtility;

void UpdateMgr::CheckUpdateInfo() {
    UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCompareVersion, 100, 0,
                                      false);
    const int A = appInsideVersion, L = localVersion, R = remoteVersion, F = forceUpdateAppVersion;
    D::LogError(fmt::format("appInsideVersion:{} localVersion:{} remoteVersion:{}", A, L, R));
    if (L < F && A < F) {
        UIUpdate::Instance()->ShowForceUpdate(forceUpdateAppUrl);
        return;
    }
    if (A < L) {
        if (L == R) {
            D::LogError("版本最新，直接进入游戏");
            newVersion = L;
            LoadAOTandStartGame();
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
    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    for (const auto& entry : localDiffItemDic) {
        auto target = PathGuard::Confine(root, entry.key, "DeleteLocalData");
        if (!target) continue;
        FileHelp::SafeDeleteFile(target->string());
    }
    localDiffItemDic = DiffMap();
    localVersion = -1;
}

namespace {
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

    std::string address = JoinUrl({curChannelWebUrl, std::to_string(remoteVersion), AOTConst::diffJsonName}) +
                          "?" + std::to_string(GetTimeStamp());
    auto* remote = manager->DownloadAssetFileAsync(address);
    co_yield remote;
    std::string remoteText = remote->error() ? std::string() : remote->text();
    remote->Dispose();
    if (remoteText.empty()) {
        D::Log("download remoteJson fail:" + address);
    } else {
        remoteDiffItemDic = ReadManifestText(remoteText, "the remote diffJson.json");
        remoteManifestText_ = remoteText;
    }

    GetLocalJsonDic();
    if (appInsideVersion < localVersion) {
        DiffMap merged;
        for (const auto& entry : appDiffItemDic) {
            const JsonDiffItem* local = localDiffItemDic.Find(entry.key);
            merged.Set(entry.key, (!local || local->md5 == entry.value.md5) ? entry.value : *local);
        }
        for (const auto& entry : localDiffItemDic) {
            if (!appDiffItemDic.contains(entry.key)) merged.Set(entry.key, entry.value);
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
        const JsonDiffItem* item = remoteDiffItemDic.Find(*name);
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
