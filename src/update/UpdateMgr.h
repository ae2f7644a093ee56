#pragma once
// The hot-update manager: versions, the version check, the decision and the
// plan, the verified download, and the hand-over to the game's code.
//
//   UpdateMgr::Instance()->loadLocalAndAppVersion();   // the launcher, update on
//   UpdateMgr::Instance()->LoadAOTandStartGame();      // update off, or current
//
// One start, in order (each step on the main thread, in routines of its own):
//   versions     localVersion (persistent), appInsideVersion (packaged), curVersion
//   check        SendPostRequest: the version server says where resources are
//   remote       LoadRemoteVersion: res_version.bytes of the server, gray.txt
//   decision     CheckUpdateInfo: force update, start, or plan
//   plan         CheckWebJson: manifests compared; ShowCheck asks the user
//   download     DownLoadUpdateDiff: each file verified (length, MD5) and
//                renamed into place; manifest and version file last
//   entry        LoadDllAssets, StartGame, EnterGame ("GameApp")
// Every stop other than the game start is a message on the update window.
//
// Created by its first Instance() on an object of its own.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "util/DiffRes.h"

namespace hotstart {

namespace engine {
class AssetBundle;
}
namespace update_internal {
struct Expected;
struct Journal;
}

// The version server's answer; members it lacks keep these values.
struct ServerJson {
    std::string url;
    // More resource hosts with the same files, tried in turn when one fails
    // a file ("urls": an array of addresses; may repeat url).
    std::vector<std::string> urls;
    std::string ip;
    int port = 0;
    bool update = true;
    int state = 1;
};

class UpdateMgr : public SceneSingleton<UpdateMgr> {
public:
    int newVersion = 0;
    int localVersion = -1;
    int realRemoteVersion = -1;
    int remoteVersion = -1;
    int appInsideVersion = -1;
    int forceUpdateAppVersion = -1;
    std::string forceUpdateAppUrl;
    bool isIosCheck = false;
    std::string curChannelWebUrl;
    bool isOpenUpdate = true;
    int curVersion = -1;

    void Awake() override;

    // [versions]
    void Begin();
    int GetLocalVersion();
    static int ParseVersion(const std::string& txt, int& forceVersion, std::string& url);
    std::string GetGrayVersion();
    // Whole seconds since the start of year 1 on the local clock.
    static std::int64_t GetTimeStamp(std::time_t now);
    static std::int64_t GetTimeStamp();
    void BeginRemote();
    void LoadRemoteVersion();

    // [decision and plan]
    DiffMap& GetLocalJsonDic();
    void DeleteLocalData();

    // [download]
    void BeginDownload();

    // [entry]
    void LoadAOTandStartGame();
    const std::vector<std::uint8_t>& GetAssetData(const std::string& name) const;
    void LoadMetadataForAOTAssemblies();
    void StartGame();
    void EnterGame();

    // Read-only views for tests and tools.
    const DiffMap& remoteDiffItems() const { return remoteDiffItemDic; }
    const DiffMap& appDiffItems() const { return appDiffItemDic; }
    const DiffMap& localDiffItems() const { return localDiffItemDic; }
    const DiffLengthMap& plannedDownloads() const { return needUpdateDiffItemDic; }

    // Attempts per file before the update stops with a message, and the first
    // back-off in seconds (doubled each time).
    static constexpr int kDownloadAttempts = 3;
    static constexpr float kFirstBackoffSeconds = 0.5f;

private:
    void loadLocalAndAppVersion();
    friend class GameLanch;

    engine::Routine SendPostRequest();
    void OnServerAnswer(const std::string& text);
    void CheckUpdateInfo();
    engine::Routine CheckWebJson();
    void ShowCheck();
    void PlanUnfinishedVersionFiles();
    engine::Routine DownLoadUpdateDiff();
    engine::Routine LoadDllAssets(std::function<void()> done);
    std::string GetWebRequestPath(const std::string& name);
    // The bytes of the image's text asset in the bundle; nullopt when missing.
    std::optional<std::vector<std::uint8_t>> GetDllBytes(const std::string& name, engine::AssetBundle& bundle);

    // What a download of `path` must be to replace the file there.
    update_internal::Expected ExpectedFor(const std::string& path) const;
    bool IsAlreadyInPlace(const std::string& path) const;
    void StopStart(const std::string& logLine, const std::string& message);
    // [journal] Reads the update journal; one whose update was stored is
    // finished here (its leftovers removed) and leaves no journal.
    void LoadJournal();
    // A stored file the game could not load: removed, and listed in the
    // journal so that the next start fetches it again.
    void ForgetDamagedFile(const std::string& path);
    // The files of an unfinished update removed, then the journal.
    void DropUnfinishedUpdate();
    // Files the journal lists that `manifest` does not: an interrupted
    // update's leftovers. Removed, then the journal.
    void FinishJournal(const DiffMap& manifest);

    DiffMap remoteDiffItemDic;
    DiffMap localDiffItemDic;
    DiffMap appDiffItemDic;
    DiffLengthMap needUpdateDiffItemDic;
    // Shared with the download's check of the stored manifest: the text of a
    // large manifest runs to megabytes.
    std::shared_ptr<const std::string> remoteManifestText_ = std::make_shared<const std::string>();
    std::string diffName = "diffJson.json";
    std::string resVersionName = "res_version.bytes";
    std::map<std::string, std::vector<std::uint8_t>> s_assetDatas;
    std::shared_ptr<engine::AssetBundle> enteredBundle_;
    std::shared_ptr<update_internal::Journal> journal_;  // none: the stored manifest tells all
    std::map<std::string, std::string> imageBundles_;    // image name to the bundle it came from
    std::vector<std::string> resourceHosts_;              // fallbacks after curChannelWebUrl
};

}  // namespace hotstart
