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
//   remote       LoadRemoteVersion: res_version.bytes of the server, gray.txt;
//                with a release key, N/release.json checked (ReleaseCheck.cpp)
//   probation    a stored version that kept failing to start is left (Probation.cpp)
//   decision     CheckUpdateInfo: force update, start, or plan
//   plan         CheckWebJson: manifests compared; ShowCheck asks the user
//   download     DownLoadUpdateDiff: each file verified (length, MD5) in
//                staging, then all committed at once (UpdateTransaction.h)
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
#include <unordered_map>
#include <vector>

#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "util/BinaryPatch.h"
#include "util/DiffRes.h"

namespace hotstart {

namespace engine {
class AssetBundle;
}
namespace hotcode {
struct Release;
}
namespace update_internal {
struct Expected;
struct FileTask;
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
    // Where the client reports how each update went; empty: no reports.
    std::string report;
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
    // Reports still on their way get a second at most (Reports.cpp).
    void OnDestroy() override;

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
    // curChannelWebUrl, then the answer's other resource hosts: each fetch
    // of the update tries them in turn.
    std::vector<std::string> ResourceHosts() const;

    // [decision and plan]
    DiffMap& GetLocalJsonDic();
    void DeleteLocalData();

    // [download]
    void BeginDownload();

    // [the data folder] Takes it for this process (one copy at a time, until
    // the process ends) and completes a commit a stop interrupted; false
    // with the reason when another copy has it. Before anything reads it.
    static bool OpenDataFolder(std::string& why);
    // Whether the stored copy of `path` waits for an update's check.
    static bool IsNamedForRepair(const std::string& path);
    // A stored file the game could not load, or a launcher bundle that did
    // not open: named in the repair journal, so that no start runs it until
    // an update has checked it.
    void ForgetDamagedFile(const std::string& path);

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
    // Resource hosts taken from an answer's "urls" besides its "url".
    static constexpr std::size_t kMaxFallbackHosts = 4;
    static constexpr float kFirstBackoffSeconds = 0.5f;

private:
    void loadLocalAndAppVersion();
    void LoadRemoteVersionFrom(std::size_t host);
    friend class GameLanch;

    engine::Routine SendPostRequest();
    void OnServerAnswer(const std::string& text);
    // [probation] (Probation.cpp) The stored version when it ended the set
    // number of starts on probation without a healthy report.
    std::optional<int> VersionToLeave();
    // When there is one: it is remembered as bad and its files removed as
    // for a newer package (then the plan, or the packaged game); true.
    bool LeaveBadVersion();
    // Before the game's code is entered: a start on probation is counted,
    // and its clock started.
    void MarkProbationStart();
    engine::Routine ProbationClock(int version);
    // [release] With the release public key set: the remote version's signed
    // record, checked against the version file's text before anything is
    // planned (ReleaseCheck.cpp). False: no key, nothing to check.
    bool CheckReleaseFirst(const std::string& versionText);
    void LoadReleaseRecordFrom(std::size_t host, const std::string& versionText);
    // Why the fetched manifest is not the one the release record names; none
    // when it is, or when the release is unsigned.
    std::optional<std::string> ManifestMismatch(const std::string& text) const;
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
    // [journal] Reads the repair journal, if any, for the decision and the
    // plan; a commit journal still here is rolled forward first.
    void LoadJournal();
    // The journal's files removed (a newer package makes them moot), then
    // the journal.
    void DropUnfinishedUpdate();
    // Rows where the package is at least as new as the data: the stored
    // files removed (every packaged path where the stored manifest cannot
    // tell them), then the game starts, or the plan against the package.
    engine::Routine DropStoredData(bool thenPlan);
    // The plan as download tasks, held-back files last; the bytes of refused
    // paths are added to `refusedBytes`.
    std::vector<std::shared_ptr<update_internal::FileTask>> PlannedTasks(std::int64_t& refusedBytes) const;
    // [patches] (PatchPlan.cpp) The remote version's patch index, for the
    // planned files that have an installed copy; none when it has no index.
    engine::Routine FetchPatchIndex();
    // Each task's source: a local copy of installed content under another
    // name, a patch against the installed copy, or the whole file.
    void ChooseSources(std::vector<std::shared_ptr<update_internal::FileTask>>& tasks) const;
    // The bytes the plan fetches: patches where they are used, nothing for
    // local copies, less what is staged or in kept parts.
    std::int64_t BytesToFetch() const;

    DiffMap remoteDiffItemDic;
    DiffMap localDiffItemDic;
    DiffMap appDiffItemDic;
    DiffLengthMap needUpdateDiffItemDic;
    // Shared with the download's check of the stored manifest: the text of a
    // large manifest runs to megabytes.
    std::shared_ptr<const std::string> remoteManifestText_ = std::make_shared<const std::string>();
    // What the plan compared the remote manifest with: the installed files.
    DiffMap installedItems_;
    // The index's lines by planned path (made for the remote content).
    std::unordered_map<std::string, std::vector<BinaryPatch::Entry>> patches_;
    std::string diffName = "diffJson.json";
    std::string resVersionName = "res_version.bytes";
    std::map<std::string, std::vector<std::uint8_t>> s_assetDatas;
    std::shared_ptr<engine::AssetBundle> enteredBundle_;
    std::shared_ptr<update_internal::Journal> journal_;  // the repair journal; none: the stored manifest tells all
    std::vector<std::string> repairLeftovers_;           // named for repair, listed by no manifest of the plan
    bool localManifestDamaged_ = false;                  // the stored manifest did not parse
    bool downloadConfirmed_ = false;
    bool updatedThisStart_ = false;                      // a commit was made: the game runs an update
    bool remoteMultiplexed_ = false;                     // the first host sent the manifest over HTTP/2
    std::map<std::string, std::string> imageBundles_;    // image name to the bundle it came from
    std::vector<std::string> resourceHosts_;              // fallbacks after curChannelWebUrl
    std::shared_ptr<const hotcode::Release> release_;     // the checked release record; none: unsigned
    std::optional<int> leftVersion_;                      // the version left on probation this start
};

}  // namespace hotstart
