// Bundle paths (the two roots, the choice of copy, the naming rule) and the
// asset map.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/AssetsPathMapping.h"
#include "hotstart/engine/application.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using AssetBundles::AssetBundleUtility;
using AssetBundles::AssetsPathMapping;
namespace fs = std::filesystem;

// [SECTION] naming and path conversions

struct NamingCase {
    std::string assetPath;
    // nullopt stands for "no name", which only the empty path gets here. A path of two spaces
    // still yields a name, the bare suffix.
    std::optional<std::string> bundleName;
    // Independent of bundleName: "Assets/Other/Icon.PNG" gets a usable name and logs the error as
    // well.
    bool logsNotPackagePath;
};

// The rule as the cases show it: a leading "Assets/AssetsPackage/" is cut, ASCII letters become
// lower case, spaces vanish, dots become underscores and ".assetbundle" is added. "UI/Update
// Window.prefab" thus ends as "ui/updatewindow_prefab.assetbundle". A path under another "Assets/"
// folder keeps that folder in its name.
TEST(AssetBundleNaming, FollowsTheRule) {
    const NamingCase cases[] = {
        {"Assets/AssetsPackage/AssetsMap.bytes", "assetsmap_bytes.assetbundle", false},
        {"", std::nullopt, false},
        {"UI/Update Window.prefab", "ui/updatewindow_prefab.assetbundle", false},
        {"Assets/AssetsPackage/HotDate/hotDll/Game.dll.bytes", "hotdate/hotdll/game_dll_bytes.assetbundle", false},
        {"Assets/Other/Icon.PNG", "assets/other/icon_png.assetbundle", true},
        {"  ", ".assetbundle", false},
        // Bytes outside ASCII are kept, so a UTF-8 name stays valid UTF-8.
        {"UI/\xC3\x84rger.png", "ui/\xC3\x84rger_png.assetbundle", false},
    };
    for (const auto& c : cases) {
        // Created anew for each case, because most cases expect the error to be absent and an
        // earlier case may have logged it.
        LogCapture log;
        EXPECT_EQ(AssetBundleUtility::AssetBundlePathToAssetBundleName(c.assetPath), c.bundleName) << c.assetPath;
        EXPECT_EQ(log.Contains(engine::LogType::Error, "Asset path is not a package path!"), c.logsNotPackagePath)
            << c.assetPath;
    }
}

TEST(AssetBundleNaming, ConvertsBetweenAssetAndPackagePaths) {
    LogCapture log;
    EXPECT_EQ(AssetBundleUtility::PackagePathToAssetsPath("ui/UIUpdate.uipkg"),
              "Assets/AssetsPackage/ui/UIUpdate.uipkg");
    EXPECT_TRUE(AssetBundleUtility::IsPackagePath("Assets/AssetsPackage/ui/UIUpdate.uipkg"));
    // The folder must match whole and in its exact letter case: one letter short fails here, and
    // the lower-case spelling fails on the next line.
    EXPECT_FALSE(AssetBundleUtility::IsPackagePath("Assets/AssetsPackag/ui.uipkg"));
    EXPECT_FALSE(AssetBundleUtility::IsPackagePath("assets/assetspackage/ui.uipkg"));
    EXPECT_EQ(AssetBundleUtility::AssetsPathToPackagePath("Assets/AssetsPackage/ui/UIUpdate.uipkg"),
              "ui/UIUpdate.uipkg");
    // Has to stand before the next conversion, which logs an error on purpose.
    EXPECT_TRUE(log.lines().empty());

    // A path outside the package folder is not rejected: it comes back unchanged, and the one
    // error is the only sign that nothing was converted.
    EXPECT_EQ(AssetBundleUtility::AssetsPathToPackagePath("Assets/Levels/start.json"), "Assets/Levels/start.json");
    EXPECT_EQ(log.Count(engine::LogType::Error, "Asset path is not a package path!"), 1);
}

TEST(AssetBundleNaming, NamesOnlyThePhonePlatforms) {
    LogCapture log;
    EXPECT_EQ(AssetBundleUtility::GetPlatformName(engine::RuntimePlatform::IPhonePlayer), "iOS");
    EXPECT_EQ(AssetBundleUtility::GetPlatformName(engine::RuntimePlatform::Android), "Android");
    EXPECT_TRUE(log.lines().empty());
    // An unsupported platform gives nullopt rather than an empty name, so a caller can tell it
    // apart without reading the log.
    EXPECT_EQ(AssetBundleUtility::GetPlatformName(engine::RuntimePlatform::LinuxPlayer), std::nullopt);
    EXPECT_EQ(log.Count(engine::LogType::Error, "Error platform!!!"), 1);
}

// [SECTION] the two roots

class BundleRoots : public ::testing::Test {
protected:
    // Both roots lie under one temporary folder but in different subfolders, so the expected path
    // shows which root was chosen. Neither "AssetBundles" folder is created here; a test that
    // needs files writes them itself.
    void SetUp() override {
        engine::Application::set_persistentDataPath((dir.path() / "data").string());
        engine::Application::set_streamingAssetsPath((dir.path() / "app").string());
    }
    // The paths are set through static functions of Application and so outlive the fixture object;
    // without the reset, later tests would still see this test's folders.
    void TearDown() override { engine::Application::Reset(); }

    // Built from dir and not from Application, so the expected value stays the same when a test
    // sets the data path in another spelling.
    std::string PersistentRoot() const { return (dir.path() / "data/AssetBundles").generic_string(); }
    std::string PackagedRoot() const { return (dir.path() / "app/AssetBundles").generic_string(); }

    TempDir dir;
};

TEST_F(BundleRoots, EmptyPathNamesTheRootItself) {
    EXPECT_EQ(AssetBundleUtility::GetPersistentDataPath(""), PersistentRoot());
    EXPECT_EQ(AssetBundleUtility::GetStreamingAssetsFilePath(""), PackagedRoot());
    EXPECT_EQ(AssetBundleUtility::GetStreamingAssetsDataPath(""), PackagedRoot());
    EXPECT_EQ(AssetBundleUtility::GetPersistentFilePath(""), "file://" + PersistentRoot());
}

TEST_F(BundleRoots, JoinsRelativePathsWithSlashes) {
    EXPECT_EQ(AssetBundleUtility::GetPersistentDataPath("ui/uisplash.assetbundle"),
              PersistentRoot() + "/ui/uisplash.assetbundle");
    EXPECT_EQ(AssetBundleUtility::GetStreamingAssetsFilePath("package_name.bytes"),
              PackagedRoot() + "/package_name.bytes");

    // A folder given with a trailing slash does not double it.
    engine::Application::set_persistentDataPath((dir.path() / "data").string() + "/");
    EXPECT_EQ(AssetBundleUtility::GetPersistentDataPath("a.bytes"), PersistentRoot() + "/a.bytes");
}

// Walks one name through absent, downloaded and deleted again. No packaged copy is ever written,
// so the packaged address is a plain fallback that does not depend on that file being there.
TEST_F(BundleRoots, DownloadedCopyWinsUntilItIsDeleted) {
    const std::string name = "ui/uisplash.assetbundle";
    EXPECT_FALSE(AssetBundleUtility::CheckPersistentFileExsits(name));
    EXPECT_EQ(AssetBundleUtility::GetAssetBundleFileUrl(name), PackagedRoot() + "/" + name);

    fs::path downloaded = dir.Write("data/AssetBundles/" + name, "bundle");
    EXPECT_TRUE(AssetBundleUtility::CheckPersistentFileExsits(name));
    EXPECT_EQ(AssetBundleUtility::GetAssetBundleFileUrl(name), "file://" + downloaded.generic_string());

    fs::remove(downloaded);
    // The answer must follow the disk: a result remembered from the check before the removal would
    // fail here.
    EXPECT_FALSE(AssetBundleUtility::CheckPersistentFileExsits(name));
    EXPECT_EQ(AssetBundleUtility::GetAssetBundleFileUrl(name), PackagedRoot() + "/" + name);
}

TEST_F(BundleRoots, FolderOfThatNameIsNoDownloadedCopy) {
    // Also creates the root folder itself, so the empty name below refers to something that exists
    // and is still no file.
    fs::create_directories(dir.path() / "data/AssetBundles/ui/uisplash.assetbundle");
    EXPECT_FALSE(AssetBundleUtility::CheckPersistentFileExsits("ui/uisplash.assetbundle"));
    EXPECT_FALSE(AssetBundleUtility::CheckPersistentFileExsits(""));
    EXPECT_EQ(AssetBundleUtility::GetAssetBundleFileUrl("ui/uisplash.assetbundle"),
              PackagedRoot() + "/ui/uisplash.assetbundle");
}

TEST_F(BundleRoots, FileAddressIsAbsoluteForARelativeDataFolder) {
    // The working directory belongs to the whole process, so it is kept here and put back for the
    // tests that follow.
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    engine::Application::set_persistentDataPath("./data");
    // The file has to exist: without a downloaded copy the packaged path would be returned, and
    // the relative data folder would not be tried at all.
    dir.Write("data/AssetBundles/a.assetbundle", "bundle");

    std::string url = AssetBundleUtility::GetAssetBundleFileUrl("a.assetbundle");
    // Restored before the comparison, so the address must already be absolute in itself. The
    // expected text also shows that the "./" of the setting is gone.
    fs::current_path(previous);
    EXPECT_EQ(url, "file://" + (dir.path() / "data/AssetBundles/a.assetbundle").generic_string());
}

TEST_F(BundleRoots, RefusesPathsThatLeaveTheRoot) {
    // Each of these names a file outside the root (or no sane file at all).
    dir.Write("data/secret.txt", "secret");
    // With this file and the secret in place, "./a/b.txt" and "a/../../secret.txt" would both
    // reach real files. A refusal therefore comes from the form of the path and not from a missing
    // file.
    dir.Write("data/AssetBundles/a/b.txt", "inside");
    // The explicit length 12 keeps the NUL inside the string: 7 characters of "a/b.txt", the NUL
    // and 4 of ".png". Without it the text would end at the NUL and leave "a/b.txt", an acceptable
    // path.
    const std::string unsafe[] = {
        "../secret.txt", "/etc/passwd", "a/../../secret.txt", "a\\b.txt", std::string("a/b.txt\0.png", 12), "./a/b.txt",
    };
    for (const auto& path : unsafe) {
        LogCapture log;
        EXPECT_EQ(AssetBundleUtility::GetPersistentDataPath(path), "") << path;
        EXPECT_EQ(AssetBundleUtility::GetPersistentFilePath(path), "") << path;
        EXPECT_EQ(AssetBundleUtility::GetStreamingAssetsFilePath(path), "") << path;
        EXPECT_FALSE(AssetBundleUtility::CheckPersistentFileExsits(path)) << path;
        EXPECT_EQ(AssetBundleUtility::GetAssetBundleFileUrl(path), "") << path;
        // Contains rather than Count, since several of the calls above may each log a refusal of
        // the same path.
        EXPECT_TRUE(log.Contains(engine::LogType::Error, "refused unsafe path")) << path;
    }
}

// [SECTION] asset map

namespace {

// Every entry of the map as "bundle|package path", checked through the
// lookups in both directions.
std::vector<std::string> Entries(const AssetsPathMapping& map, const std::vector<std::string>& packagePaths) {
    // Filled in the order of packagePaths, not of the map, so expected lists must follow the order
    // asked. An entry whose path is not asked for goes unnoticed.
    std::vector<std::string> found;
    for (const auto& path : packagePaths) {
        std::string bundle, asset;
        // A path that is not found is left out without a failure; tests rely on this by asking for
        // paths that must be missing.
        if (!map.MapAssetPath(path, bundle, asset)) continue;
        // These checks do not stop the helper: a mismatch fails the running test, and the entry is
        // still added to the list.
        EXPECT_EQ(asset, path);
        EXPECT_EQ(map.GetAssetBundleName(path), bundle);
        EXPECT_EQ(map.GetAllAssetNames(bundle).count(path), 1u);
        found.push_back(bundle + "|" + asset);
    }
    return found;
}

}  // namespace

// Both names are there before any Initialize. The bundle name is what the naming rule gives for
// the asset name, as in the first case of FollowsTheRule.
TEST(AssetsPathMappingTest, NamesItsOwnBundleAndAsset) {
    AssetsPathMapping map;
    EXPECT_EQ(map.AssetbundleName(), "assetsmap_bytes.assetbundle");
    EXPECT_EQ(map.AssetName(), "Assets/AssetsPackage/AssetsMap.bytes");
}

TEST(AssetsPathMappingTest, WindowsLineEndsParseLikeLineFeeds) {
    const std::string unix = "ui/uiupdate.assetbundle,ui/UIUpdate.uipkg\n"
                             "ui/uiupdate.assetbundle,ui/bg.png\n"
                             "\n"
                             "hotdate.assetbundle,HotDate/hotDll/Game.dll.bytes\n";
    std::string windows;
    for (char c : unix) {
        // Puts a CR before each line feed, so the blank line becomes "\r\n" and must be skipped
        // just like an empty one.
        if (c == '\n') windows += '\r';
        windows += c;
    }
    const std::vector<std::string> paths = {"ui/UIUpdate.uipkg", "ui/bg.png", "HotDate/hotDll/Game.dll.bytes"};
    const std::vector<std::string> expected = {"ui/uiupdate.assetbundle|ui/UIUpdate.uipkg",
                                               "ui/uiupdate.assetbundle|ui/bg.png",
                                               "hotdate.assetbundle|HotDate/hotDll/Game.dll.bytes"};

    AssetsPathMapping fromUnix, fromWindows;
    fromUnix.Initialize(unix);
    fromWindows.Initialize(windows);
    EXPECT_EQ(Entries(fromUnix, paths), expected);
    EXPECT_EQ(Entries(fromWindows, paths), expected);
    // Entries sees only the paths asked for; the set sizes rule out extra names, such as one that
    // kept its CR.
    EXPECT_EQ(fromWindows.GetAllAssetNames("ui/uiupdate.assetbundle").size(), 2u);
    EXPECT_EQ(fromWindows.GetAllAssetNames("hotdate.assetbundle").size(), 1u);
}

struct LineCase {
    const char* what;
    std::string text;
    // Often holds a near miss beside the real path, such as "x.png,extra" or "x.png\r", to prove
    // that this spelling was not stored.
    std::vector<std::string> packagePaths;  // asked for
    // In the order of packagePaths; empty when none of them may be found.
    std::vector<std::string> expected;      // "bundle|package path" found
};

// In "x.png\r\r\n" the line feed takes one CR with it and the other stays in the path, which is
// then refused; neither "x.png\r" nor "x.png" is found. The text is not trimmed to rescue such a
// line.
TEST(AssetsPathMappingTest, LineRules) {
    const LineCase cases[] = {
        {"line without a comma is skipped", "b.assetbundle\nb.assetbundle,x.png\n", {"x.png", ""},
         {"b.assetbundle|x.png"}},
        {"third field is ignored", "b.assetbundle,x.png,extra,more\n", {"x.png", "x.png,extra"},
         {"b.assetbundle|x.png"}},
        {"last line needs no line feed", "a.assetbundle,x.png\nb.assetbundle,y.png", {"x.png", "y.png"},
         {"a.assetbundle|x.png", "b.assetbundle|y.png"}},
        // A lone CR stays in the line, and a path with it is refused: a
        // control character in a name from outside.
        {"lone CR stays in the line", "b.assetbundle,x\ry.png\n", {"x\ry.png", "x"}, {}},
        {"CR at the very end is a lone one", "b.assetbundle,x.png\r", {"x.png\r", "x.png"}, {}},
        {"CR CR LF leaves one CR", "b.assetbundle,x.png\r\r\n", {"x.png\r", "x.png"}, {}},
        {"CR LF is a line end", "b.assetbundle,x.png\r\n", {"x.png", "x.png\r"}, {"b.assetbundle|x.png"}},
        {"empty field is no entry", ",x.png\nb.assetbundle,\n", {"x.png", ""}, {}},
        {"only empty lines", "\n\r\n\n", {""}, {}},
    };
    for (const auto& c : cases) {
        // Captures the errors of the refused lines; this test compares entries only and does not
        // check the messages.
        LogCapture log;
        AssetsPathMapping map;
        map.Initialize(c.text);
        EXPECT_EQ(Entries(map, c.packagePaths), c.expected) << c.what;
    }
}

TEST(AssetsPathMappingTest, LookupsAreExactAndClearTheOutputs) {
    AssetsPathMapping map;
    map.Initialize("ui/uiupdate.assetbundle,ui/UIUpdate.uipkg\n");
    // Filled beforehand so that the failed lookup below has something to clear; with empty strings
    // the two checks would prove nothing.
    std::string bundle = "stale", asset = "stale";
    EXPECT_FALSE(map.MapAssetPath("ui/uiupdate.uipkg", bundle, asset));
    EXPECT_EQ(bundle, "");
    EXPECT_EQ(asset, "");
    // Keys are package paths, so the full "Assets/AssetsPackage/" form is not found even though
    // its asset is mapped. A caller has to convert it first.
    EXPECT_FALSE(map.MapAssetPath("Assets/AssetsPackage/ui/UIUpdate.uipkg", bundle, asset));
    EXPECT_EQ(map.GetAssetBundleName("ui/uiupdate.uipkg"), std::nullopt);
    EXPECT_TRUE(map.MapAssetPath("ui/UIUpdate.uipkg", bundle, asset));
    EXPECT_EQ(bundle, "ui/uiupdate.assetbundle");
}

TEST(AssetsPathMappingTest, UnmappedBundleGivesTheSameEmptySet) {
    AssetsPathMapping map;
    map.Initialize("a.assetbundle,x.png\n");
    // Bound by reference because the addresses are compared below: a lookup that returned sets by
    // value would give two objects and fail.
    const auto& first = map.GetAllAssetNames("nothing.assetbundle");
    const auto& second = map.GetAllAssetNames("other.assetbundle");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(&first, &second);
}

TEST(AssetsPathMappingTest, RepeatedPackagePathKeepsTheFirstLineAndLogsOnce) {
    LogCapture log;
    AssetsPathMapping map;
    map.Initialize("a.assetbundle,x.png\n"
                   "b.assetbundle,x.png\n"
                   "b.assetbundle,y.png\n"
                   "c.assetbundle,x.png\n");
    EXPECT_EQ(map.GetAssetBundleName("x.png"), "a.assetbundle");
    EXPECT_EQ(map.GetAllAssetNames("a.assetbundle").size(), 1u);
    // The later lines left no trace in the bundle's set either.
    EXPECT_EQ(map.GetAllAssetNames("b.assetbundle"), AssetsPathMapping::AssetNameSet{"y.png"});
    EXPECT_TRUE(map.GetAllAssetNames("c.assetbundle").empty());

    auto errors = log.Messages(engine::LogType::Error);
    // ASSERT, not EXPECT: the checks below read errors[0], which must exist.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("2 line(s) repeat a package path"), std::string::npos) << errors[0];
    // Lines are counted from 1, and the single message quotes the first repeat next to the total
    // of 2.
    EXPECT_NE(errors[0].find("line 2: \"b.assetbundle,x.png\""), std::string::npos) << errors[0];
}

TEST(AssetsPathMappingTest, EmptyTextLogsAndKeepsEarlierEntries) {
    LogCapture log;
    AssetsPathMapping map;
    map.Initialize("a.assetbundle,x.png\n");
    // An empty text is reported but does not clear the map, so the entry from the first call must
    // still be found.
    map.Initialize("");
    EXPECT_EQ(log.Count(engine::LogType::Error, "ResourceNameMap empty!!"), 1);
    EXPECT_EQ(map.GetAssetBundleName("x.png"), "a.assetbundle");
}

TEST(AssetsPathMappingTest, RefusesUnsafeEntries) {
    LogCapture log;
    AssetsPathMapping map;
    // The first line is bad in its bundle field, the next three in their path. Either fault drops
    // the whole line, so "x.png", harmless in itself, is not found. The last line shows that
    // reading goes on after refusals.
    map.Initialize("../evil.assetbundle,x.png\n"
                   "b.assetbundle,/etc/passwd\n"
                   "b.assetbundle,ui\\win.png\n"
                   "b.assetbundle,ui/../../up.png\n"
                   "b.assetbundle,ok.png\n");
    const std::vector<std::string> asked = {"x.png", "/etc/passwd", "ui\\win.png", "ui/../../up.png", "ok.png"};
    EXPECT_EQ(Entries(map, asked), std::vector<std::string>{"b.assetbundle|ok.png"});
    EXPECT_TRUE(map.GetAllAssetNames("../evil.assetbundle").empty());
    // One message for each of the four bad lines, not one summary as for repeated paths.
    EXPECT_EQ(log.Count(engine::LogType::Error, "refused unsafe path"), 4);
}
