// The engine's dependency manifest (reader, writer, full dependencies) and
// the system's Manifest over it (dependency cache, CompareTo, confinement).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hotstart/assets/Manifest.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using AssetBundles::Manifest;
using engine::AssetBundleManifest;
using engine::Hash128;
using Names = std::vector<std::string>;

namespace {

// A hash whose every digit is `digit`.
Hash128 HashOf(char digit) { return *Hash128::Parse(std::string(32, digit)); }

std::shared_ptr<AssetBundleManifest> Make(std::vector<AssetBundleManifest::Bundle> bundles, Names variants = {}) {
    return AssetBundleManifest::Create(std::move(bundles), std::move(variants));
}

Manifest Wrap(std::shared_ptr<AssetBundleManifest> object) {
    // The name only has to be non-empty, so that the constructor does not log its error about a
    // missing ManifestBundleName.
    Manifest manifest("Test");
    manifest.SetAssetbundleManifest(std::move(object));
    return manifest;
}

}  // namespace

// [SECTION] hash

TEST(Hash128Test, ParsesExactly32HexDigits) {
    // Upper-case and lower-case digits are both accepted, and the text is written back in lower
    // case.
    auto hash = Hash128::Parse("0123456789ABCDEFabcdef0123456789");
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->ToString(), "0123456789abcdefabcdef0123456789");
    // Bytes are in text order: the first two digits, 01, give byte 0 and the last two, 89, give
    // byte 15.
    EXPECT_EQ(hash->bytes[0], 0x01);
    EXPECT_EQ(hash->bytes[15], 0x89);
    EXPECT_TRUE(hash->isValid());

    // Besides wrong lengths (0, 4 and 33) there are three texts of exactly 32 characters: one with
    // a "g", one with a leading space and one with a "0x" prefix. General number parsers often
    // accept the last two, so a check of the length alone would not do.
    for (const char* bad : {"", "0123", "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0",
                            " 123456789abcdef0123456789abcdef", "0x23456789abcdef0123456789abcdef"}) {
        EXPECT_FALSE(Hash128::Parse(bad)) << bad;
    }
    // The all-zero hash is what a lookup of an unknown bundle returns, and it counts as not valid.
    EXPECT_FALSE(Hash128{}.isValid());
    EXPECT_EQ(Hash128{}.ToString(), std::string(32, '0'));
}

// [SECTION] reading

TEST(AssetBundleManifestJson, ReadsBundlesInTheirOrder) {
    LogCapture log;
    // The second bundle has no "dependencies" key, which means none, and the unknown "writer" key
    // is passed over without a log line.
    auto manifest = AssetBundleManifest::FromJson(R"({
        "bundles": [
            {"name": "ui/uiupdate.assetbundle", "hash": "0123456789abcdef0123456789abcdef",
             "dependencies": ["common/font.assetbundle"]},
            {"name": "common/font.assetbundle", "hash": "ffffffffffffffffffffffffffffffff"},
            {"name": "hd/bg.assetbundle", "hash": "11111111111111111111111111111111", "dependencies": []}
        ],
        "variants": ["hd/bg.assetbundle"],
        "writer": "ignored"
    })");
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(manifest->name(), "AssetBundleManifest");
    // Reading keeps the order of the text and does not sort by name, unlike writing.
    EXPECT_EQ(manifest->GetAllAssetBundles(),
              (Names{"ui/uiupdate.assetbundle", "common/font.assetbundle", "hd/bg.assetbundle"}));
    EXPECT_EQ(manifest->GetAssetBundleHash("ui/uiupdate.assetbundle").ToString(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(manifest->GetAssetBundleHash("missing.assetbundle"), Hash128{});
    EXPECT_EQ(manifest->GetDirectDependencies("ui/uiupdate.assetbundle"), Names{"common/font.assetbundle"});
    EXPECT_TRUE(manifest->GetDirectDependencies("common/font.assetbundle").empty());
    EXPECT_TRUE(manifest->GetDirectDependencies("missing.assetbundle").empty());
    EXPECT_EQ(manifest->GetAllAssetBundlesWithVariant(), Names{"hd/bg.assetbundle"});
}

TEST(AssetBundleManifestJson, RefusesTextThatIsNoManifest) {
    // A valid hash for the rows that fail for another reason, so that each has one fault only.
    const std::string hash = R"("hash": "0123456789abcdef0123456789abcdef")";
    // The rows go from text that is no JSON, through a wrong type at each level, to a missing or
    // empty name and a short or wrong hash. The last two are a name that is not valid UTF-8 and a
    // text that breaks off.
    const std::string notManifests[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"bundles": {}})",
        R"({"bundles": [42]})",
        R"({"bundles": [{)" + hash + "}]}",
        R"({"bundles": [{"name": "", )" + hash + "}]}",
        R"({"bundles": [{"name": 7, )" + hash + "}]}",
        R"({"bundles": [{"name": "a.assetbundle"}]})",
        R"({"bundles": [{"name": "a.assetbundle", "hash": "0123"}]})",
        R"({"bundles": [{"name": "a.assetbundle", "hash": "0123456789abcdef0123456789abcdeZ"}]})",
        R"({"bundles": [{"name": "a.assetbundle", )" + hash + R"(, "dependencies": "b.assetbundle"}]})",
        R"({"bundles": [{"name": "a.assetbundle", )" + hash + R"(, "dependencies": [1]}]})",
        R"({"bundles": [], "variants": {}})",
        R"({"bundles": [], "variants": [""]})",
        "{\"bundles\": [{\"name\": \"\xff\xfe.assetbundle\", " + hash + "}]}",
        R"({"bundles": [)",
    };
    for (const auto& text : notManifests) {
        // A new capture for each text makes the count of 1 below belong to that text alone.
        LogCapture log;
        EXPECT_EQ(AssetBundleManifest::FromJson(text), nullptr) << text;
        EXPECT_EQ(log.Count(engine::LogType::Error, "AssetBundleManifest: not a manifest: "), 1) << text;
    }
}

TEST(AssetBundleManifestJson, RepeatedBundleKeepsItsFirstEntry) {
    LogCapture log;
    auto manifest = AssetBundleManifest::FromJson(R"({"bundles": [
        {"name": "a.assetbundle", "hash": "11111111111111111111111111111111", "dependencies": ["b.assetbundle"]},
        {"name": "a.assetbundle", "hash": "22222222222222222222222222222222"}
    ]})");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->GetAllAssetBundles(), Names{"a.assetbundle"});
    // The first entry stays whole: neither the second hash nor the second entry's lack of
    // dependencies is merged into it.
    EXPECT_EQ(manifest->GetAssetBundleHash("a.assetbundle"), HashOf('1'));
    EXPECT_EQ(manifest->GetDirectDependencies("a.assetbundle"), Names{"b.assetbundle"});
    EXPECT_EQ(log.Count(engine::LogType::Error, "\"a.assetbundle\" is listed again"), 1);
}

TEST(AssetBundleManifestJson, DropsRepeatedAndSelfDependencies) {
    // The bundle's own name and the second b go, and the rest keep their order: b, a, b, c becomes
    // b, c.
    auto manifest =
        Make({{"a.assetbundle", HashOf('1'), {"b.assetbundle", "a.assetbundle", "b.assetbundle", "c.assetbundle"}}});
    EXPECT_EQ(manifest->GetDirectDependencies("a.assetbundle"), (Names{"b.assetbundle", "c.assetbundle"}));
}

TEST(AssetBundleManifestJson, WritesCanonicalTextThatReadsBack) {
    auto manifest = Make({{"z.assetbundle", HashOf('a'), {"b.assetbundle", "a.assetbundle"}},
                          {"a.assetbundle", HashOf('b'), {}},
                          {"b.assetbundle", HashOf('c'), {"a.assetbundle"}}},
                         {"z.assetbundle", "b.assetbundle"});
    // The same content with bundles, dependencies and variants in another order. Equal text
    // therefore needs all three lists to be sorted when written.
    auto reordered = Make({{"b.assetbundle", HashOf('c'), {"a.assetbundle"}},
                           {"a.assetbundle", HashOf('b'), {}},
                           {"z.assetbundle", HashOf('a'), {"a.assetbundle", "b.assetbundle"}}},
                          {"b.assetbundle", "z.assetbundle"});
    EXPECT_EQ(manifest->ToJson(), reordered->ToJson());

    auto read = AssetBundleManifest::FromJson(manifest->ToJson());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetAllAssetBundles(), (Names{"a.assetbundle", "b.assetbundle", "z.assetbundle"}));
    // z was made with b before a. The sorted order comes from the text, since reading does not
    // reorder anything.
    EXPECT_EQ(read->GetDirectDependencies("z.assetbundle"), (Names{"a.assetbundle", "b.assetbundle"}));
    EXPECT_EQ(read->GetAssetBundleHash("z.assetbundle"), HashOf('a'));
    EXPECT_EQ(read->GetAllAssetBundlesWithVariant(), (Names{"b.assetbundle", "z.assetbundle"}));
    // Writing what was read changes nothing more, so two manifests can be compared by their text.
    EXPECT_EQ(read->ToJson(), manifest->ToJson());
}

// [SECTION] full dependencies

struct FullDependencyCase {
    const char* bundle;
    // Compared in order as well: e gives f, g, h and not f, h, g, and h appears once although two
    // paths lead to it.
    Names expected;
};

TEST(AssetBundleManifestDependencies, AreTransitiveAndEndAtCycles) {
    // a -> b -> c -> a is a cycle; d enters it; e is a diamond over f and g
    // that both need h; m needs a bundle the manifest does not list.
    auto manifest = Make({{"a", HashOf('1'), {"b"}},
                          {"b", HashOf('1'), {"c"}},
                          {"c", HashOf('1'), {"a"}},
                          {"d", HashOf('1'), {"a"}},
                          {"e", HashOf('1'), {"f", "g"}},
                          {"f", HashOf('1'), {"h"}},
                          {"g", HashOf('1'), {"h"}},
                          {"h", HashOf('1'), {}},
                          {"m", HashOf('1'), {"gone", "h"}}});
    const FullDependencyCase cases[] = {
        {"a", {"b", "c"}},      {"c", {"a", "b"}}, {"d", {"a", "b", "c"}}, {"e", {"f", "g", "h"}},
        {"h", {}},              {"m", {"gone", "h"}}, {"missing", {}},
    };
    // A bundle in a cycle is left out of its own list: a reaches itself through c, but gets only b
    // and c. The unlisted "gone" is still reported as a dependency of m, while asking for an
    // unlisted bundle gives an empty list.
    for (const auto& c : cases) EXPECT_EQ(manifest->GetAllDependencies(c.bundle), c.expected) << c.bundle;
}

// [SECTION] Manifest

TEST(ManifestTest, WithoutAManifestEveryQueryIsEmpty) {
    // Has to exist before the Manifest, whose constructor writes the error line counted below.
    LogCapture log;
    Manifest manifest("");
    EXPECT_EQ(log.Count(engine::LogType::Error, "You should set ManifestBundleName first!"), 1);
    EXPECT_EQ(manifest.AssetbundleName(), "");
    EXPECT_EQ(manifest.assetbundleManifest(), nullptr);
    EXPECT_EQ(manifest.Length(), 0);
    EXPECT_EQ(manifest.GetAssetBundleHash("a.assetbundle"), Hash128{});
    EXPECT_TRUE(manifest.GetAllAssetBundleNames().empty());
    EXPECT_TRUE(manifest.GetAllAssetBundlesWithVariant().empty());
    EXPECT_TRUE(manifest.GetDirectDependencies("a.assetbundle").empty());
    EXPECT_TRUE(manifest.GetAllDependencies("a.assetbundle").empty());
}

TEST(ManifestTest, EmptyListBeforeLoadingIsNotCached) {
    Manifest manifest("Test");
    // If this empty answer were kept, the query after the manifest is set would return it again
    // instead of b.
    EXPECT_TRUE(manifest.GetAllDependencies("a.assetbundle").empty());
    manifest.SetAssetbundleManifest(Make({{"a.assetbundle", HashOf('1'), {"b.assetbundle"}}}));
    EXPECT_EQ(manifest.GetAllDependencies("a.assetbundle"), Names{"b.assetbundle"});
}

TEST(ManifestTest, CachesEachFullListOnce) {
    auto manifest = Wrap(Make({{"a", HashOf('1'), {"b"}}, {"b", HashOf('1'), {"c"}}, {"c", HashOf('1'), {}}}));
    // Held as a reference on purpose. The queries for other names add to the cache in between, and
    // they must neither move this list nor build it anew, which the comparison of addresses
    // checks.
    const auto& first = manifest.GetAllDependencies("a");
    manifest.GetAllDependencies("b");
    manifest.GetAllDependencies("missing");
    const auto& again = manifest.GetAllDependencies("a");
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(again, (Names{"b", "c"}));
    EXPECT_TRUE(manifest.GetAllDependencies("missing").empty());
}

TEST(ManifestTest, LoadingAnotherManifestServesItsOwnLists) {
    Manifest manifest("Test");
    manifest.SetAssetbundleManifest(Make({{"a", HashOf('1'), {"b"}}, {"b", HashOf('1'), {}}}));
    EXPECT_EQ(manifest.GetAllDependencies("a"), Names{"b"});

    // The same bundle name now has other dependencies, so lists cached from the first manifest
    // have to be dropped when another one is set.
    manifest.SetAssetbundleManifest(Make({{"a", HashOf('2'), {"c"}}, {"c", HashOf('1'), {}}}));
    EXPECT_EQ(manifest.GetAllDependencies("a"), Names{"c"});
    EXPECT_EQ(manifest.GetAssetBundleHash("a"), HashOf('2'));

    // Setting null takes the manifest back to its unloaded state, cached lists included.
    manifest.SetAssetbundleManifest(nullptr);
    EXPECT_TRUE(manifest.GetAllDependencies("a").empty());
    EXPECT_EQ(manifest.Length(), 0);
}

TEST(ManifestTest, CompareToListsAddedAndRebuiltBundlesInTheOtherOrder) {
    auto installed = Wrap(Make({{"ui.assetbundle", HashOf('1'), {}},
                                {"font.assetbundle", HashOf('2'), {}},
                                {"old.assetbundle", HashOf('3'), {}}}));
    auto offered = Wrap(Make({{"new.assetbundle", HashOf('4'), {}},
                              {"font.assetbundle", HashOf('2'), {}},
                              {"ui.assetbundle", HashOf('5'), {}}}));
    EXPECT_TRUE(installed.CompareTo(installed).empty());
    // The result holds what the other manifest has and this one lacks or has with another hash.
    // new is absent here, font has hash 2 on both sides and is left out, and ui went from 1 to 5.
    // old, which the other side no longer lists, is not reported.
    EXPECT_EQ(installed.CompareTo(offered), (Names{"new.assetbundle", "ui.assetbundle"}));
    EXPECT_EQ(offered.CompareTo(installed), (Names{"ui.assetbundle", "old.assetbundle"}));

    Manifest empty("Test");
    // The direction matters: against an empty manifest there is nothing to fetch, while an empty
    // one needs everything the other offers.
    EXPECT_TRUE(installed.CompareTo(empty).empty());
    EXPECT_EQ(empty.CompareTo(offered), offered.GetAllAssetBundleNames());
}

TEST(ManifestTest, CompareToTreatsAnAllZeroHashAsAHash) {
    auto zero = Wrap(Make({{"a.assetbundle", Hash128{}, {}}}));
    auto same = Wrap(Make({{"a.assetbundle", Hash128{}, {}}}));
    Manifest lacking = Wrap(Make({}));
    EXPECT_TRUE(zero.CompareTo(same).empty());
    // Looking up a bundle that is not listed also returns the all-zero hash, so comparing hashes
    // alone would take the two sides as equal. CompareTo has to check that the bundle is listed at
    // all.
    EXPECT_EQ(lacking.CompareTo(zero), Names{"a.assetbundle"});
}

TEST(ManifestTest, RefusesUnsafeBundleNames) {
    LogCapture log;
    auto manifest = Wrap(Make({{"ok.assetbundle", HashOf('1'), {"../up.assetbundle", "dep.assetbundle"}},
                               {"../up.assetbundle", HashOf('2'), {"/abs.assetbundle"}},
                               {"dep.assetbundle", HashOf('3'), {"/abs.assetbundle"}},
                               {"win\\dows.assetbundle", HashOf('4'), {}}},
                              {"../up.assetbundle", "dep.assetbundle"}));
    EXPECT_EQ(manifest.GetAllAssetBundleNames(), (Names{"ok.assetbundle", "dep.assetbundle"}));
    EXPECT_EQ(manifest.Length(), 2);
    EXPECT_EQ(manifest.GetAllAssetBundlesWithVariant(), Names{"dep.assetbundle"});
    EXPECT_EQ(manifest.GetDirectDependencies("ok.assetbundle"), Names{"dep.assetbundle"});
    EXPECT_EQ(manifest.GetAllDependencies("ok.assetbundle"), Names{"dep.assetbundle"});
    EXPECT_TRUE(manifest.GetAllDependencies("../up.assetbundle").empty());
    EXPECT_EQ(manifest.GetAssetBundleHash("../up.assetbundle"), Hash128{});

    // Each unsafe name is reported once, however often the manifest names it.
    EXPECT_EQ(log.Count(engine::LogType::Error, "refused unsafe path \"../up.assetbundle\""), 1);
    EXPECT_EQ(log.Count(engine::LogType::Error, "refused unsafe path \"/abs.assetbundle\""), 1);
    EXPECT_EQ(log.Count(engine::LogType::Error, "refused unsafe path \"win\\\\dows.assetbundle\""), 1);

    // What another manifest refused is never asked for.
    auto offered = Wrap(Make({{"../up.assetbundle", HashOf('9'), {}}, {"ok.assetbundle", HashOf('9'), {}}}));
    EXPECT_EQ(manifest.CompareTo(offered), Names{"ok.assetbundle"});
}

// [SECTION] copy on disk

class ManifestOnDisk : public ::testing::Test {
protected:
    // Sends the writes of SaveToDiskCahce into the temp folder. The path is global to the
    // application, so TearDown resets it for the tests that follow.
    void SetUp() override { engine::Application::set_persistentDataPath(dir.str()); }
    void TearDown() override { engine::Application::Reset(); }

    // Lists regular files only, as paths relative to the temp folder with forward slashes on every
    // platform. An empty folder does not show up, and the order of the entries is not defined,
    // which does not matter as long as at most one file is expected.
    std::vector<std::string> FilesOnDisk() const {
        std::vector<std::string> files;
        for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir.path()).generic_string());
        }
        return files;
    }

    TempDir dir;
    // Includes a zero byte and 255, so a write that stopped at a terminator or treated the data as
    // text would not compare equal.
    const std::vector<std::uint8_t> bytes{'P', 'K', 0, 1, 2, 255};
};

TEST_F(ManifestOnDisk, WritesTheKeptBytesUnderTheBundleName) {
    Manifest manifest("Test");
    // Nothing has been kept yet, so saving must not create an empty file. SaveBytes has to come
    // first.
    manifest.SaveToDiskCahce();
    EXPECT_TRUE(FilesOnDisk().empty());

    manifest.SaveBytes(bytes);
    manifest.SaveToDiskCahce();
    ASSERT_EQ(FilesOnDisk(), std::vector<std::string>{"AssetBundles/Test"});
    std::ifstream in(dir.path() / "AssetBundles/Test", std::ios::binary);
    // The extra parentheses round the first argument keep the line from being read as a function
    // declaration.
    std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, bytes);
}

TEST_F(ManifestOnDisk, WritesNothingForAMissingOrUnsafeName) {
    LogCapture log;
    // Both unsafe names point inside the temp folder, where a stray write
    // would show up in the listing.
    const std::string absolute = (dir.path() / "Test").string();
    // From the AssetBundles folder "../Test" leads to the temp folder itself, the same place that
    // the absolute name points to.
    for (const std::string& name : {std::string(), std::string("../Test"), absolute}) {
        Manifest manifest(name);
        manifest.SaveBytes(bytes);
        manifest.SaveToDiskCahce();
    }
    EXPECT_TRUE(FilesOnDisk().empty());
    // Two and not three: the empty name writes nothing either, but it is not reported as an unsafe
    // path.
    EXPECT_EQ(log.Count(engine::LogType::Error, "refused unsafe path"), 2);
}
