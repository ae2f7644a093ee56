// Hot code loading and the entry into the game.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "hotcode/CodeImage.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/update/UpdateControl.h"
#include "hotstart/engine/application.h"
#include "update/UpdateTransaction.h"
#include "update/update_internal.h"
#include "util/NoFollow.h"
#include "update/UpdateMgr.h"

namespace hotstart {

using AssetBundles::AssetBundleManager;
using AssetBundles::AssetBundleUtility;
using namespace update_internal;

namespace {
constexpr const char* kMissingGameFiles = "游戏资源缺失，请重新安装";
constexpr const char* kBadGameCode = "游戏代码校验失败，请重新安装";
}  // namespace

// Only logs and shows the exit message; it does not end the caller, so each caller returns by
// itself right after.
void UpdateMgr::StopStart(const std::string& logLine, const std::string& message) {
    D::LogError(logLine);
    UIUpdate::Instance()->ShowExit(message);
}

// Only a downloaded copy can be mended by the next update: a packaged file
// that fails stays a broken install, and the message says so. The stored
// file stays where it is: named for repair, it is checked (and fetched
// where wrong) before any start runs it, and until then no start does.
void UpdateMgr::ForgetDamagedFile(const std::string& path) {
    if (path.empty() || !AssetBundleUtility::CheckPersistentFileExsits(path)) return;
    if (auto failure = RecordDamage(path)) {
        D::LogError("the damaged file " + path + " is not recorded: the update journal could not be written: " +
                    *failure);
        return;
    }
    D::LogError("the downloaded " + path + " is damaged: the next start checks it and fetches it again");
}

bool UpdateMgr::OpenDataFolder(std::string& why) {
    if (!LockDataFolder(why)) return false;
    RecoverDataFolder();
    return true;
}

bool UpdateMgr::IsNamedForRepair(const std::string& path) {
    auto journal = ReadJournal();
    return journal && NamedForRepair(*journal, path);
}

void UpdateMgr::LoadAOTandStartGame() {
    if (LeaveBadVersion()) return;
    // A stored version some of whose files are not known to be its own is
    // never run: only an update can check them.
    if (auto journal = ReadJournal(); journal && journal->state == Journal::State::Repair) {
        StopStart("the stored version is not whole and the update cannot check it now: " +
                      (journal->everything ? std::string("every file") : std::to_string(journal->files.size()) + " files") +
                      " to check",
                  kMissingGameFiles);
        return;
    }
    StartCoroutine(LoadDllAssets([this] { StartGame(); }));
}

namespace {
std::string ImagePackagePath(const std::string& name) {
    if (name == AOTConst::hotdllName) return "HotDate/hotdll/" + name;
    if (name == AOTConst::startGo) return "HotDate/startGo/" + name;
    return "HotDate/aotdll/" + name;
}

// The bundle of a code image, or empty; says nothing.
std::string ImageBundle(const std::string& name) {
    std::string bundleName, assetName;
    AssetBundleManager::Instance()->MapAssetPath(ImagePackagePath(name), bundleName, assetName);
    return bundleName;
}

// Requesters left in flight when a load stops: each is disposed once done.
engine::Routine DisposeWhenDone(std::vector<AssetBundles::ResourceWebRequester*> requesters) {
    for (auto* requester : requesters) {
        co_yield requester;
        requester->Dispose();
    }
}
}  // namespace

std::string UpdateMgr::GetWebRequestPath(const std::string& name) {
    std::string bundleName = ImageBundle(name);
    if (bundleName.empty()) D::LogError("dll路径未找到：" + ImagePackagePath(name));
    return bundleName;
}

engine::Routine UpdateMgr::LoadDllAssets(std::function<void()> done) {
    auto* window = UIUpdate::Instance();
    window->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desInitAssetMgr, 0, 0, true);
    ReportStage(UpdateStage::LoadingCode);
    auto started = std::chrono::system_clock::now();
    auto* manager = AssetBundleManager::Instance();
    co_yield manager->Initialize();
    D::Log(fmt::format("LoadDllAssets Initialize use {}ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started)
                           .count()));
    window->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desLoadAOT, 0, 0, true);

    std::vector<std::string> names{AOTConst::startGo, AOTConst::hotdllName};
    for (const auto& name : AOTConst::AOTMetaAssemblyNames()) names.push_back(name);
    // The images are fetched together (the manager runs five at once) and
    // taken in order, so the log and the first failure read as they would
    // one after another. Requests stop at the first image without a bundle
    // or whose bundle is already in flight; that one fails in its turn. An
    // image in the same bundle as an earlier one is asked for in its turn,
    // once the earlier request is disposed.
    struct Load {
        std::string bundleName;
        AssetBundles::ResourceWebRequester* requester = nullptr;
        bool inTurn = false;
    };
    std::vector<Load> loads;
    for (const auto& name : names) {
        Load load{ImageBundle(name)};
        if (load.bundleName.empty()) break;
        load.inTurn = std::any_of(loads.begin(), loads.end(),
                                  [&](const Load& earlier) { return earlier.bundleName == load.bundleName; });
        if (!load.inTurn) load.requester = manager->RequestAssetBundleAsync(load.bundleName);
        loads.push_back(load);
        if (!load.requester && !load.inTurn) break;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (i == loads.size()) {
            GetWebRequestPath(name);  // logs the missing path
            UIUpdate::Instance()->ShowExit(kMissingGameFiles);
            co_return;
        }
        const std::string& bundleName = loads[i].bundleName;
        imageBundles_[name] = bundleName;
        auto* requester = loads[i].inTurn ? manager->RequestAssetBundleAsync(bundleName) : loads[i].requester;
        if (!requester) {
            StopStart("LoadDllAssets: the bundle " + bundleName + " is requested twice", kMissingGameFiles);
            co_return;
        }
        co_yield requester;
        std::optional<std::vector<std::uint8_t>> bytes;
        if (requester->error()) {
            // Handled below with the bundle's name.
        } else if (name == AOTConst::startGo) {
            auto body = requester->bytes();
            bytes = std::vector<std::uint8_t>(body.begin(), body.end());
        } else if (auto bundle = requester->assetbundle()) {
            bytes = GetDllBytes(name, *bundle);
            bundle->Unload(false);
        }
        std::string url = requester->url();
        requester->Dispose();
        if (!bytes || bytes->empty()) {
            StopStart("LoadDllAssets: " + name + " could not be read from " + url, kMissingGameFiles);
            ForgetDamagedFile(bundleName);
            std::vector<AssetBundles::ResourceWebRequester*> rest;
            for (std::size_t j = i + 1; j < loads.size(); ++j) {
                if (loads[j].requester) rest.push_back(loads[j].requester);
            }
            co_yield DisposeWhenDone(std::move(rest));
            co_return;
        }
        D::Log(fmt::format("dll:{}  size:{}", name, bytes->size()));
        s_assetDatas[name] = std::move(*bytes);
    }
    done();
}

// Returns a copy, so the caller may unload the bundle at once. A missing asset gives nullopt and
// an empty one gives an empty vector; LoadDllAssets treats both as unreadable.
std::optional<std::vector<std::uint8_t>> UpdateMgr::GetDllBytes(const std::string& name, engine::AssetBundle& bundle) {
    std::string folder = name == AOTConst::hotdllName ? "HotDate/hotDll/" : "HotDate/aotDll/";
    auto text = bundle.LoadAsset<engine::TextAsset>(AssetBundleUtility::PackagePathToAssetsPath(folder + name));
    if (!text) return std::nullopt;
    auto bytes = text->bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The reference points into s_assetDatas and stays valid while that entry exists; adding other
// images does not move it. A name that was never stored throws std::out_of_range, so LoadDllAssets
// must have finished before StartGame or EnterGame asks.
const std::vector<std::uint8_t>& UpdateMgr::GetAssetData(const std::string& name) const {
    auto it = s_assetDatas.find(name);
    if (it == s_assetDatas.end()) throw std::out_of_range("no code image named " + name);
    return it->second;
}

void UpdateMgr::LoadMetadataForAOTAssemblies() {
    for (const auto& name : AOTConst::AOTMetaAssemblyNames()) {
        // The result code is only logged, and the loop goes on to the next image whatever it is.
        auto code = hotcode::Runtime::LoadMetadataForAOTAssembly(GetAssetData(name),
                                                                 int(hotcode::HomologousImageMode::SuperSet));
        D::Log(fmt::format("LoadMetadataForAOTAssembly:{}. ret:{}", name, hotcode::LoadImageErrorCodeName(code)));
    }
}

void UpdateMgr::StartGame() {
    MarkProbationStart();
    LoadMetadataForAOTAssemblies();
    auto result = hotcode::Runtime::LoadAssembly(GetAssetData(AOTConst::hotdllName),
                                                 AOTConst::Setting("codePublicKey").value_or(""));
    if (!result.ok) {
        StopStart("StartGame: " + AOTConst::hotdllName + ": " + result.error, kBadGameCode);
        ForgetDamagedFile(imageBundles_[AOTConst::hotdllName]);
        return;
    }
    EnterGame();
}

void UpdateMgr::EnterGame() {
    auto bundle = engine::AssetBundle::LoadFromMemory(GetAssetData(AOTConst::startGo));
    std::string path = AssetBundleUtility::PackagePathToAssetsPath("HotDate/startGo/" + AOTConst::startGo);
    auto prefab = bundle ? bundle->LoadAsset<engine::ObjectTemplate>(path) : nullptr;
    if (!prefab) {
        StopStart("EnterGame: no object template at " + path, kMissingGameFiles);
        ForgetDamagedFile(imageBundles_[AOTConst::startGo]);
        return;
    }
    // The bundle stays loaded with the game's root object.
    enteredBundle_ = bundle;
    engine::SceneObject* root = prefab->Instantiate();
    if (root) root->set_name("GameApp");
    ReportStage(UpdateStage::Running);
    ReportOutcome(updatedThisStart_ ? UpdateOutcome::Updated : UpdateOutcome::Current, "");
}

}  // namespace hotstart
