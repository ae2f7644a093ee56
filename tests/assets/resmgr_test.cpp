// The resource facade: synchronous lookups, the routines and their callbacks.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hotstart/assets/AssetAsyncLoader.h"
#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/ResMgr.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "pipeline_fixture.h"
#include "hotstart/services/CoroutineMgr.h"
#include "hotstart/uikit/UIPackage.h"

using namespace hotstart;

namespace {
// Loading a bundle under this path fills the manager's sprite list, which the sprite test relies
// on. The sound bundle serves the tests that need only a plain text asset.
constexpr const char* kRole = "texture/role/hero.assetbundle";
constexpr const char* kSounds = "sound.assetbundle";

// A package with a single component without children. The UI test expects the loaded package to
// carry this name.
const char* kUiPackage = R"({"name": "UIUpdate", "components": [{"name": "UIUpdate", "children": []}]})";
}  // namespace

struct ResMgrTest : PipelineTest {
    ResMgr* resources = nullptr;

    // The order matters: content is added before Publish writes it, and the files must be on disk
    // before the manager's start-up reads them. The facade joins the manager's own scene object
    // last.
    void SetUp() override {
        content.Add(kRole, {{"texture/role/hero/face.png", PngImage(4, 2)}, {"texture/role/hero/note.txt", "n"}});
        content.Add(kSounds, {{"sound/click.txt", "click"}});
        Publish();
        Initialize();
        resources = manager->sceneObject()->AddComponent<ResMgr>();
    }
    // Registered packages are held outside the fixture, so they are removed here to keep them from
    // reaching the next test.
    void TearDown() override { uikit::UIPackage::RemoveAllPackages(); }

    // Waits for the facade's callback, not for the manager's state. A failed ASSERT leaves only
    // this helper, so a test that depends on the bundle checks again that it is loaded.
    void Load(const std::string& bundle) {
        bool done = false;
        resources->LoadAssetBundleAsync(bundle, [&] { done = true; });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
};

TEST_F(ResMgrTest, AttachesToTheManagersObjectWithoutASecondManager) {
    // The lookup is by the base type, so it counts the fixture's derived manager as well as a
    // plain one the facade might have added.
    EXPECT_EQ(manager->sceneObject()->GetComponents<AssetBundles::AssetBundleManager>().size(), 1u);
    EXPECT_TRUE(manager->IsAlive());
    EXPECT_EQ(ResMgr::Instance(), resources);
}

TEST_F(ResMgrTest, ASpriteOfAResidentBundleLoadsByItsShortNameAndCachesWhenAsked) {
    // Marked before the load, so that the bundle stays available to the synchronous lookups that
    // follow.
    manager->SetAssetBundleResident(kRole, true);
    Load(kRole);
    ASSERT_TRUE(manager->IsAssetBundleLoaded(kRole));
    EXPECT_EQ(manager->GetSpritList(kRole)->size(), 1u) << "a sprite family fills the sprite cache";
    // The facade takes an asset path and the manager a bundle name, yet both must return the very
    // same list object.
    EXPECT_EQ(resources->GetSpritList("texture/role/hero/face.png"), manager->GetSpritList(kRole));

    // With false the sprite is returned but not stored, which the check on IsAssetLoaded confirms.
    auto uncached = resources->GetAssetCache<engine::Sprite>("texture/role/hero/face.png", false);
    ASSERT_NE(uncached, nullptr);
    EXPECT_FALSE(manager->IsAssetLoaded("texture/role/hero/face.png"));

    auto sprite = resources->GetAssetCache<engine::Sprite>("texture/role/hero/face.png", true);
    ASSERT_NE(sprite, nullptr);
    EXPECT_TRUE(manager->IsAssetLoaded("texture/role/hero/face.png"));
    EXPECT_EQ(resources->GetAssetCache<engine::Sprite>("texture/role/hero/face.png", true), sprite)
        << "the second call answers from the asset cache";
    EXPECT_EQ(resources->GetAssetCache<engine::TextAsset>("texture/role/hero/face.png", true), nullptr)
        << "a cached object of another type";

    // The false flag only prevents storing; an existing cache entry is still consulted. The path
    // already holds a sprite, so asking for a texture gives null.
    auto texture = resources->GetAssetCache<engine::Texture2D>("texture/role/hero/face.png", false);
    EXPECT_EQ(texture, nullptr) << "the cache answers first, with the sprite";
    // Emptying the asset cache leaves the resident bundle loaded, so the same lookup now goes to
    // the bundle and finds the texture.
    manager->ClearAssetsCache();
    texture = resources->GetAssetCache<engine::Texture2D>("texture/role/hero/face.png", false);
    ASSERT_NE(texture, nullptr) << "a texture is asked for by its asset path";
}

TEST_F(ResMgrTest, LookupsOfPathsOutsideTheMapAnswerEmptyAndChangeNothing) {
    log.Clear();
    EXPECT_EQ(resources->GetAssetCache<engine::TextAsset>("no/such.txt", true), nullptr);
    EXPECT_FALSE(manager->IsAssetLoaded("no/such.txt"));
    resources->SetAssetBundleResident("no/such.txt", true);
    // The fixture turns debug logging on, so an empty log means that these lookups wrote neither
    // errors nor debug lines.
    EXPECT_TRUE(log.lines().empty());
    auto first = resources->GetSpritList("no/such.png");
    auto second = resources->GetSpritList("no/such.png");
    EXPECT_TRUE(first->empty());
    // Both lists are still held here, so their addresses can differ only if they are separate
    // objects.
    EXPECT_NE(first, second) << "a new list each time";
    EXPECT_EQ(resources->GetAssetCache<engine::TextAsset>("sound/click.txt", true), nullptr)
        << "mapped, but its bundle is not loaded";
}

TEST_F(ResMgrTest, LoadAssetPackageAsyncCallsBackAtOnceOrAfterTheBundleLoader) {
    int calls = 0;
    resources->LoadAssetPackageAsync("sound/click.txt", [&] { ++calls; });
    EXPECT_EQ(calls, 0) << "its bundle must load first";
    ASSERT_TRUE(RunUntil([&] { return calls == 1; }));
    // The same lookup gives null while the bundle is not loaded. Passing true also makes sure the
    // text is in the asset cache before the next call counts on it.
    auto clip = resources->GetAssetCache<engine::TextAsset>("sound/click.txt", true);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->text(), "click");

    resources->LoadAssetPackageAsync("sound/click.txt", [&] { ++calls; });
    EXPECT_EQ(calls, 2) << "cached: inside the call";
    resources->LoadAssetPackageAsync("no/such.txt", [&] { ++calls; });
    EXPECT_EQ(calls, 3) << "unmapped: inside the call";
    // A null callback is allowed, even on the path that would call back at once.
    resources->LoadAssetPackageAsync("no/such.txt", nullptr);
}

TEST_F(ResMgrTest, LoadAssetAsyncCallsBackOnceTheAssetIsCachedAndAtOnceWithoutALoader) {
    int calls = 0;
    resources->LoadAssetAsync("sound/click.txt", [&] { ++calls; });
    ASSERT_TRUE(RunUntil([&] { return calls == 1; }));
    EXPECT_NE(manager->GetAssetCache("sound/click.txt"), nullptr);

    log.Clear();
    // An unmapped path gets no loader, but the caller is still called back, inside the call, and
    // one error is logged. A callback therefore does not prove that the asset exists.
    resources->LoadAssetAsync("no/such.txt", [&] { ++calls; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.Count(engine::LogType::Error, "No assetbundle at asset path :no/such.txt"), 1);
    Frame();
    EXPECT_EQ(manager->assetLoaderCount(), 0u);
}

TEST_F(ResMgrTest, DownloadLocalFileReadsThePackagedCopyOnly) {
    served.Write("AssetBundles/res_version.bytes", "5|0|packaged");
    data.Write("AssetBundles/res_version.bytes", "9|0|downloaded");
    std::vector<std::string> texts;
    resources->DownloadLocalFile("res_version.bytes", [&](const std::string& text) { texts.push_back(text); });
    ASSERT_TRUE(RunUntil([&] { return !texts.empty(); }));
    // Further frames would expose a second callback; the comparison then checks the number of
    // texts as well as their content.
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_EQ(texts, std::vector<std::string>{"5|0|packaged"});
    // Both roots hold this file here, so the check does not show which of them is consulted.
    EXPECT_TRUE(resources->CheckHasObj("res_version.bytes"));
    EXPECT_FALSE(resources->CheckHasObj("nothing.bytes"));
}

TEST_F(ResMgrTest, UiBundlesPreferTheDownloadedCopyAndReportWhatHoldsNoPackage) {
    // A separate content object, so this bundle stays out of the map and manifest that SetUp
    // published and is written only where the test puts it.
    BundleContent ui;
    ui.Add("ui/uiupdate.assetbundle", {{"ui/UIUpdate.uipkg", kUiPackage}});
    ui.WriteBundle(persistentRoot(), "ui/uiupdate.assetbundle");
    WriteZip(packagedRoot() / "ui/uiupdate.assetbundle", {});  // the packaged copy holds nothing

    std::shared_ptr<uikit::UIPackage> package;
    bool called = false;
    resources->LoadUIAssetBundleAsync("ui/uiupdate.assetbundle", [&](auto p) {
        package = p;
        called = true;
    });
    ASSERT_TRUE(RunUntil([&] { return called; }));
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->name(), "UIUpdate");
    EXPECT_FALSE(manager->IsAssetBundleLoaded("ui/uiupdate.assetbundle")) << "the toolkit keeps it";

    // The variable package still holds the first result, so the later null check proves that the
    // callback passed null. The flag is needed because null is a valid answer.
    called = false;
    log.Clear();
    // The sound bundle loads but contains only a text file. The callback still runs, with null,
    // and the error names the bundle.
    resources->LoadUIAssetBundleAsync(kSounds, [&](auto p) {
        package = p;
        called = true;
    });
    ASSERT_TRUE(RunUntil([&] { return called; }));
    EXPECT_EQ(package, nullptr);
    EXPECT_EQ(log.Count(engine::LogType::Error, std::string("AddPackage error:") + kSounds), 1);
}

TEST_F(ResMgrTest, AUiBundleAlreadyInFlightEndsTheRoutineWithoutACallback) {
    server.Hold(ServedPath(kSounds));
    // The test takes the key first, so the routine's own request for the same bundle gets null and
    // it has nothing to wait for.
    auto* requester = manager->RequestAssetBundleAsync(kSounds);
    bool called = false;
    resources->LoadUIAssetBundleAsync(kSounds, [&](auto) { called = true; });
    server.Release(ServedPath(kSounds));
    ASSERT_TRUE(RunUntil([&] { return requester->isDone(); }));
    // Extra frames give a late callback the chance to show up before the check.
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_FALSE(called);
    requester->Dispose();
}

TEST_F(ResMgrTest, ARefusedRequestIsRetiredSoItsKeyIsFreeAndARetryCallsBackAgain) {
    // Each routine disposes its requester in the frame its start failed, and
    // its callback at once asks for another file. With no other requester
    // idle, the pool hands the same one out again before the manager's next
    // pass.
    struct Case {
        const char* name;
        // Must equal the name used inside the request function, since it serves to look the
        // requester up afterwards. The backslash is what gets both names refused.
        const char* key;
        std::function<void(ResMgr*, std::function<void()>)> request;
    };
    const std::vector<Case> cases = {
        {"DownloadLocalFile", "sub\\evil.txt",
         [](ResMgr* r, std::function<void()> done) {
             r->DownloadLocalFile("sub\\evil.txt", [done](const std::string&) { done(); });
         }},
        {"LoadUIAssetBundleAsync", "sub\\evil.assetbundle",
         [](ResMgr* r, std::function<void()> done) {
             r->LoadUIAssetBundleAsync("sub\\evil.assetbundle", [done](auto package) {
                 EXPECT_EQ(package, nullptr);
                 done();
             });
         }},
    };
    served.Write("AssetBundles/other.txt", "other");
    using AssetBundles::ResourceWebRequester;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the pool, so the requester disposed by the routine is the only idle one and is
        // the one handed to the callback's download.
        std::vector<ResourceWebRequester*> drained;
        while (ResourceWebRequester::IdleCount() > 0) drained.push_back(ResourceWebRequester::Get());
        // Taken with the drained handles out of the pool, so later the idle count must equal the
        // number created since. With 3 before and 4 now, exactly 1 must be idle.
        const int createdBefore = ResourceWebRequester::CreatedCount();
        int calls = 0;
        std::string other;
        // The second attempt uses the same key. If it were still in flight, the file request would
        // throw and the UI request would end without a callback, so the wait would fail.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            log.Clear();
            other.clear();
            ASSERT_NO_THROW(c.request(resources, [&] {
                ++calls;
                resources->DownloadLocalFile("other.txt", [&](const std::string& text) { other = text; });
            }));
            // Waits for the callback and for the download it started. The limit of 50 frames makes
            // a lost callback fail quickly.
            ASSERT_TRUE(RunUntil([&] { return calls == attempt && other == "other"; }, 50)) << "attempt " << attempt;
            for (int i = 0; i < 5; ++i) Frame();
            EXPECT_EQ(manager->GetAssetBundleAsyncCreater(c.key), nullptr) << "the key is still in flight";
            EXPECT_EQ(manager->runningRequesterCount(), 0u);
            EXPECT_EQ(manager->queuedRequesterCount(), 0u);
            EXPECT_EQ(static_cast<int>(ResourceWebRequester::IdleCount()), ResourceWebRequester::CreatedCount() - createdBefore)
                << "a requester is not back in its pool";
            // Only the refused path may fail. The log was cleared for this attempt, so a second
            // entry would mean a repeated failure or a failed follow-up download.
            EXPECT_EQ(log.Count(engine::LogType::Error, "New www failed!!!"), 1);
        }
        EXPECT_EQ(calls, 2);
        for (auto* requester : drained) ResourceWebRequester::Recycle(requester);
    }
}

TEST_F(ResMgrTest, StoppingTheRoutineThatWaitsLetsTheNestedLoadEndAndReturnItsLoaders) {
    using AssetBundles::AssetAsyncLoader;
    using AssetBundles::AssetBundleAsyncLoader;
    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    // Three ways to end the waiting routine. The last one stops nothing explicitly: it starts an
    // empty routine under the same name, which replaces the waiting one.
    const std::vector<Case> cases = {
        {"StopCoroutine", [] { CoroutineMgr::StopCoroutine("load"); }},
        {"StopAllCoroutines", [] { CoroutineMgr::StopAllCoroutines(); }},
        {"a start under the same name",
         [] { CoroutineMgr::StartCoroutine([]() -> engine::Routine { co_return; }(), "load"); }},
    };
    // Handles idle now, counting those created from here on.
    auto idleAssetLoaders = [created = AssetAsyncLoader::CreatedCount()] {
        // Handles created later and returned cancel out. With 2 idle at the start, a load that
        // creates one and returns it gives 3 - 1 = 2; if that handle is lost, the result is 2 - 1
        // = 1.
        return static_cast<int>(AssetAsyncLoader::IdleCount()) - (AssetAsyncLoader::CreatedCount() - created);
    };
    auto idleBundleLoaders = [created = AssetBundleAsyncLoader::CreatedCount()] {
        return static_cast<int>(AssetBundleAsyncLoader::IdleCount()) - (AssetBundleAsyncLoader::CreatedCount() - created);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before leaves the text cached, and a cached asset would not leave the routine
        // waiting on a load.
        manager->ClearAssetsCache();
        const int assetLoadersBefore = idleAssetLoaders();
        const int bundleLoadersBefore = idleBundleLoaders();
        int calls = 0;
        bool wentOn = false;
        // The lambda takes pointers as parameters and captures nothing: parameters are copied into
        // the coroutine's frame, while captures would die with the temporary lambda at the end of
        // this statement.
        CoroutineMgr::StartCoroutine(
            [](ResMgr* r, int* calls, bool* wentOn) -> engine::Routine {
                co_yield r->IE_LoadAssetAsync("sound/click.txt", [calls] { ++*calls; });
                *wentOn = true;
            }(resources, &calls, &wentOn),
            "load");
        // No frame has run since the start, so the routine has already reached its wait and the
        // stop hits it with the load in flight.
        ASSERT_EQ(manager->assetLoaderCount(), 1u);
        c.stop();
        // Stopping the outer routine must not take the nested one with it, as the nested routine
        // still has to call back and dispose its loaders.
        ASSERT_TRUE(RunUntil([&] { return calls == 1; }, 50)) << "the nested load never called back";
        for (int i = 0; i < 3; ++i) Frame();
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(wentOn) << "the stopped routine made a step after its wait";
        EXPECT_NE(manager->GetAssetCache("sound/click.txt"), nullptr);
        EXPECT_EQ(idleAssetLoaders(), assetLoadersBefore) << "an asset loader was lost from its pool";
        EXPECT_EQ(idleBundleLoaders(), bundleLoadersBefore) << "a bundle loader was lost from its pool";
        EXPECT_EQ(manager->assetLoaderCount() + manager->bundleLoaderCount(), 0u);
    }
    // The last case started a routine under this name that ended at once, so an ended replacement
    // must not keep the name occupied.
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("load"));
}
