// The launcher's clip provider for the sound manager: real bundles of the demo
// app, through the resource facade.
#include <gtest/gtest.h>

#include <filesystem>

#include "hotstart/assets/AssetBundleManager.h"
#include "assets/frame_runner.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/engine.h"
#include "hotstart/launch/GameLanch.h"
#include "hotstart/services/SoundMgr.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

namespace {

constexpr const char* kTheme = "sounds/AudioClip/bgm/theme.wav";
constexpr const char* kSoundsBundle = "sounds/sounds.assetbundle";

TEST(ClipProvider, AClipOfAResidentBundleEntersTheAssetCache) {
    LogCapture log;
    TempDir data;
    engine::Engine engine;
    engine::Application::set_streamingAssetsPath((std::filesystem::path(HOTSTART_DEMO_DIR) / "app").string());
    engine::Application::set_persistentDataPath(data.str());
    AssetBundles::AssetBundleManager::ManifestBundleName = "Test";

    // Awake installs the provider and the services; the launch itself (its
    // first frame) is not wanted here.
    auto* launcher = engine::SceneObject::Create("Launcher")->AddComponent<GameLanch>();
    engine::Object::DestroyImmediate(launcher);
    const SoundClipProvider provider = SoundMgr::clipProvider();
    ASSERT_TRUE(provider);

    auto* manager = AssetBundles::AssetBundleManager::Instance();
    engine::RoutineHandle startUp = manager->StartCoroutine(manager->Initialize());
    FrameRunner frames(engine);
    ASSERT_TRUE(frames.RunUntil([&] { return !startUp.running(); }));
    // A resident bundle stays loaded and its assets are not copied: only the
    // provider's own lookup can put the clip into the asset cache.
    manager->SetAssetBundleResident(kSoundsBundle, true);

    bool loaded = false;
    provider.LoadAssetPackageAsync(kTheme, [&] { loaded = true; });
    ASSERT_TRUE(frames.RunUntil([&] { return loaded; }));
    ASSERT_TRUE(manager->IsAssetBundleLoaded(kSoundsBundle));
    ASSERT_FALSE(manager->IsAssetLoaded(kTheme));

    std::shared_ptr<engine::AudioClip> clip = provider.GetAssetCache(kTheme);
    ASSERT_NE(clip, nullptr);
    EXPECT_TRUE(manager->IsAssetLoaded(kTheme)) << "the provider looked the clip up without adding it to the cache";
    EXPECT_EQ(manager->GetAssetCache(kTheme), clip);

    AssetBundles::AssetBundleManager::ManifestBundleName.clear();
    engine::Application::Reset();
}

}  // namespace
