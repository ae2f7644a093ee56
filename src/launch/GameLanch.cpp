#include "hotstart/launch/GameLanch.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "hotstart/assets/ResMgr.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "diagnostics/DebugManager.h"
#include "diagnostics/show_fps.h"
#include "hotstart/download/DownLoadMgr.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/log.h"
#include "hotstart/platform/ChannelManager.h"
#include "platform/SDKUtils.h"
#include "hotstart/services/CoroutineMgr.h"
#include "hotstart/services/SoundMgr.h"
#include "hotstart/services/TimeMgr.h"
#include "hotstart/ui/UISplash.h"
#include "hotstart/ui/UIUpdate.h"
#include "uikit/FontManager.h"
#include "hotstart/uikit/UIConfig.h"
#include "hotstart/uikit/UIPackage.h"
#include "hotstart/uikit/UIRoot.h"
#include "update/UpdateMgr.h"

namespace hotstart {

namespace {
using Clock = std::chrono::system_clock;

long long ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The start cannot go on without its own files; say which one and stop.
void StopForMissingFile(const std::string& what) {
    engine::Debug::LogError("launcher file missing or unreadable: " + what);
    engine::Application::Quit(1);
}

// A launcher file that was read but cannot be used; the reason says why.
void StopForUnusableFile(const std::string& what, const std::string& reason) {
    engine::Debug::LogError("launcher file unusable: " + what + ": " + reason);
    engine::Application::Quit(1);
}
}  // namespace

GameLanch::GameLanch() : defaultWidth(1387), defaultHeight(640) {}

// Takes integers only. Text that does not begin with a number, or one too large for int, changes
// nothing, and neither does an unknown name. Parsing stops at the first character that does not
// fit, so "640.5" sets 640.
void GameLanch::ApplyField(std::string_view name, std::string_view jsonValue) {
    int value = 0;
    auto [end, ec] = std::from_chars(jsonValue.data(), jsonValue.data() + jsonValue.size(), value);
    if (ec != std::errc()) return;
    if (name == "defaultWidth") defaultWidth = value;
    if (name == "defaultHeight") defaultHeight = value;
}

void GameLanch::Awake() {
    // On false nothing below runs, so this object attaches no managers and leaves the global
    // settings alone.
    if (!AwakeSingleton()) return;
    engine::Analytics::set_enabled(false);
    engine::Analytics::set_deviceStatsEnabled(false);
    engine::Analytics::set_initializeOnStartup(false);
    engine::Analytics::set_limitUserTracking(false);
    engine::PerformanceReporting::set_enabled(false);
    D::Log("GameLanch Awake");
    if (AOTConst::debugMode) AttachDebugComponents();
    // The version check's address comes from the host's channel configuration;
    // the settings sit below the platform module and cannot ask it themselves.
    AOTConst::SetPostWebSource(&SDKUtils::GetPostWeb);
    auto* go = sceneObject();
    go->AddComponent<ResMgr>();
    // Sounds come from bundles through the resource facade.
    SoundMgr::SetClipProvider(SoundClipProvider{
        [](const std::string& path, std::function<void()> done) {
            // ResMgr is looked up when a clip is requested, not when the provider is set, so no
            // pointer to it is kept here.
            ResMgr::Instance()->LoadAssetPackageAsync(path, std::move(done));
        },
        [](const std::string& path) { return ResMgr::Instance()->GetAssetCache<engine::AudioClip>(path, true); }});
    go->AddComponent<DownLoadMgr>();
    // Attached after SetClipProvider, so the provider is in place before this component exists.
    go->AddComponent<SoundMgr>();
    go->AddComponent<TimeMgr>()->Init();
    go->AddComponent<CoroutineMgr>();
    engine::Screen::set_sleepTimeout(engine::Screen::NeverSleep);
    D::Log("GameLanch 初始化游戏框架");
}

void GameLanch::AttachDebugComponents() {
    sceneObject()->AddComponent<show_fps>();
    sceneObject()->AddComponent<DebugManager>();
}

void GameLanch::ShowDebug() {
    // With the flag already set, Awake or an earlier call has attached the debug components;
    // returning here avoids a second pair.
    if (AOTConst::debugMode) return;
    AOTConst::debugMode = true;
    AttachDebugComponents();
}

void GameLanch::StartGameCoroutine() { StartCoroutine(GameStart()); }

void GameLanch::Start() {
    // One copy at a time on a data folder; the other ends here, having read
    // and written nothing of it.
    if (std::string why; !UpdateMgr::OpenDataFolder(why)) {
        engine::Debug::LogError(why + "; this copy ends");
        engine::Application::Quit(1);
        return;
    }
    InitUI();
    engine::Debug::LogError("当前使用的图形API模式：" + engine::SystemInfo::graphicsDeviceType());
    std::string pfid = SDKUtils::GetPfid();
    if (pfid == "kya" || pfid == "kyas") {
        StartCoroutine(SplashStart());
    } else {
        StartCoroutine(GameStart());
    }
}

void GameLanch::InitUI() {
    uikit::UIConfig::defaultFont = "STZHONGS SDF";
    uikit::FontManager::RegisterFont(uikit::FontManager::GetFont("STZHONGS SDF"), "");
    uikit::UIConfig::linkUnderline = false;
    // The size is read at this moment, so ApplyField must run earlier to have an effect on the
    // scale.
    uikit::UIRoot::inst()->SetContentScaleFactor(defaultWidth, defaultHeight);
}

engine::Routine GameLanch::SplashStart() {
    co_yield StartUISplash();
    // An empty pointer means the load failed and LoadLauncherPackage has already asked to quit.
    if (!uiSplashPkg) co_return;
    // The rest of the start hangs on this callback: GameStart begins only when the transition
    // calls it. The splash is disposed before the package it was loaded from is removed.
    UISplash::Instance()->PlayTranstion([this] {
        UISplash::Instance()->Dispose();
        uikit::UIPackage::RemovePackage(uiSplashPkg->id());
        StartCoroutine(GameStart());
    });
}

// The data folder's copy is used only when it opens and no repair waits for
// it; otherwise the package's, and the update mends the stored one.
engine::Routine GameLanch::LoadLauncherPackage(std::string bundleName, std::shared_ptr<uikit::UIPackage>& into) {
    auto* manager = AssetBundles::AssetBundleManager::Instance();
    if (AssetBundles::AssetBundleUtility::CheckPersistentFileExsits(bundleName) &&
        !UpdateMgr::IsNamedForRepair(bundleName)) {
        auto* requester = manager->RequestAssetBundleAsync(bundleName);
        if (!requester) {
            StopForMissingFile(bundleName);
            co_return;
        }
        co_yield requester;
        auto bundle = requester->assetbundle();
        if (bundle) into = uikit::UIPackage::AddPackage(bundle);
        requester->Dispose();
        if (into) co_return;
        engine::Debug::LogError("the stored " + bundleName + " does not open: the packaged one is used");
        UpdateMgr::Instance()->ForgetDamagedFile(bundleName);
    }
    auto* packaged = manager->RequestAssetFileAsync(bundleName, true);
    co_yield packaged;
    if (!packaged->error()) {
        if (auto bundle = engine::AssetBundle::LoadFromMemory(packaged->bytes())) into = uikit::UIPackage::AddPackage(bundle);
    }
    std::string url = packaged->url();
    packaged->Dispose();
    if (!into) StopForMissingFile(url);
}

engine::Routine GameLanch::StartUISplash() { return LoadLauncherPackage("ui/uisplash.assetbundle", uiSplashPkg); }

engine::Routine GameLanch::StartUIUpdate() { return LoadLauncherPackage(AOTConst::uiUpdateBundleName, uiUpdatePkg); }

engine::Routine GameLanch::GameStart() {
    auto stepStart = Clock::now();
    co_yield StartUIUpdate();
    if (!uiUpdatePkg) co_return;
    // Comes only after the package check, and falls within the time logged on the next line.
    UIUpdate::Instance();
    D::Log(fmt::format("StartUIUpdate use {}ms", ElapsedMs(stepStart)));
    // Restarted so that the next figure covers InitPackageName without the package load before it.
    stepStart = Clock::now();
    UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desInit, 20, 0, false);
    co_yield InitPackageName();
    // InitPackageName hands back no result; its failures show only in the quit flag. Without this
    // test the update would start with no channel chosen.
    if (engine::Engine::Current().quitRequested()) co_return;
    D::Log(fmt::format("InitPackageName use {}ms", ElapsedMs(stepStart)));
    co_yield CheckAndDownload();
}

engine::Routine GameLanch::InitPackageName() {
    auto* requester =
        AssetBundles::AssetBundleManager::Instance()->RequestAssetFileAsync("package_name.bytes", true);
    co_yield requester;
    if (requester->error()) {
        std::string url = requester->url();
        requester->Dispose();
        StopForMissingFile(url);
        co_return;
    }
    // Text and address are both used after Dispose, so they are copied out first.
    std::string packageName = requester->text();
    std::string url = requester->url();
    requester->Dispose();
    // Set before CheckAndDownload runs, so the update step starts with the manifest name in place.
    AssetBundles::AssetBundleManager::ManifestBundleName = packageName;
    auto* channels = GameChannel::ChannelManager::Instance();
    channels->packageName = packageName;
    // Only std::invalid_argument counts as an unusable name; other exceptions leave the coroutine.
    // packageName is already set on the manager when CreateChannel throws.
    try {
        channels->channel = channels->CreateChannel(packageName);
    } catch (const std::invalid_argument& e) {
        // The name selects the channel; a name that selects none ends the
        // start here, visibly, instead of leaving it on its first text.
        StopForUnusableFile(url, e.what());
        co_return;
    }
    D::Log(fmt::format("packageName = {}", packageName));
}

engine::Routine GameLanch::CheckAndDownload() {
    auto* manager = UpdateMgr::Instance();
    if (manager->isOpenUpdate) {
        D::Log("启动更新");
        manager->loadLocalAndAppVersion();
    } else {
        D::Log("不更新，直接进入游戏");
        manager->LoadAOTandStartGame();
    }
    // With no co_yield in the body, this statement is what makes the function a coroutine and
    // gives the caller its Routine.
    co_return;
}

}  // namespace hotstart
