// The bundle manager: reference counts across a load, residency, unloading,
// failed bundles, the loaders' progress and Cleanup.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotstart/assets/AssetAsyncLoader.h"
#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "pipeline_fixture.h"

using namespace hotstart;

using AssetBundles::BaseAssetAsyncLoader;
using AssetBundles::BaseAssetBundleAsyncLoader;

namespace {
// The same strings name the archives, the manager's cache keys and the reference count keys.
// Several log expectations below spell the names out in full, so a changed value here needs those
// texts changed too.
constexpr const char* A = "a.assetbundle";
constexpr const char* B = "b.assetbundle";
}  // namespace

// A depends on B; both hold one text asset.
struct ManagerTest : PipelineTest {
    // Publish has to run before Initialize, because start-up reads the published map and manifest.
    // Tests that add content of their own repeat both calls in the same order.
    void SetUp() override {
        content.Add(A, {{"a/one.txt", "A1"}, {"a/two.txt", "A2"}}, {B});
        content.Add(B, {{"b/one.txt", "B1"}});
        Publish();
        Initialize();
    }
    std::string TextOf(const std::string& assetName) const {
        auto text = std::dynamic_pointer_cast<engine::TextAsset>(manager->GetAssetCache(assetName));
        return text ? std::string(text->text()) : std::string("<none>");
    }
};

// [SECTION] reference counts

struct Residency {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits or underscores.
    const char* what;
    // The bundle marked resident before the load, or null for none.
    const char* resident;
    bool aCachedAfter;
    int aCountAfter;
    bool bCachedAfter;
    // Stays 1 when A remains cached, because a cached A keeps its reference on B even when nobody
    // holds A itself.
    int bCountAfter;
    // Whether loading A puts its assets in the asset cache. A resident A stays cached itself, and
    // its assets are not copied.
    bool assetsCopied;
};

struct ReferenceCountTest : ManagerTest, ::testing::WithParamInterface<Residency> {};

// With no resident bundle, A falls from 2 to 0 and unloads, which takes B's last reference away as
// well. A resident B also ends at 0 but stays cached. A resident A ends at 0, stays cached and so
// keeps B at 1, although B is not resident.
INSTANTIATE_TEST_SUITE_P(Residency, ReferenceCountTest,
                         ::testing::Values(Residency{"BothPlain", nullptr, false, 0, false, 0, true},
                                           Residency{"BResident", B, false, 0, true, 0, true},
                                           Residency{"AResident", A, true, 0, true, 1, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_P(ReferenceCountTest, ALoadCountsItsBundleAndDependenciesUntilTheLoaderFinishes) {
    const Residency& c = GetParam();
    // Set before the load, since residency decides what happens at its end: whether A's assets are
    // copied and whether A unloads.
    if (c.resident) manager->SetAssetBundleResident(c.resident, true);

    auto* loader = manager->LoadAssetBundleAsync(A);
    // A: its request's and its loader's; B: its request's and A's.
    EXPECT_EQ(manager->GetReferenceCount(A), 2);
    EXPECT_EQ(manager->GetReferenceCount(B), 2);
    // The call itself starts no transfer. Both requests wait in the queue until the manager's pass
    // takes them, so none is running yet.
    EXPECT_FALSE(loader->isDone());
    EXPECT_EQ(manager->queuedRequesterCount(), 2u);
    EXPECT_EQ(manager->runningRequesters().size(), 0u);

    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    // The loader still hands out the bundle pointer after the manager has dropped A from its
    // cache, as happens in the cases where A is not resident.
    EXPECT_NE(loader->assetbundle(), nullptr);
    EXPECT_EQ(manager->IsAssetBundleLoaded(A), c.aCachedAfter);
    EXPECT_EQ(manager->GetReferenceCount(A), c.aCountAfter);
    EXPECT_EQ(manager->IsAssetBundleLoaded(B), c.bCachedAfter);
    EXPECT_EQ(manager->GetReferenceCount(B), c.bCountAfter);
    EXPECT_EQ(manager->IsAssetLoaded("a/one.txt"), c.assetsCopied);
    EXPECT_EQ(manager->IsAssetLoaded("a/two.txt"), c.assetsCopied);
    if (c.assetsCopied) {
        EXPECT_EQ(TextOf("a/one.txt"), "A1") << "assets outlive their unloaded bundle";
    }
    EXPECT_FALSE(manager->IsAssetLoaded("b/one.txt")) << "a dependency's assets are not copied";
    loader->Dispose();
}

TEST_F(ManagerTest, TwoLoadsInOneFrameShareOneRequestAndReleaseEverythingAfterTheSecond) {
    auto* first = manager->LoadAssetBundleAsync(A);
    auto* second = manager->LoadAssetBundleAsync(A);
    EXPECT_EQ(manager->queuedRequesterCount(), 2u) << "one request for A, one for B";
    // Two loaders and one shared request make 3. B gets one reference from its request and one
    // from A, so the second load of A must not raise it.
    EXPECT_EQ(manager->GetReferenceCount(A), 3);
    EXPECT_EQ(manager->GetReferenceCount(B), 2) << "A holds B once, however many loaders ask for A";

    ASSERT_TRUE(RunUntil([&] { return first->isDone() && second->isDone(); }));
    EXPECT_EQ(first->assetbundle(), second->assetbundle());
    EXPECT_NE(first->assetbundle(), nullptr);
    EXPECT_FALSE(manager->IsAssetBundleLoaded(A));
    EXPECT_FALSE(manager->IsAssetBundleLoaded(B)) << "B must not stay loaded by a reference nobody holds";
    // If the second load had taken B again, B would have started at 3 and A's single unload would
    // have left it at 1, cached for good.
    EXPECT_EQ(manager->GetReferenceCount(A), 0);
    EXPECT_EQ(manager->GetReferenceCount(B), 0);
    first->Dispose();
    second->Dispose();
}

TEST_F(ManagerTest, ACallerRequestOfABundleNameTakesNoReference) {
    // This reference stands at 1 throughout. The load adds its request's and its loader's, and
    // both are gone when the loader is done, which brings A back to 1 and not to 0.
    manager->IncreaseReferenceCount(A);  // a holder that keeps A loaded
    auto* loader = manager->LoadAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    loader->Dispose();
    ASSERT_TRUE(manager->IsAssetBundleLoaded(A));
    ASSERT_EQ(manager->GetReferenceCount(A), 1);

    // The launcher reads UI bundles this way. Its end must not give back a
    // reference it never took: that would unload A under its holder.
    auto* requester = manager->RequestAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return requester->isDone(); }));
    // One more frame after the request is done, so that a release made in a later pass would show
    // in the count too.
    Frame();
    EXPECT_EQ(manager->GetReferenceCount(A), 1);
    EXPECT_TRUE(manager->IsAssetBundleLoaded(A));
    requester->Dispose();
}

TEST_F(ManagerTest, ALoaderWhoseBundleKeyIsHeldByACallerRequestStillLoads) {
    // The caller's request holds the key, so the loader's own request is
    // not made; the loader asks again once that request has ended.
    auto* requester = manager->RequestAssetBundleAsync(A);
    auto* loader = manager->LoadAssetBundleAsync(A);
    // The key still belongs to the caller's request, which shows that the load did not replace it
    // or put a second one beside it.
    EXPECT_EQ(manager->GetAssetBundleAsyncCreater(A), requester);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    EXPECT_TRUE(requester->isDone());
    EXPECT_NE(loader->assetbundle(), nullptr);
    EXPECT_EQ(TextOf("a/two.txt"), "A2");
    // The caller's request counted for nothing, so after the loader's own references are released
    // both bundles are back at 0.
    EXPECT_EQ(manager->GetReferenceCount(A), 0);
    EXPECT_EQ(manager->GetReferenceCount(B), 0);
    requester->Dispose();
    loader->Dispose();
}

// [SECTION] release and unload

TEST_F(ManagerTest, TheReleaseStepRefusesCountsAtZeroAndKeepsResidentBundles) {
    // Nothing has been loaded or counted yet, so there is no reference to give back and the call
    // reports false.
    EXPECT_FALSE(manager->UnloadAssetBundle(A, false, false));
    EXPECT_EQ(manager->GetReferenceCount(A), 0) << "never below zero through a release";

    // Residency is what keeps B cached after its loader ends, because by then its count has
    // dropped to 0.
    manager->SetAssetBundleResident(B, true);
    auto* loader = manager->LoadAssetBundleAsync(B);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    loader->Dispose();
    EXPECT_TRUE(manager->IsAssetBundleLoaded(B));
    manager->IncreaseReferenceCount(B);
    EXPECT_FALSE(manager->UnloadAssetBundle(B, false, false)) << "resident";
    EXPECT_TRUE(manager->IsAssetBundleLoaded(B));
    // Each release needs a reference to give up, so the count is raised again before the second
    // attempt. That one passes true for resident bundles and unloads B.
    manager->IncreaseReferenceCount(B);
    EXPECT_TRUE(manager->UnloadAssetBundle(B, true, false));
    EXPECT_FALSE(manager->IsAssetBundleLoaded(B));
}

TEST_F(ManagerTest, UnusedBundlesUnloadWithWhatTheyFreeAndResidentOnesOnlyWhenAsked) {
    manager->SetAssetBundleResident(A, true);
    manager->SetAssetBundleResident(B, true);
    // After this load both bundles are cached: A at 0, kept by residency alone, and B at 1, held
    // by A.
    auto* loader = manager->LoadAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    loader->Dispose();
    ASSERT_EQ(manager->GetReferenceCount(A), 0);
    ASSERT_EQ(manager->GetReferenceCount(B), 1);

    manager->UnloadUnusedAssetBundles(false, false);
    EXPECT_TRUE(manager->IsAssetBundleLoaded(A)) << "resident bundles stay without unloadResident";
    EXPECT_FALSE(manager->TryUnloadAssetBundle(B, false)) << "A still holds B";

    // A goes first; that frees B, which goes in the next round.
    manager->UnloadUnusedAssetBundles(true, false);
    EXPECT_FALSE(manager->IsAssetBundleLoaded(A));
    EXPECT_FALSE(manager->IsAssetBundleLoaded(B));
    EXPECT_EQ(manager->GetReferenceCount(B), 0);
}

TEST_F(ManagerTest, TryUnloadUnloadsAResidentBundleNobodyHolds) {
    manager->SetAssetBundleResident(A, true);
    auto* loader = manager->LoadAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    auto bundle = loader->assetbundle();
    loader->Dispose();
    EXPECT_FALSE(manager->TryUnloadAssetBundle("never-loaded.assetbundle", false));
    // B is not resident and was held by A alone, so A's unload takes B from 1 to 0 and B leaves
    // the cache in the same call.
    EXPECT_TRUE(manager->TryUnloadAssetBundle(A, true));
    EXPECT_FALSE(manager->IsAssetBundleLoaded(A));
    EXPECT_FALSE(manager->IsAssetBundleLoaded(B)) << "its dependency was released with it";
    EXPECT_FALSE(manager->TryUnloadAssetBundle(A, true));
}

// [SECTION] failed bundles

TEST_F(ManagerTest, LoadersOfABundleThatCannotLoadEndWithNullAndOneErrorLine) {
    // The parent's own archive is good; it fails only through its dependency, which has a map line
    // but no archive.
    content.Add("parent.assetbundle", {{"p/one.txt", "P"}}, {"missing.assetbundle"});
    content.Add("broken.assetbundle", {});
    content.MapOnly("missing.assetbundle", "m/one.txt").MapOnly("broken.assetbundle", "x/one.txt");
    Publish();
    // Written after Publish so that these bytes, and not the archive made from the content, are
    // what the manager fetches. Initialize then picks up the new map and manifest.
    served.Write("AssetBundles/broken.assetbundle", "not a zip archive");
    Initialize();

    struct Case {
        const char* bundle;  // the bundle whose load fails
        const char* load;    // what the loader asks for
        const char* asset;   // an asset of `load`
    };
    const Case cases[] = {
        {"missing.assetbundle", "missing.assetbundle", "m/one.txt"},
        {"broken.assetbundle", "broken.assetbundle", "x/one.txt"},
        {"missing.assetbundle", "parent.assetbundle", "p/one.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load);
        // The first and third cases both look for missing.assetbundle in the log. Without the
        // clear, the third would count 2 lines instead of 1.
        log.Clear();
        BaseAssetBundleAsyncLoader* bundleLoader = manager->LoadAssetBundleAsync(c.load);
        // Asked for in the same frame as the bundle loader, so both wait on the same failure. The
        // single error line expected below shows that it is not reported per loader.
        BaseAssetAsyncLoader* assetLoader = manager->LoadAssetAsync(c.asset);
        ASSERT_NE(assetLoader, nullptr);
        // A failed bundle must still end the wait. A loader that waited for the bundle to appear
        // in the cache would use up the frame limit here.
        ASSERT_TRUE(RunUntil([&] { return bundleLoader->isDone() && assetLoader->isDone(); }, 2000));
        EXPECT_EQ(bundleLoader->assetbundle(), nullptr);
        EXPECT_EQ(assetLoader->asset(), nullptr);
        EXPECT_EQ(log.Count(engine::LogType::Error, c.bundle), 1) << "one line for the failed bundle";
        EXPECT_FALSE(log.Contains("Try to add assets cache")) << "nothing is read from a bundle that is not there";
        EXPECT_EQ(manager->GetReferenceCount(c.load), 0);
        EXPECT_EQ(manager->GetReferenceCount(c.bundle), 0);
        EXPECT_EQ(manager->bundleCacheCount(), 0u) << "a bundle with a failed dependency is released";
        bundleLoader->Dispose();
        assetLoader->Dispose();
    }
}

// [SECTION] loaders

TEST_F(ManagerTest, ABundleLoaderReportsTheShareOfItsBundlesCached) {
    auto* loader = manager->LoadAssetBundleAsync(A);
    EXPECT_EQ(loader->progress(), 0.0f) << "both requests are queued";
    // MoveNext is true while the loader waits and false once it is done, so a routine can step it
    // like any other wait.
    EXPECT_TRUE(loader->MoveNext());
    EXPECT_EQ(loader->Current(), nullptr);

    // B arrives by other means before the first pass; A is still queued.
    auto bundle = engine::AssetBundle::LoadFromMemory(ReadBytes(packagedRoot() / B));
    ASSERT_NE(bundle, nullptr);
    manager->AddAssetBundleCache(B, bundle);
    // Two bundles count towards the progress, A and its dependency B. With B cached and A still
    // queued, that is 1 of 2.
    EXPECT_FLOAT_EQ(loader->progress(), 0.5f);

    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    EXPECT_EQ(loader->progress(), 1.0f);
    EXPECT_FALSE(loader->MoveNext());
    loader->Dispose();
}

TEST_F(ManagerTest, ALoaderOfACachedBundleIsDoneOnTheNextPassNotAtOnce) {
    // Keeps B cached once the warm-up loader has let go; otherwise the second load would fetch it
    // again and not be done after one frame.
    manager->SetAssetBundleResident(B, true);
    auto* warm = manager->LoadAssetBundleAsync(B);
    ASSERT_TRUE(RunUntil([&] { return warm->isDone(); }));
    warm->Dispose();

    auto* loader = manager->LoadAssetBundleAsync(B);
    EXPECT_FALSE(loader->isDone());
    // Before the pass only the range is checked, so the exact value for a cached bundle is left
    // open.
    EXPECT_GE(loader->progress(), 0.0f);
    EXPECT_LE(loader->progress(), 1.0f);
    Frame();
    EXPECT_TRUE(loader->isDone());
    EXPECT_EQ(loader->assetbundle(), manager->GetAssetBundleCache(B));
    loader->Dispose();
}

TEST_F(ManagerTest, AnAssetLoaderIsDoneAtOnceForACachedAssetAndNullForAnUnmappedPath) {
    auto* first = manager->LoadAssetAsync("a/one.txt");
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isDone());
    ASSERT_TRUE(RunUntil([&] { return first->isDone(); }));
    ASSERT_NE(first->asset(), nullptr);
    first->Dispose();

    // A has been unloaded by now, but its copied assets remain in the cache, so this loader needs
    // neither a request nor a pass to be done.
    auto* cached = manager->LoadAssetAsync("a/one.txt");
    EXPECT_TRUE(cached->isDone());
    EXPECT_EQ(cached->progress(), 1.0f);
    EXPECT_EQ(cached->asset(), manager->GetAssetCache("a/one.txt"));
    cached->Dispose();  // before the pass: the pass still drops it
    Frame();
    EXPECT_EQ(manager->assetLoaderCount(), 0u);

    // A path without a map line gives no loader at all, so callers have to check for null before
    // they use the result. The loader count shows that nothing was left registered.
    EXPECT_EQ(manager->LoadAssetAsync("not/mapped.txt"), nullptr);
    EXPECT_EQ(log.Count(engine::LogType::Error, "No assetbundle at asset path :not/mapped.txt"), 1);
    EXPECT_EQ(manager->assetLoaderCount(), 0u);
}

// [SECTION] caches

TEST_F(ManagerTest, AssetsCacheFromLoadedBundlesOnlyAndNullForMissingAssets) {
    // A map line for an asset that A's archive lacks, to see what the cache holds for it after A
    // has loaded.
    content.MapOnly(A, "a/absent.txt");
    Publish();
    Initialize();
    // A is not loaded at this point. The call logs an error and adds no entries, not even null
    // ones.
    manager->AddAssetbundleAssetsCache(A);
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Try to add assets cache from unloaded assetbundle : a.assetbundle"));
    EXPECT_EQ(manager->assetCacheCount(), 0u);

    auto* loader = manager->LoadAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    loader->Dispose();
    // A missing asset is cached as null. IsAssetLoaded therefore says that the path has an entry,
    // not that there is an asset, and users of GetAssetCache must still check for null.
    EXPECT_TRUE(manager->IsAssetLoaded("a/absent.txt"));
    EXPECT_EQ(manager->GetAssetCache("a/absent.txt"), nullptr);

    // With a path, one entry goes and the others from the same bundle stay; without one, the whole
    // cache is emptied.
    manager->ClearAssetsCache("a/one.txt");
    EXPECT_FALSE(manager->IsAssetLoaded("a/one.txt"));
    EXPECT_TRUE(manager->IsAssetLoaded("a/two.txt"));
    manager->ClearAssetsCache();
    EXPECT_EQ(manager->assetCacheCount(), 0u);
}

TEST_F(ManagerTest, SettingResidencyLogsEveryCallAndChangesOnlyWhatDiffers) {
    log.Clear();
    manager->SetAssetBundleResident(A, true);
    manager->SetAssetBundleResident(A, true);
    manager->SetAssetBundleResident(B, false);
    EXPECT_TRUE(manager->IsAssetBundleResident(A));
    EXPECT_FALSE(manager->IsAssetBundleResident(B));
    // The second call changes nothing but is still logged, hence 2 lines. The same holds for B,
    // which was not resident to begin with.
    EXPECT_EQ(log.Count(engine::LogType::Log, "SetAssetBundleResident : a.assetbundle, True"), 2);
    EXPECT_EQ(log.Count(engine::LogType::Log, "SetAssetBundleResident : b.assetbundle, False"), 1);
    manager->SetAssetBundleResident(A, false);
    EXPECT_FALSE(manager->IsAssetBundleResident(A));
}

// [SECTION] tear-down

TEST_F(ManagerTest, CleanupWaitsForRunningWorkThenEmptiesTheCaches) {
    served.Write("slow.txt", "slow");
    // The hold must be in place before the download starts, or the server could answer before
    // Cleanup has anything to wait for.
    server.Hold(ServedPath("slow.txt"));
    // Leaves a bundle in the cache once the load is over, so that there is something for Cleanup
    // to empty.
    manager->SetAssetBundleResident(B, true);
    auto* download = manager->DownloadAssetFileAsync(ServedUrl("slow.txt"));
    auto* loader = manager->LoadAssetBundleAsync(A);
    engine::RoutineHandle cleanup = manager->StartCoroutine(manager->Cleanup());
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    // The loader is already done, so the held download is all that remains. Ten more frames give
    // Cleanup the chance to end too early if it ignored the download.
    for (int i = 0; i < 10; ++i) Frame();
    EXPECT_TRUE(cleanup.running()) << "the download is still running";
    EXPECT_TRUE(manager->IsAssetBundleLoaded(B));
    EXPECT_TRUE(manager->IsAssetLoaded("a/one.txt"));

    server.Release(ServedPath("slow.txt"));
    ASSERT_TRUE(RunUntil([&] { return !cleanup.running(); }));
    EXPECT_TRUE(download->isDone());
    EXPECT_EQ(manager->bundleCacheCount(), 0u);
    EXPECT_EQ(manager->assetCacheCount(), 0u);
    EXPECT_FALSE(manager->IsAssetBundleResident(B));
    EXPECT_EQ(manager->GetReferenceCount(B), 0);
    // The length 2 stands for A and B. Because the manifest survives, the load below needs no new
    // Initialize to work.
    EXPECT_EQ(manager->curManifest()->Length(), 2) << "the manifest is kept";
    download->Dispose();
    loader->Dispose();

    // Loading works again afterwards.
    auto* again = manager->LoadAssetBundleAsync(A);
    ASSERT_TRUE(RunUntil([&] { return again->isDone(); }));
    EXPECT_NE(again->assetbundle(), nullptr);
    again->Dispose();
}

// [SECTION] loads made while the manifest is still being read

struct EarlyLoad {
    const char* what;
    // Whether A is loaded a second time once the real manifest is known, which is when A can first
    // take its reference on B.
    bool secondLoadAfterStartUp;
};

// Not based on ManagerTest, whose SetUp already runs start-up to its end. The test itself has to
// start Initialize, to get a load in while it is running.
struct EarlyLoadTest : PipelineTest, ::testing::WithParamInterface<EarlyLoad> {
    void SetUp() override {
        content.Add(A, {{"a/one.txt", "A1"}}, {B});
        content.Add(B, {{"b/one.txt", "B1"}});
        Publish();
    }
};

INSTANTIATE_TEST_SUITE_P(Loads, EarlyLoadTest,
                         ::testing::Values(EarlyLoad{"OnlyBeforeTheManifest", false},
                                           EarlyLoad{"AgainAfterStartUp", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_P(EarlyLoadTest, ABundleGivesBackExactlyTheDependencyReferencesItTook) {
    const EarlyLoad& c = GetParam();
    // Start-up has installed the empty manifest but not read the real one:
    // this load of A takes no reference on B. A holder keeps A loaded past it.
    engine::RoutineHandle startUp = manager->StartCoroutine(manager->Initialize());
    auto* early = manager->LoadAssetBundleAsync(A);
    // Without this reference A would fall to 0 and unload when the early loader ends, and there
    // would be no cached A left to load again or release.
    manager->IncreaseReferenceCount(A);
    ASSERT_TRUE(RunUntil([&] { return !startUp.running() && early->isDone(); }));
    ASSERT_TRUE(manager->IsAssetBundleLoaded(A));
    ASSERT_FALSE(manager->IsAssetBundleResident(B));
    ASSERT_EQ(manager->GetReferenceCount(B), 0);

    // From here B's count is 1 without B being loaded. A count can exist for a bundle that is not
    // in the cache.
    manager->IncreaseReferenceCount(B);  // another holder of B
    BaseAssetBundleAsyncLoader* late = c.secondLoadAfterStartUp ? manager->LoadAssetBundleAsync(A) : nullptr;
    if (late) {
        EXPECT_EQ(manager->GetReferenceCount(B), 3) << "the holder, A (taken now) and B's request";
        // B's request ends during this wait and takes B from 3 to 2, leaving the holder and A.
        ASSERT_TRUE(RunUntil([&] { return late->isDone(); }));
    }

    // A's holder lets go: A unloads and gives back what it took on B.
    EXPECT_TRUE(manager->UnloadAssetBundle(A, false, false));
    EXPECT_EQ(manager->GetReferenceCount(B), 1) << "A gave back a reference it never took";
    EXPECT_EQ(manager->IsAssetBundleLoaded(B), c.secondLoadAfterStartUp) << "B unloaded under its holder";
    // A sweep for unused bundles must also leave B alone, since its holder still counts.
    manager->UnloadUnusedAssetBundles(false, false);
    EXPECT_EQ(manager->IsAssetBundleLoaded(B), c.secondLoadAfterStartUp);
    early->Dispose();
    if (late) late->Dispose();
}

// [SECTION] misuse

// Disposing a handle that is still waiting is a programming error that a
// release build must survive: one error line names it, the handle stays in
// use until the manager's pass sees it done, and then it is recycled with
// every reference it held released (nothing leaks for the life of the
// process, and nothing is handed out again while the manager steps it).
TEST_F(ManagerTest, DisposingAWaitingHandleLogsAndTheManagersPassRecyclesItOnceDone) {
    using AssetBundles::AssetAsyncLoader;
    using AssetBundles::AssetBundleAsyncLoader;
    using AssetBundles::ResourceWebRequester;

    // Both loaders depend on A and are disposed before any frame has run, so neither can be done
    // yet.
    auto* asset = static_cast<AssetAsyncLoader*>(manager->LoadAssetAsync("a/one.txt"));
    auto* bundle = static_cast<AssetBundleAsyncLoader*>(manager->LoadAssetBundleAsync(A));
    ResourceWebRequester* request = manager->RequestAssetFileAsync("none.bytes", true);  // ends failed
    ASSERT_NE(asset, nullptr);
    ASSERT_NE(request, nullptr);
    // Copied while the request is in use, because the expected log line needs the address and a
    // recycled handle may no longer hold it.
    const std::string requestUrl = request->url();
    asset->Dispose();
    bundle->Dispose();
    request->Dispose();
    request->Dispose();  // a second call adds no line
    EXPECT_EQ(log.Count(engine::LogType::Error,
                        "Dispose of an asset loader that is still waiting (a/one.txt): it is recycled once it is done"),
              1);
    EXPECT_EQ(log.Count(engine::LogType::Error,
                        "Dispose of a bundle loader that is still waiting (a.assetbundle): it is recycled once it is done"),
              1);
    EXPECT_EQ(log.Count(engine::LogType::Error,
                        "Dispose of a requester that is not done (" + requestUrl + "): it is recycled once its fetch ends"),
              1);
    // Dispose has only marked the handles. Recycling them now would let the pool hand out objects
    // that the manager still steps.
    EXPECT_FALSE(asset->pooled());
    EXPECT_FALSE(bundle->pooled());
    EXPECT_FALSE(request->pooled());

    // Waits on pooled() rather than isDone(), since no further Dispose follows: the manager's pass
    // has to recycle all three by itself, including the request that fails.
    ASSERT_TRUE(RunUntil([&] { return asset->pooled() && bundle->pooled() && request->pooled(); }));
    Frame();
    EXPECT_EQ(manager->assetLoaderCount(), 0u);
    EXPECT_EQ(manager->bundleLoaderCount(), 0u);
    EXPECT_TRUE(manager->runningRequesters().empty());
    EXPECT_EQ(manager->GetReferenceCount(A), 0);
    EXPECT_EQ(manager->GetReferenceCount(B), 0);
    EXPECT_FALSE(manager->IsAssetBundleLoaded(A));
    EXPECT_TRUE(manager->IsAssetLoaded("a/one.txt")) << "the load itself went through";

    // Recycled means reusable: the pool hands the same objects out again.
    auto* again = static_cast<AssetBundleAsyncLoader*>(manager->LoadAssetBundleAsync(B));
    EXPECT_EQ(again, bundle);
    ASSERT_TRUE(RunUntil([&] { return again->isDone(); }));
    // This loader is done, so Dispose recycles it at once, without an error line or another frame.
    again->Dispose();
    EXPECT_TRUE(again->pooled());
}
