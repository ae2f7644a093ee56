// The manager's start-up: manifest and asset map from their bundles (a
// downloaded copy first), residency of shared bundles, and what happens
// when either bundle does not load.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "assets/residency_internal.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "pipeline_fixture.h"
#include "support/log_capture.h"
#include "util/PathGuard.h"

using namespace hotstart;

using AssetBundles::Manifest;

namespace {

// The residency rule as stated: for each bundle, count the other bundles
// whose full dependency list holds it; two or more make it resident.
std::vector<std::string> SharedByCounting(Manifest& manifest) {
    // Names come out in the manifest's own bundle order, and the comparison with the scan is
    // between vectors, so the scan has to match this order as well as the members.
    std::vector<std::string> shared;
    const auto& names = manifest.GetAllAssetBundleNames();
    for (const auto& n : names) {
        if (n.empty()) continue;
        int count = 0;
        for (const auto& m : names) {
            // A bundle is not its own dependent, even when it sits in a dependency cycle, so the
            // pair of a name with itself is skipped.
            if (m.empty() || m == n) continue;
            const auto& list = manifest.GetAllDependencies(m);
            // The count rises only when the search hits, because && skips ++count on a miss. Two
            // hits settle the question, so the inner loop stops there: with dependents a, c and e,
            // it ends at c and does not look at e.
            if (std::find(list.begin(), list.end(), n) != list.end() && ++count >= 2) break;
        }
        if (count >= 2) shared.push_back(n);
    }
    return shared;
}

// Copies the strings behind the pointers, so that a comparison is by text and not by address.
std::vector<std::string> Names(const std::vector<const std::string*>& pointers) {
    std::vector<std::string> names;
    for (auto* p : pointers) names.push_back(*p);
    return names;
}

}  // namespace

TEST(ResidencyScan, AgreesWithCountingDependentsOnRandomManifests) {
    // The fixed seed gives the same forty manifests on every run, so a failing round can be
    // repeated. Plain % is used on the generator's output because the standard fixes the sequence
    // of mt19937, while the results of its distributions may differ between libraries.
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; ++round) {
        const int bundles = 1 + static_cast<int>(random() % 60);
        std::vector<engine::AssetBundleManifest::Bundle> entries;
        for (int i = 0; i < bundles; ++i) {
            engine::AssetBundleManifest::Bundle bundle;
            bundle.name = "b" + std::to_string(i) + ".assetbundle";
            // All bundles share one hash, as only the dependencies matter to the scan. The
            // dereference needs a successful parse, which 32 hex digits give.
            bundle.hash = *engine::Hash128::Parse(std::string(32, 'a'));
            // Dependencies on any bundle, listed or not, cycles included.
            const int count = static_cast<int>(random() % 5);
            for (int d = 0; d < count; ++d) {
                // Indexes run five past the last bundle: with 10 bundles, b10 to b14 can be named
                // as dependencies but are not listed. Such names must not appear in the result,
                // since the rule goes over listed bundles.
                bundle.dependencies.push_back("b" + std::to_string(random() % (bundles + 5)) + ".assetbundle");
            }
            entries.push_back(std::move(bundle));
        }
        Manifest manifest("Test");
        manifest.SetAssetbundleManifest(engine::AssetBundleManifest::Create(std::move(entries), {}));
        EXPECT_EQ(Names(AssetBundles::residency_internal::SharedBundles(manifest)), SharedByCounting(manifest))
            << "round " << round;
    }
}

TEST(ResidencyScan, FullListsOnTheGraphAreTheEngineManifestsWithoutUnsafeNames) {
    // Unsafe names among the bundles and the dependencies: a list leaves
    // them out but is walked on through them, as the engine walks it.
    const char* const unsafe[] = {"../up.assetbundle", "/abs.assetbundle", "a\\b.assetbundle"};
    std::mt19937 random(77);
    for (int round = 0; round < 40; ++round) {
        const int bundles = 1 + static_cast<int>(random() % 40);
        // Every seventh name, starting at 3, is an unsafe one, and n % 3 chooses its form: 3 gives
        // "../up.assetbundle3", 10 gives "/abs.assetbundle10" and 17 gives the one with the
        // backslash. The number at the end keeps the names distinct.
        auto nameOf = [&](unsigned n) {
            return n % 7 == 3 ? std::string(unsafe[n % 3]) + std::to_string(n) : "b" + std::to_string(n) + ".assetbundle";
        };
        std::vector<engine::AssetBundleManifest::Bundle> entries;
        for (int i = 0; i < bundles; ++i) {
            engine::AssetBundleManifest::Bundle bundle{nameOf(i), *engine::Hash128::Parse(std::string(32, 'a')), {}};
            const int count = static_cast<int>(random() % 5);
            for (int d = 0; d < count; ++d) bundle.dependencies.push_back(nameOf(random() % (bundles + 5)));
            entries.push_back(std::move(bundle));
        }
        auto object = engine::AssetBundleManifest::Create(std::move(entries), {});
        Manifest manifest("Test");
        LogCapture log;
        // The same engine object is kept here and installed in the manifest, so the expected lists
        // below come from the very data that the manifest reads.
        manifest.SetAssetbundleManifest(object);
        // Goes five past the listed bundles, so names that occur at most as dependencies are asked
        // for too.
        for (int i = 0; i < bundles + 5; ++i) {
            std::vector<std::string> expected;
            // An unsafe name that is asked for directly must give an empty list, even where the
            // engine's manifest has dependencies for it. For n = 3 the expectation therefore stays
            // empty.
            if (PathGuard::IsSafeRelative(nameOf(i))) {
                for (const auto& name : object->GetAllDependencies(nameOf(i))) {
                    if (PathGuard::IsSafeRelative(name)) expected.push_back(name);
                }
            }
            EXPECT_EQ(manifest.GetAllDependencies(nameOf(i)), expected) << "round " << round << ", " << nameOf(i);
        }
    }
}

TEST(ResidencyScan, OneDependentIsNotEnoughTwoAre) {
    auto bundle = [](std::string name, std::vector<std::string> dependencies) {
        return engine::AssetBundleManifest::Bundle{std::move(name), *engine::Hash128::Parse(std::string(32, '1')),
                                                   std::move(dependencies)};
    };
    Manifest manifest("Test");
    // d is in the full lists of a, b (through c), c and e (through a); a and
    // c have one dependent each.
    manifest.SetAssetbundleManifest(engine::AssetBundleManifest::Create(
        {bundle("a", {"d"}), bundle("b", {"c"}), bundle("c", {"d"}), bundle("d", {}), bundle("e", {"a"})}, {}));
    EXPECT_EQ(Names(AssetBundles::residency_internal::SharedBundles(manifest)), (std::vector<std::string>{"d"}));
}

// Adds nothing to PipelineTest. The type of its own gives these tests their own suite name.
struct InitializeTest : PipelineTest {};

TEST_F(InitializeTest, LoadsTheMapAndManifestAndMarksSharedBundlesResident) {
    content.Add("common.assetbundle", {{"common/font.txt", "F"}});
    content.Add("ui/one.assetbundle", {{"ui/one.txt", "1"}}, {"common.assetbundle"});
    content.Add("ui/two.assetbundle", {{"ui/two.txt", "2"}}, {"common.assetbundle"});
    // solo names only ui/one, so it reaches common at second hand. It raises the number of bundles
    // that use common to three and gives ui/one its single dependent, one short of residency.
    content.Add("ui/solo.assetbundle", {{"ui/solo.txt", "S"}}, {"ui/one.assetbundle"});
    Publish();
    Initialize();

    EXPECT_EQ(manager->curManifest()->Length(), 4);
    EXPECT_TRUE(manager->IsAssetBundleResident("common.assetbundle")) << "one, two and solo (through one) use it";
    EXPECT_FALSE(manager->IsAssetBundleResident("ui/one.assetbundle")) << "only solo uses it";
    EXPECT_FALSE(manager->IsAssetBundleResident("ui/solo.assetbundle"));
    std::string bundle, asset;
    EXPECT_TRUE(manager->MapAssetPath("ui/two.txt", bundle, asset));
    EXPECT_EQ(bundle, "ui/two.assetbundle");
    EXPECT_EQ(asset, "ui/two.txt");
    EXPECT_EQ(log.Count(engine::LogType::Log, "AssetBundleResident Initialize use "), 1);
    EXPECT_EQ(manager->bundleCacheCount(), 0u) << "the map and manifest bundles are not kept";
    // The sum covers requests not yet started and those under way, so start-up has left no request
    // behind in either place.
    EXPECT_EQ(manager->queuedRequesterCount() + manager->runningRequesterCount(), 0u);
    EXPECT_TRUE(log.Messages(engine::LogType::Error).empty());
}

TEST_F(InitializeTest, ADownloadedManifestAndMapWinOverThePackagedOnes) {
    content.Add("old.assetbundle", {{"old.txt", "o"}});
    Publish();
    BundleContent downloaded;
    downloaded.Add("new.assetbundle", {{"new.txt", "n"}});
    // Written before Initialize(), into the persistent folder, under the same package name as the
    // packaged manifest. The two sets share no bundle, so each name below shows which copy was
    // read.
    downloaded.Write(persistentRoot(), kPackageName);
    Initialize();

    std::string bundle, asset;
    EXPECT_TRUE(manager->MapAssetPath("new.txt", bundle, asset));
    // The packaged map is replaced and not merged: a path known only to it is no longer found.
    EXPECT_FALSE(manager->MapAssetPath("old.txt", bundle, asset));
    EXPECT_EQ(manager->curManifest()->GetAllAssetBundleNames(), std::vector<std::string>{"new.assetbundle"});
    // With a downloaded manifest present, the packaged one is not even asked for from the server.
    EXPECT_EQ(server.RequestCount(ServedPath(kPackageName)), 0);
}

TEST_F(InitializeTest, AManifestOrMapBundleThatDoesNotLoadLeavesItEmpty) {
    struct Case {
        const char* what;
        std::string file;      // what is broken, under the packaged root
        std::string contents;  // empty: the file is removed
        bool manifestEmpty;
        bool mapEmpty;
        const char* errorLine;
    };
    // Each row breaks one of the two bundles and expects the other to load all the same, so
    // exactly one of the two flags is true. A null errorLine means that the row makes no claim
    // about the log.
    const Case cases[] = {
        {"manifest missing", kPackageName, "", true, false, "Manifest LoadFromAssetbundle assetbundle null!"},
        {"manifest no zip", kPackageName, "garbage", true, false, "Manifest LoadFromAssetbundle assetbundle null!"},
        {"map missing", "assetsmap_bytes.assetbundle", "", false, true, "url:"},
        {"map no zip", "assetsmap_bytes.assetbundle", "garbage", false, true, nullptr},
    };
    content.Add("a.assetbundle", {{"a.txt", "a"}}, {"b.assetbundle"});
    content.Add("b.assetbundle", {{"b.txt", "b"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Publishing again in each round puts back what the round before broke. Without it the map
        // rows would still run with the garbage manifest of the second row.
        Publish();
        // The two kinds of failure differ: a removed file cannot be fetched, while garbage arrives
        // but cannot be opened as a bundle.
        if (c.contents.empty()) {
            std::filesystem::remove(packagedRoot() / c.file);
        } else {
            served.Write("AssetBundles/" + c.file, c.contents);
        }
        // The first two rows expect the same line, so an entry left from the first would satisfy
        // the second.
        log.Clear();
        Initialize();
        EXPECT_EQ(manager->curManifest()->Length() == 0, c.manifestEmpty);
        std::string bundle, asset;
        EXPECT_EQ(!manager->MapAssetPath("a.txt", bundle, asset), c.mapEmpty);
        if (c.errorLine) {
            EXPECT_TRUE(log.Contains(engine::LogType::Error, c.errorLine));
        }
        EXPECT_EQ(manager->queuedRequesterCount() + manager->runningRequesterCount(), 0u);
        // Loading goes on without dependencies or without paths.
        auto* loader = manager->LoadAssetBundleAsync("a.assetbundle");
        // Read before any frame has run. With the manifest, b has one reference from its own
        // request and one from a. With an empty manifest nobody knows that a needs b, so b is not
        // requested and stays at 0.
        EXPECT_EQ(manager->GetReferenceCount("b.assetbundle"), c.manifestEmpty ? 0 : 2);
        ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
        EXPECT_NE(loader->assetbundle(), nullptr);
        loader->Dispose();
    }
}

TEST_F(InitializeTest, NamesThatLeaveTheBundleRootAreNeverRequested) {
    const auto hash = *engine::Hash128::Parse(std::string(32, 'c'));
    // Built by hand to place unsafe names in both positions: "../evil.assetbundle" as a dependency
    // of a good bundle, and "/abs/evil.assetbundle" as a bundle of its own.
    std::string manifestJson = engine::AssetBundleManifest::Create(
                                   {{"good.assetbundle", hash, {"../evil.assetbundle", "common.assetbundle"}},
                                    {"common.assetbundle", hash, {}},
                                    {"/abs/evil.assetbundle", hash, {}}},
                                   {})
                                   ->ToJson();
    content.Add("good.assetbundle", {{"good.txt", "g"}});
    content.Add("common.assetbundle", {{"common.txt", "c"}});
    // One map row has an unsafe bundle with a harmless asset path, the other a good bundle with an
    // unsafe asset path. Either half is enough to drop the row.
    content.MapOnly("../evil.assetbundle", "evil.txt").MapOnly("good.assetbundle", "../up.txt");
    Publish();
    // Has to follow Publish(), which writes a manifest bundle of its own to the same place and
    // would otherwise overwrite this one.
    WriteZip(packagedRoot() / kPackageName, {{"AssetBundleManifest", manifestJson}});
    Initialize();

    // good was listed first but comes second here, because ToJson() writes the bundles sorted by
    // name.
    EXPECT_EQ(manager->curManifest()->GetAllAssetBundleNames(),
              (std::vector<std::string>{"common.assetbundle", "good.assetbundle"}));
    std::string bundle, asset;
    EXPECT_FALSE(manager->MapAssetPath("evil.txt", bundle, asset));
    EXPECT_FALSE(manager->MapAssetPath("../up.txt", bundle, asset));
    EXPECT_TRUE(manager->MapAssetPath("good.txt", bundle, asset));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "refused unsafe path \"../evil.assetbundle\""));

    auto* loader = manager->LoadAssetBundleAsync("good.assetbundle");
    EXPECT_EQ(manager->queuedRequesterCount(), 2u) << "good and common only";
    // Besides the queue length, the refused name must have left neither a request nor a reference
    // count, although good still names it as a dependency in the file.
    EXPECT_EQ(manager->GetAssetBundleAsyncCreater("../evil.assetbundle"), nullptr);
    EXPECT_EQ(manager->GetReferenceCount("../evil.assetbundle"), 0);
    ASSERT_TRUE(RunUntil([&] { return loader->isDone(); }));
    EXPECT_NE(loader->assetbundle(), nullptr);
    loader->Dispose();
}

TEST_F(InitializeTest, WithoutAManifestNameNoManifestBundleIsAskedFor) {
    // The name is a static of the manager, so it has to be cleared before Initialize() for
    // start-up to find it empty.
    AssetBundles::AssetBundleManager::ManifestBundleName.clear();
    content.Add("a.assetbundle", {{"a.txt", "a"}});
    Publish();
    Initialize();
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "You should set ManifestBundleName first!"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Manifest LoadFromAssetbundle assetbundle null!"));
    // A fetch that fails leaves "url:" in the log, as the row with the missing map above expects.
    // With an empty name the address would be that of the folder, so the absence of this text
    // shows that no such request was tried.
    EXPECT_FALSE(log.Contains("url:")) << "no fetch of the bundle root itself";
    EXPECT_EQ(manager->curManifest()->Length(), 0);
    std::string bundle, asset;
    EXPECT_TRUE(manager->MapAssetPath("a.txt", bundle, asset)) << "the map loads all the same";
}
