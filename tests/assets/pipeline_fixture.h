#pragma once
// A bundle pipeline under test: an engine stepped frame by frame, an app
// folder (its packaged bundle root is read from disk, and the same folder is
// served over HTTP by a GateServer for downloads whose end the test
// decides), a persistent data folder, and the bundle manager with its
// protected operations opened for inspection.
//
//   struct MyTest : PipelineTest {};
//   TEST_F(MyTest, X) {
//       content.Add("a.assetbundle", {{"ui/a.txt", "A"}});
//       Publish();                                 // bundles, map, manifest in the app folder
//       Initialize();                              // the manager's start-up, to its end
//       auto* loader = manager->LoadAssetBundleAsync("a.assetbundle");
//       ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "bundle_content.h"
#include "frame_runner.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "gate_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// The manager with its protected operations public.
class InspectableManager : public hotstart::AssetBundles::AssetBundleManager {
public:
    using AssetBundleManager::AddAssetBundleCache;
    using AssetBundleManager::CreateAssetBundleAsync;
    using AssetBundleManager::GetReferenceCount;
    using AssetBundleManager::IncreaseReferenceCount;
    using AssetBundleManager::UnloadAssetBundle;
};

struct PipelineTest : ::testing::Test {
    static constexpr const char* kPackageName = "Test";

    PipelineTest() {
        hotstart::AOTConst::debugMode = true;  // D::Log lines reach the engine log
        hotstart::engine::Application::set_streamingAssetsPath(served.str());
        hotstart::engine::Application::set_persistentDataPath(data.str());
        hotstart::AssetBundles::AssetBundleManager::ManifestBundleName = kPackageName;
        manager = hotstart::engine::SceneObject::Create("Resources")->AddComponent<InspectableManager>();
    }
    ~PipelineTest() override {
        server.ReleaseAll();
        hotstart::AOTConst::debugMode = false;
        hotstart::engine::Application::Reset();
        hotstart::AssetBundles::AssetBundleManager::ManifestBundleName.clear();
    }

    // The packaged bundle root and the persistent one.
    std::filesystem::path packagedRoot() const { return served.path() / "AssetBundles"; }
    std::filesystem::path persistentRoot() const { return data.path() / "AssetBundles"; }
    // The server path and address of a file of the app folder.
    static std::string ServedPath(const std::string& relative) { return "/" + relative; }
    std::string ServedUrl(const std::string& relative) const { return server.url() + ServedPath(relative); }

    void Publish() { content.Write(packagedRoot(), kPackageName); }

    void Frame() { frames.Frame(); }
    bool RunUntil(const std::function<bool()>& done, int limit = 5000) { return frames.RunUntil(done, limit); }
    // Real time, without frames: for a transfer to end in the background.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    // Whether the in-flight requester of the key has its whole (non-empty)
    // body: the engine shows a body only once the transfer has ended.
    bool TransferEnded(const std::string& key) const {
        auto* requester = manager->GetAssetBundleAsyncCreater(key);
        return requester && !requester->text().empty();
    }

    void Initialize() {
        hotstart::engine::RoutineHandle handle = manager->StartCoroutine(manager->Initialize());
        ASSERT_TRUE(RunUntil([&] { return !handle.running(); }));
    }

    LogCapture log;
    TempDir served;
    TempDir data;
    GateServer server{served.str()};
    hotstart::engine::Engine engine;
    FrameRunner frames{engine};
    BundleContent content;
    InspectableManager* manager = nullptr;
};
