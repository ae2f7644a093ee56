// `hotstart pack`: deterministic bundles, the asset map, the dependency
// manifest, package_name.bytes, loose files, and the refusal of bad rules.
// Bundles are read back with libzip directly.
//
// [SECTION] helpers
// [SECTION] determinism
// [SECTION] bundle, map and manifest content
// [SECTION] loose files and the output folder
// [SECTION] bad rules
// [SECTION] progress and the command line
// [SECTION] links and special files

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hotstart/assets/AssetsPathMapping.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/cli.h"
#include "tools/pack.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace fs = std::filesystem;
using hotstart::tool::Compression;
using hotstart::tool::PackFailure;
using hotstart::tool::PackOptions;
using hotstart::tool::PackProgress;
using hotstart::tool::PackRules;

namespace {

// [SECTION] helpers

PackOptions Options(const fs::path& content, const fs::path& out) {
    // Fields not set here, such as packageName and progress, keep their defaults; tests that need
    // them set them on the returned object.
    PackOptions options;
    options.content = content;
    options.out = out;
    return options;
}

// Sets TZ for the test's lifetime; libzip turns time stamps into local time.
class ScopedTimeZone {
public:
    // The environment belongs to the whole process, so objects of this class must be destroyed in
    // the reverse order of their making. Otherwise the wrong zone is restored.
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again, so that time conversions from here on use the new
        // zone.
        tzset();
    }
    ~ScopedTimeZone() {
        old_ ? setenv("TZ", old_->c_str(), 1) : unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all. That differs from TZ set to an empty text, and the
    // destructor treats the two differently: it unsets the first and writes back the second.
    std::optional<std::string> old_;
};

// A content folder with a few assets and the rules that pack them.
class PackTest : public ::testing::Test {
protected:
    // content() and out() lie side by side in the temp folder, because pack refuses an output that
    // overlaps its content. Neither folder exists until something is written to it, and several
    // tests rely on that to check that a failed pack made no output.
    fs::path content() const { return dir.path() / "content"; }
    fs::path out() const { return dir.path() / "out"; }

    void Write(const std::string& relative, const std::string& bytes) const { WriteFile(content() / relative, bytes); }

    // The names are chosen for the rules they meet: a space in "Main Font.ttf" for the naming
    // rule, a dot file that a folder bundle must leave out, upper-case folders whose bundle names
    // become lower case, and a file that is copied loose. Many expected lists below follow from
    // these files, so a change here changes them too.
    void WriteSample() const {
        Write("ui/UIUpdate/UIUpdate.uipkg", R"({"name":"UIUpdate"})");
        Write("ui/UIUpdate/bg.png", "png bytes");
        Write("common/fonts/Main Font.ttf", "font bytes");
        Write("common/fonts/.DS_Store", "finder junk");
        Write("HotDate/hotDll/Assembly-CSharp.dll.bytes", "code image");
        Write("HotDate/startGo/GameApp.prefab", R"({"name":"GameApp"})");
        Write("sprites/a.png", "a");
        Write("sprites/b.png", "b");
        Write("res_version.bytes", "7|3|http://example.invalid/app.apk");
    }

    // Makes six bundles: ui, fonts, code, the prefab, and one for each of the two sprites. The
    // asset map adds a seventh to the manifest. The dependencies form a chain, prefab to ui to
    // fonts, so direct and indirect ones can be told apart. The alias differs from the real path
    // only in the case of "hotDll".
    static constexpr const char* kSampleRules = R"({
        "packageName": "Test",
        "bundles": [
            {"folder": "ui/UIUpdate", "name": "ui/uiupdate.assetbundle", "dependencies": ["common/fonts.assetbundle"]},
            {"folder": "common/fonts"},
            {"files": ["HotDate/hotDll/Assembly-CSharp.dll.bytes"], "name": "hotdate/code.assetbundle"},
            {"files": ["HotDate/startGo/GameApp.prefab"], "dependencies": ["ui/uiupdate.assetbundle"]},
            {"folder": "sprites", "perFile": true}
        ],
        "aliases": {"HotDate/hotdll/Assembly-CSharp.dll.bytes": "HotDate/hotDll/Assembly-CSharp.dll.bytes"},
        "loose": ["res_version.bytes"]
    })";

    // Needs WriteSample() first, since rules that name missing files are refused. The rules are
    // passed as parsed text, so no pack.json is needed in the content folder.
    hotstart::tool::PackResult PackSample(const fs::path& target) const {
        return hotstart::tool::Pack(PackRules::Parse(kSampleRules), Options(content(), target));
    }

    // googletest makes a new fixture object for each test, so each one starts with its own empty
    // folder, which goes away with the object.
    TempDir dir;
};

// [SECTION] determinism

class PackDeterminism : public ::testing::TestWithParam<Compression> {};

// The second copy of the content is made in the opposite order, with other
// times and modes, in another folder, and packed in another time zone.
TEST_P(PackDeterminism, SameContentGivesTheSameBytes) {
    TempDir dir;
    // The map of files covers a nested folder, a body of 200000 equal bytes and a name outside
    // ASCII.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ui/a.png", "first"}, {"ui/b.txt", "second"}, {"ui/deep/c.json", "{}"}, {"big/blob.bytes", std::string(200000, 'x')},
        {"big/\xE5\x9B\xBE.png", "utf-8 name"}};
    // Doubled braces are fmt's way to write a literal brace; the single {} takes the compression
    // name. The dependency puts something other than empty lists into the manifest.
    std::string rules = fmt::format(R"({{"packageName": "Test", "compression": "{}",
        "bundles": [{{"folder": "ui"}}, {{"folder": "big", "dependencies": ["ui.assetbundle"]}}]}})",
                                    GetParam() == Compression::Store ? "store" : "deflate");

    for (const auto& [path, bytes] : files) WriteFile(dir.path() / "one" / path, bytes);
    // Writing the files in reverse may change the order in which the file system lists them, so
    // output that followed the listing order could differ between the two packs.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        fs::path file = dir.path() / "two" / it->first;
        WriteFile(file, it->second);
        // Set after the file is written, because writing gives it a new time. 400 days back also
        // puts the two copies in different years.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_exec);
    }

    PackOptions options = Options(dir.path() / "one", dir.path() / "out-one");
    {
        ScopedTimeZone zone("UTC0");
        hotstart::tool::Pack(PackRules::Parse(rules), options);
    }
    options.content = dir.path() / "two";
    options.out = dir.path() / "out-two";
    {
        // In POSIX notation the sign is reversed: "JST-9" is nine hours ahead of UTC. ZIP's basic
        // time stamps are local time without a zone, so a stamp that depended on the zone would
        // differ from the first pack's by nine hours.
        ScopedTimeZone zone("JST-9");
        hotstart::tool::Pack(PackRules::Parse(rules), options);
    }

    auto one = FilesBelow(dir.path() / "out-one");
    auto two = FilesBelow(dir.path() / "out-two");
    ASSERT_EQ(one.size(), 5u);  // two bundles, the map and manifest bundles, package_name.bytes
    for (const auto& [path, bytes] : one) {
        ASSERT_TRUE(two.contains(path)) << path;
        // A plain EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both
        // files, and a stored bundle here is over 200000 bytes long.
        EXPECT_TRUE(bytes == two[path]) << path << " differs";
    }
    std::uint16_t method = GetParam() == Compression::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    // Entries are sorted by path, so the first one is blob.bytes: "b" sorts before the byte 0xE5
    // that begins the other name.
    EXPECT_EQ(ReadZip(dir.path() / "out-one/big.assetbundle").front().method, method);
}

INSTANTIATE_TEST_SUITE_P(Compressions, PackDeterminism, ::testing::Values(Compression::Deflate, Compression::Store));

// [SECTION] bundle, map and manifest content

TEST_F(PackTest, BundlesHoldTheirAssetsUnderAssetPathsSorted) {
    WriteSample();
    PackSample(out());

    auto entries = ReadZip(out() / "ui/uiupdate.assetbundle");
    // Fatal, because the entries are read by index below. Sorting is by byte value, so
    // "UIUpdate.uipkg" precedes "bg.png": upper-case letters come before lower-case ones.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Assets/AssetsPackage/ui/UIUpdate/UIUpdate.uipkg");
    EXPECT_EQ(entries[0].bytes, R"({"name":"UIUpdate"})");
    EXPECT_EQ(entries[1].name, "Assets/AssetsPackage/ui/UIUpdate/bg.png");
    EXPECT_EQ(entries[1].bytes, "png bytes");
    for (const auto& entry : entries) {
        // libzip turned the stored local time into a time_t using the current zone, and localtime
        // turns it back with the same zone, so the check holds wherever the test runs. 1980-01-01
        // is the earliest date a ZIP time stamp can express.
        std::tm stamp = *std::localtime(&entry.mtime);
        EXPECT_EQ(fmt::format("{}-{}-{} {}:{}", stamp.tm_year + 1900, stamp.tm_mon + 1, stamp.tm_mday, stamp.tm_hour,
                              stamp.tm_min),
                  "1980-1-1 0:0")
            << entry.name;
        EXPECT_EQ(entry.opsys, ZIP_OPSYS_UNIX);
        // For entries marked as made on Unix, the upper 16 bits hold the file mode. 0100644 is a
        // regular file with rw-r--r--, whatever mode the source file had.
        EXPECT_EQ(entry.attributes, 0100644u << 16);
        // Extra fields can carry finer times or owner ids, which would vary between machines and
        // break the byte-for-byte equality.
        EXPECT_EQ(entry.extraFields, 0) << entry.name;
    }
    // Hidden files are left out of folder bundles.
    EXPECT_EQ(EntryNames(out() / "common/fonts.assetbundle"),
              std::vector<std::string>{"Assets/AssetsPackage/common/fonts/Main Font.ttf"});
}

TEST_F(PackTest, AssetMapHasOneLinePerAssetAndAlias) {
    WriteSample();
    PackSample(out());

    // The map's own bundle name follows the naming rule as well: "AssetsMap.bytes" becomes
    // "assetsmap_bytes.assetbundle".
    fs::path mapBundle = out() / "assetsmap_bytes.assetbundle";
    EXPECT_EQ(EntryNames(mapBundle), std::vector<std::string>{"Assets/AssetsPackage/AssetsMap.bytes"});
    // Each line is the bundle, a comma, then the asset path, which is why a comma in a content
    // file's name is refused in the bad-rules cases. The code image has two lines, one for the
    // real path and one for its alias, and "hotDll" comes first because "D" sorts before "d".
    std::string map = EntryBytes(mapBundle, "Assets/AssetsPackage/AssetsMap.bytes");
    // Unnamed bundles follow the runtime's naming rule: folder or file path,
    // spaces dropped, "." to "_", lower case, ".assetbundle".
    EXPECT_EQ(map,
              "common/fonts.assetbundle,common/fonts/Main Font.ttf\n"
              "hotdate/code.assetbundle,HotDate/hotDll/Assembly-CSharp.dll.bytes\n"
              "hotdate/code.assetbundle,HotDate/hotdll/Assembly-CSharp.dll.bytes\n"
              "hotdate/startgo/gameapp_prefab.assetbundle,HotDate/startGo/GameApp.prefab\n"
              "sprites/a_png.assetbundle,sprites/a.png\n"
              "sprites/b_png.assetbundle,sprites/b.png\n"
              "ui/uiupdate.assetbundle,ui/UIUpdate/UIUpdate.uipkg\n"
              "ui/uiupdate.assetbundle,ui/UIUpdate/bg.png\n");

    // The runtime's reader finds every asset in a bundle that holds it.
    LogCapture log;
    AssetBundles::AssetsPathMapping mapping;
    mapping.Initialize(map);
    // A log line from Initialize would mean that the reader objected to something in the map, so
    // silence is part of the expected result.
    EXPECT_TRUE(log.lines().empty());
    std::string bundle, asset;
    ASSERT_TRUE(mapping.MapAssetPath("HotDate/hotdll/Assembly-CSharp.dll.bytes", bundle, asset));
    EXPECT_EQ(bundle, "hotdate/code.assetbundle");
    // The alias leads to the right bundle, but the entry inside it is stored once, under its real
    // path with "hotDll". The alias adds a line to the map, not a second copy of the bytes.
    EXPECT_EQ(EntryBytes(out() / bundle, "Assets/AssetsPackage/HotDate/hotDll/Assembly-CSharp.dll.bytes"), "code image");
    ASSERT_TRUE(mapping.MapAssetPath("common/fonts/Main Font.ttf", bundle, asset));
    EXPECT_TRUE(fs::is_regular_file(out() / bundle)) << bundle;
}

TEST_F(PackTest, ManifestListsEveryBundleWithItsHashAndDirectDependencies) {
    WriteSample();
    auto result = PackSample(out());

    // The manifest's bundle is named after the package, without a suffix, and holds a single JSON
    // entry.
    fs::path manifestBundle = out() / "Test";
    EXPECT_EQ(EntryNames(manifestBundle), std::vector<std::string>{"AssetBundleManifest"});
    auto json = nlohmann::json::parse(EntryBytes(manifestBundle, "AssetBundleManifest"));

    const std::vector<std::string> expectedNames = {
        "assetsmap_bytes.assetbundle",      "common/fonts.assetbundle",  "hotdate/code.assetbundle",
        "hotdate/startgo/gameapp_prefab.assetbundle", "sprites/a_png.assetbundle", "sprites/b_png.assetbundle",
        "ui/uiupdate.assetbundle"};
    // Lists just the bundles that have dependencies; the loop expects an empty list for the
    // others. The prefab's entry must name ui alone, though ui in turn needs the fonts.
    const std::map<std::string, std::vector<std::string>> expectedDependencies = {
        {"ui/uiupdate.assetbundle", {"common/fonts.assetbundle"}},
        {"hotdate/startgo/gameapp_prefab.assetbundle", {"ui/uiupdate.assetbundle"}}};
    std::vector<std::string> names;
    for (const auto& bundle : json.at("bundles")) {
        std::string name = bundle.at("name");
        names.push_back(name);
        // The hash is the MD5 of the finished bundle file as it lies on disk, not of the assets in
        // it, so a change in the ZIP layout changes it too.
        EXPECT_EQ(bundle.at("hash"), Md5(ReadWholeFile(out() / name))) << name;
        auto dependencies = expectedDependencies.contains(name) ? expectedDependencies.at(name) : std::vector<std::string>{};
        EXPECT_EQ(bundle.at("dependencies").get<std::vector<std::string>>(), dependencies) << name;
    }
    // The order is checked as well as the names. The asset map's bundle is listed, while the
    // manifest's own bundle "Test" is not.
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(json.at("variants"), nlohmann::json::array());

    ASSERT_EQ(result.bundles.size(), expectedNames.size());
    // Pack's returned list must match the manifest position by position, so a caller can use
    // either of them. The size check above keeps the indexing within bounds.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(result.bundles[i].name, expectedNames[i]);
        EXPECT_EQ(result.bundles[i].hash, json["bundles"][i]["hash"]);
        EXPECT_EQ(result.bundles[i].size, fs::file_size(out() / expectedNames[i]));
    }

    // The runtime's reader walks the dependencies on from the direct ones.
    auto manifest = engine::AssetBundleManifest::FromJson(EntryBytes(manifestBundle, "AssetBundleManifest"));
    ASSERT_TRUE(manifest);
    // Starting from the prefab, the walk reaches ui first and the fonts through it. The order of
    // the result is part of the check.
    EXPECT_EQ(manifest->GetAllDependencies("hotdate/startgo/gameapp_prefab.assetbundle"),
              (std::vector<std::string>{"ui/uiupdate.assetbundle", "common/fonts.assetbundle"}));
}

TEST_F(PackTest, PackageNameFileHoldsTheNameAsGiven) {
    WriteSample();
    PackSample(out());
    EXPECT_EQ(ReadWholeFile(out() / "package_name.bytes"), "Test");

    PackOptions options = Options(content(), dir.path() / "renamed");
    // The option wins over the "packageName" in the rules. The name is kept exactly, space
    // included, both as the text of package_name.bytes and as the file name of the manifest
    // bundle, so the naming rule for bundles does not apply to it.
    options.packageName = "Other Game";
    hotstart::tool::Pack(PackRules::Parse(kSampleRules), options);
    EXPECT_EQ(ReadWholeFile(dir.path() / "renamed/package_name.bytes"), "Other Game");
    EXPECT_EQ(EntryNames(dir.path() / "renamed/Other Game"), std::vector<std::string>{"AssetBundleManifest"});
    EXPECT_FALSE(fs::exists(dir.path() / "renamed/Test"));
}

// [SECTION] loose files and the output folder

TEST_F(PackTest, LooseFilesAreCopiedAsTheyAre) {
    Write("a.txt", "bundled");
    Write("res_version.bytes", "7|3|url");
    Write("prebuilt/code/game.so.sig", "signed image");
    // The explicit length is needed because the data starts with a zero byte; built from the bare
    // literal, the string would be empty.
    Write("prebuilt/code/sub/extra.bin", std::string("\0\x01\x02", 3));
    Write("prebuilt/code/.hidden", "skipped");
    // A plain string keeps the file at its own path. The object form moves a whole folder and
    // keeps what is below it: "prebuilt/code/sub/extra.bin" arrives as "hotcode/sub/extra.bin".
    auto rules = PackRules::Parse(R"({"packageName": "Test", "bundles": [{"files": ["a.txt"]}],
        "loose": ["res_version.bytes", {"path": "prebuilt/code", "to": "hotcode"}]})");
    auto result = hotstart::tool::Pack(rules, Options(content(), out()));

    // The three are res_version.bytes, game.so.sig and extra.bin; the hidden file is neither
    // copied nor counted.
    EXPECT_EQ(result.looseCount, 3u);
    EXPECT_EQ(ReadWholeFile(out() / "res_version.bytes"), "7|3|url");
    EXPECT_EQ(ReadWholeFile(out() / "hotcode/game.so.sig"), "signed image");
    EXPECT_EQ(ReadWholeFile(out() / "hotcode/sub/extra.bin"), std::string("\0\x01\x02", 3));
    EXPECT_FALSE(fs::exists(out() / "hotcode/.hidden"));
    // Loose files are neither assets nor bundles.
    EXPECT_EQ(EntryBytes(out() / "assetsmap_bytes.assetbundle", "Assets/AssetsPackage/AssetsMap.bytes"),
              "a_txt.assetbundle,a.txt\n");
    // The two are the bundle made from a.txt and the asset map's bundle.
    EXPECT_EQ(nlohmann::json::parse(EntryBytes(out() / "Test", "AssetBundleManifest"))["bundles"].size(), 2u);
}

TEST_F(PackTest, FullOutputFolderIsReplacedOnlyWithClean) {
    WriteSample();
    // Without --rules the command reads pack.json from the content folder, so tests that run the
    // command put the rules there.
    WriteFile(content() / "pack.json", kSampleRules);
    std::vector<std::string> args = {"pack", "--content", content().string(), "--out", out().string(), "--quiet"};
    ASSERT_EQ(RunCommand(args).code, 0);
    // This file is the witness for both halves of the test: it must survive the refused run, and
    // be gone after the run with --clean, which replaces the folder and does not write over it.
    WriteFile(out() / "stale.assetbundle", "from an older pack");

    auto refused = RunCommand(args);
    // The exit code is the enumerator's own number, so renumbering PackFailure changes what
    // scripts see.
    EXPECT_EQ(refused.code, int(PackFailure::OutputNotEmpty));
    EXPECT_NE(refused.err.find("is not empty; empty it or pass --clean"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadWholeFile(out() / "stale.assetbundle"), "from an older pack");

    args.push_back("--clean");
    auto cleaned = RunCommand(args);
    EXPECT_EQ(cleaned.code, 0) << cleaned.err;
    EXPECT_FALSE(fs::exists(out() / "stale.assetbundle"));
    EXPECT_TRUE(fs::exists(out() / "ui/uiupdate.assetbundle"));
    // Nothing is left beside the output (the staging folder is renamed).
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path())) beside.push_back(entry.path().filename().string());
    // A directory iterator gives no particular order, so the names are sorted before they are
    // compared.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"content", "out"}));
}

TEST_F(PackTest, CleanReplacesOnlyAnEarlierPacksOutput) {
    WriteSample();
    WriteFile(content() / "pack.json", kSampleRules);
    fs::path other = dir.path() / "someone's folder";
    // The folder has no package_name.bytes, the file by which pack recognises its own earlier
    // output. Without that mark even --clean must leave the folder alone.
    WriteFile(other / "notes.txt", "keep me");

    auto result = RunCommand({"pack", "--content", content().string(), "--out", other.string(), "--clean"});
    EXPECT_EQ(result.code, int(PackFailure::OutputNotEmpty));
    EXPECT_NE(result.err.find("holds no package_name.bytes, so no pack wrote it"), std::string::npos) << result.err;
    EXPECT_EQ(ReadWholeFile(other / "notes.txt"), "keep me");
}

TEST_F(PackTest, OutputAndContentMustNotOverlap) {
    WriteSample();
    WriteFile(content() / "pack.json", kSampleRules);
    // Three kinds of overlap: the output inside the content, the two being one folder, and the
    // content inside the output. --clean is passed so that the check has to come before anything
    // is removed; the last line of the test confirms that the source files are still there.
    for (const fs::path& target : {content() / "build", content(), dir.path()}) {
        auto result = RunCommand({"pack", "--content", content().string(), "--out", target.string(), "--clean"});
        EXPECT_EQ(result.code, int(PackFailure::Usage)) << target;
        EXPECT_NE(result.err.find("overlap"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::exists(content() / "ui/UIUpdate/bg.png"));
}

// [SECTION] bad rules

struct BadRulesCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* label;
    std::string rules;  // the "bundles" list, or a whole rules text when it starts with "!"
    PackFailure failure;
    // A part of the expected error line, not the whole of it; the test searches for it in stderr.
    std::string message;
};

// Takes the content folder and its helpers from PackTest and the table row from the parameter
// interface. PackTest already derives from ::testing::Test, so TestWithParam would bring in that
// base a second time.
class PackBadRules : public PackTest, public ::testing::WithParamInterface<BadRulesCase> {};

TEST_P(PackBadRules, AreRefusedWithTheirMessageAndExitCode) {
    const BadRulesCase& c = GetParam();
    Write("ui/a.png", "a");
    Write("ui/b.png", "b");
    Write("ui/sub/c.png", "c");
    Write("common/font.ttf", "f");
    Write("empty/.gitkeep", "");
    // The files under "odd" cause an error only for a rule that reaches them, so they do not
    // disturb the other cases.
    Write("odd/bad,name.png", "x");
    // The folder's name is a single space. The naming rule drops spaces and turns "." into "_", so
    // this path becomes "odd//space_png.assetbundle", with an empty part in the middle, which is
    // refused.
    Write("odd/ /space.png", "x");
    // A row holding {"folder": "ui"} is wrapped into a full rules text with the package name
    // "Test". A row that starts with "!" is used as it stands after that mark, for cases about
    // fields outside "bundles" or text that is not JSON.
    std::string rules = c.rules.starts_with("!") ? c.rules.substr(1)
                                                 : fmt::format(R"({{"packageName": "Test", "bundles": [{}]}})", c.rules);
    WriteFile(dir.path() / "rules.json", rules);

    auto result = RunCommand({"pack", "--content", content().string(), "--out", out().string(), "--rules",
                              (dir.path() / "rules.json").string()});
    EXPECT_EQ(result.code, int(c.failure)) << result.err;
    EXPECT_NE(result.err.find("hotstart pack: error: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "expected: " << c.message << "\nerr: " << result.err;
    // Exactly one line of error. This matters most for the name that contains a newline: it has to
    // be shown as \n, because printed raw it would split the message in two.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_FALSE(fs::exists(out()));
}

// In R"!(!{...})!" the first "!" belongs to the raw string's delimiter, and the one after the
// bracket is the mark for a whole rules text. Cycles are reported from a member of the cycle: in
// CycleBehindATail a.assetbundle leads into it but is not part of it, so the message begins at b.
// Output names are compared without regard to case, hence "Package_Name.bytes" clashes with
// "package_name.bytes".
const BadRulesCase kBadRules[] = {
    // One asset, two bundles.
    {"FolderAndFile", R"({"folder": "ui"}, {"files": ["ui/a.png"], "name": "x.assetbundle"})",
     PackFailure::AssetInTwoBundles,
     R"(asset "ui/a.png" is in two bundles: "ui.assetbundle" (bundles[0]) and "x.assetbundle" (bundles[1]))"},
    {"NestedFolders", R"({"folder": "ui"}, {"folder": "ui/sub"})", PackFailure::AssetInTwoBundles,
     R"(asset "ui/sub/c.png" is in two bundles: "ui.assetbundle" (bundles[0]) and "ui/sub.assetbundle" (bundles[1]))"},
    {"AliasOfAnAsset", R"!(!{"packageName": "T", "bundles": [{"folder": "ui"}], "aliases": {"ui/a.png": "ui/b.png"}})!",
     PackFailure::AssetInTwoBundles,
     R"(aliases["ui/a.png"]: "ui/a.png" is already in the asset map as an asset of "ui.assetbundle")"},
    // Cycles.
    {"TwoBundleCycle",
     R"({"folder": "ui", "dependencies": ["common.assetbundle"]}, {"folder": "common", "dependencies": ["ui.assetbundle"]})",
     PackFailure::DependencyCycle, "dependency cycle: common.assetbundle -> ui.assetbundle -> common.assetbundle"},
    {"SelfDependency", R"({"folder": "ui", "dependencies": ["ui.assetbundle"]})", PackFailure::DependencyCycle,
     "dependency cycle: ui.assetbundle -> ui.assetbundle"},
    {"CycleBehindATail",
     R"({"folder": "ui/sub", "name": "a.assetbundle", "dependencies": ["b.assetbundle"]},
        {"files": ["ui/a.png"], "name": "b.assetbundle", "dependencies": ["c.assetbundle"]},
        {"files": ["ui/b.png"], "name": "c.assetbundle", "dependencies": ["d.assetbundle"]},
        {"folder": "common", "name": "d.assetbundle", "dependencies": ["b.assetbundle"]})",
     PackFailure::DependencyCycle, "dependency cycle: b.assetbundle -> c.assetbundle -> d.assetbundle -> b.assetbundle"},
    // Paths and names that name nothing.
    {"UnknownFolder", R"({"folder": "ui/missing"})", PackFailure::UnknownPath,
     R"(bundles[0].folder: unknown path "ui/missing": no such folder in the content folder)"},
    {"UnknownFile", R"({"files": ["ui/a.png", "ui/z.png"], "name": "x.assetbundle"})", PackFailure::UnknownPath,
     R"(bundles[0].files[1]: unknown path "ui/z.png": no such file in the content folder)"},
    {"FolderWithOnlyHiddenFiles", R"({"folder": "empty"})", PackFailure::UnknownPath,
     R"(bundles[0].folder: folder "empty" holds no file to pack)"},
    {"UnknownDependency", R"({"folder": "ui", "dependencies": ["nothere.assetbundle"]})", PackFailure::UnknownPath,
     R"(bundles[0].dependencies[0]: unknown bundle "nothere.assetbundle")"},
    {"UnknownAliasTarget", R"!(!{"packageName": "T", "bundles": [{"folder": "ui"}], "aliases": {"x/y.png": "ui/q.png"}})!",
     PackFailure::UnknownPath, R"(aliases["x/y.png"]: unknown asset "ui/q.png": no bundle packs it)"},
    {"UnknownLoosePath", R"!(!{"packageName": "T", "loose": ["nothing.bytes"]})!", PackFailure::UnknownPath,
     R"(loose[0]: unknown path "nothing.bytes": no such file or folder in the content folder)"},
    // Unsafe paths.
    {"AbsoluteFolder", R"({"folder": "/etc"})", PackFailure::UnsafePath, R"(bundles[0].folder: unsafe path "/etc")"},
    {"ParentFolder", R"({"folder": "../outside"})", PackFailure::UnsafePath,
     R"(bundles[0].folder: unsafe path "../outside")"},
    {"DotDotInsideFile", R"({"files": ["ui/../ui/a.png"]})", PackFailure::UnsafePath,
     R"(bundles[0].files[0]: unsafe path "ui/../ui/a.png")"},
    {"Backslash", R"({"folder": "ui\\sub"})", PackFailure::UnsafePath, R"(bundles[0].folder: unsafe path "ui\\sub")"},
    {"ParentBundleName", R"({"folder": "ui", "name": "../x.assetbundle"})", PackFailure::UnsafePath,
     R"(bundles[0].name: unsafe path "../x.assetbundle")"},
    {"AbsoluteDependency", R"({"folder": "ui", "dependencies": ["/ui.assetbundle"]})", PackFailure::UnsafePath,
     R"(bundles[0].dependencies[0]: unsafe path "/ui.assetbundle")"},
    {"AbsoluteLooseTarget", R"!(!{"packageName": "T", "loose": [{"path": "ui/a.png", "to": "/tmp/a.png"}]})!",
     PackFailure::UnsafePath, R"(loose[0].to: unsafe path "/tmp/a.png")"},
    {"ParentPackageName", R"!(!{"packageName": "../Test"})!", PackFailure::UnsafePath,
     R"(packageName: unsafe path "../Test")"},
    {"NewlineInName", R"({"folder": "ui", "name": "a\nb.assetbundle"})", PackFailure::UnsafePath,
     R"(bundles[0].name: unsafe path "a\nb.assetbundle": it holds a control character)"},
    {"CommaInContentFile", R"({"folder": "odd"})", PackFailure::UnsafePath,
     R"(content file: unsafe path "odd/bad,name.png": the asset map cannot hold ",")"},
    {"NamingRuleMakesAnEmptyName", R"({"files": ["odd/ /space.png"]})", PackFailure::UnsafePath,
     R"(bundles[0] (the bundle name made from "odd/ /space.png"): unsafe path "odd//space_png.assetbundle")"},
    // Rules that do not say one thing.
    {"NotJson", "!{\"bundles\": [", PackFailure::BadRules, "rules: not JSON: "},
    {"MisspelledField", R"({"folder": "ui", "dependecies": []})", PackFailure::BadRules,
     R"(bundles[0]: unknown field "dependecies")"},
    {"WrongType", R"({"folder": ["ui"]})", PackFailure::BadRules, "bundles[0].folder: must be a string"},
    {"FolderAndFiles", R"({"folder": "ui", "files": ["common/font.ttf"]})", PackFailure::BadRules,
     R"(bundles[0]: has both "folder" and "files")"},
    {"NeitherFolderNorFiles", R"({"name": "x.assetbundle"})", PackFailure::BadRules,
     R"(bundles[0]: needs "folder" or "files")"},
    {"NameWithoutSuffix", R"({"folder": "ui", "name": "ui.bundle"})", PackFailure::BadRules,
     R"(bundles[0].name: bundle name "ui.bundle" must end in ".assetbundle")"},
    {"SeveralFilesWithoutName", R"({"files": ["ui/a.png", "ui/b.png"]})", PackFailure::BadRules,
     R"(bundles[0]: a bundle of several files needs a "name")"},
    {"PerFileWithName", R"({"folder": "ui", "perFile": true, "name": "x.assetbundle"})", PackFailure::BadRules,
     R"(bundles[0]: "perFile" bundles are named by the naming rule)"},
    {"OneNameTwice", R"({"folder": "ui/sub", "name": "x.assetbundle"}, {"folder": "common", "name": "x.assetbundle"})",
     PackFailure::BadRules, R"(bundles[1]: bundle "x.assetbundle" is also made by bundles[0])"},
    {"NamesDifferingInCase", R"({"folder": "ui/sub", "name": "x.assetbundle"}, {"folder": "common", "name": "X.assetbundle"})",
     PackFailure::BadRules, R"(bundles[1]: bundle "X.assetbundle" and "x.assetbundle" of bundles[0] differ only in letter case)"},
    {"LooseOverBundle", R"!(!{"packageName": "T", "bundles": [{"folder": "common"}], "loose": [{"path": "ui/a.png", "to": "common.assetbundle"}]})!",
     PackFailure::BadRules, R"(two outputs at "common.assetbundle": bundle "common.assetbundle" (bundles[0]) and loose file "ui/a.png")"},
    {"LooseBelowABundle", R"!(!{"packageName": "T", "bundles": [{"folder": "common"}], "loose": [{"path": "ui", "to": "common.assetbundle/x"}]})!",
     PackFailure::BadRules, R"(two outputs at "common.assetbundle": bundle "common.assetbundle" (bundles[0]) and loose file)"},
    {"LooseOverPackageNameFile", R"!(!{"packageName": "T", "loose": [{"path": "ui/a.png", "to": "Package_Name.bytes"}]})!",
     PackFailure::BadRules, R"(two outputs at "Package_Name.bytes": the package name file "package_name.bytes" and loose file "ui/a.png")"},
    {"BundleNamedLikeTheMap", R"({"folder": "ui", "name": "assetsmap_bytes.assetbundle"})", PackFailure::BadRules,
     R"(two outputs at "assetsmap_bytes.assetbundle": the asset map bundle)"},
    {"NoPackageName", R"!(!{"bundles": [{"folder": "ui"}]})!", PackFailure::BadRules,
     R"(no package name: give "packageName" in the rules or --package-name)"},
    {"UnknownCompression", R"!(!{"packageName": "T", "compression": "zstd"})!", PackFailure::BadRules,
     R"(compression: "zstd" is neither "deflate" nor "store")"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PackBadRules, ::testing::ValuesIn(kBadRules),
                         [](const auto& info) { return std::string(info.param.label); });

// [SECTION] progress and the command line

TEST_F(PackTest, ProgressCountsUpToEveryBundleAndAsset) {
    constexpr int kFiles = 40;
    // The three-digit padding makes the alphabetical order equal the numerical one, so the last
    // bundle is the one for 039. Without it "9" would sort after "39".
    for (int i = 0; i < kFiles; ++i) Write(fmt::format("many/{:03}.txt", i), std::to_string(i));
    auto rules = PackRules::Parse(R"({"packageName": "Test", "bundles": [{"folder": "many", "perFile": true}]})");
    std::vector<PackProgress> reports;
    std::vector<std::string> names;
    PackOptions options = Options(content(), out());
    // The callback appends without a lock, so the test counts on the calls coming one at a time.
    // It refers to the local vectors, which outlive the Pack call.
    options.progress = [&](const PackProgress& progress) {
        reports.push_back(progress);
        names.emplace_back(progress.bundle);
    };
    hotstart::tool::Pack(rules, options);

    // One report before any bundle is done, with an empty bundle name, and one after each of the
    // 40.
    ASSERT_EQ(reports.size(), kFiles + 1u);
    EXPECT_EQ(reports.front().bundlesDone, 0u);
    EXPECT_EQ(names.front(), "");
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Report number i must say i bundles done, so no count is skipped, repeated or out of
        // order. Assets keep the same pace because "perFile" puts one file into each bundle. The
        // totals stay at 40 and leave out the asset map's bundle.
        EXPECT_EQ(reports[i].bundlesDone, i);
        EXPECT_EQ(reports[i].assetsDone, i);
        EXPECT_EQ(reports[i].bundlesTotal, std::size_t(kFiles));
        EXPECT_EQ(reports[i].assetsTotal, std::size_t(kFiles));
    }
    EXPECT_EQ(names.back(), "many/039_txt.assetbundle");
}

TEST_F(PackTest, CommandPrintsProgressAndASummary) {
    for (int i = 0; i < 40; ++i) Write(fmt::format("many/{:03}.txt", i), std::to_string(i));
    WriteFile(content() / "pack.json", R"({"packageName": "Test", "bundles": [{"folder": "many", "perFile": true}]})");
    std::vector<std::string> args = {"pack", "--content", content().string(), "--out", out().string()};

    // In a log: a line per tenth, the last at 100%.
    auto logged = RunCommand(args);
    ASSERT_EQ(logged.code, 0) << logged.err;
    // Of 40 bundles a tenth is 4, so eleven lines fit one at the start and one after each further
    // 4 bundles.
    EXPECT_EQ(std::count(logged.err.begin(), logged.err.end(), '\n'), 11) << logged.err;
    EXPECT_NE(logged.err.find("packing 100%: 40/40 bundles, 40/40 assets\n"), std::string::npos) << logged.err;
    EXPECT_NE(logged.out.find("packed 40 assets into 40 bundles"), std::string::npos) << logged.out;

    // On a terminal: one line, redrawn.
    args.push_back("--clean");
    // The second argument makes the command behave as if it wrote to a terminal. --clean is needed
    // from here on because the first run has filled the output folder, and it stays in args for
    // the quiet run.
    auto drawn = RunCommand(args, true);
    ASSERT_EQ(drawn.code, 0) << drawn.err;
    EXPECT_EQ(std::count(drawn.err.begin(), drawn.err.end(), '\n'), 1) << drawn.err;
    // One carriage return for each of the 41 progress reports, the first at zero included, and a
    // single newline once the line is finished.
    EXPECT_EQ(std::count(drawn.err.begin(), drawn.err.end(), '\r'), 41) << drawn.err;

    args.push_back("--quiet");
    auto quiet = RunCommand(args);
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(PackTest, CommandJsonSummaryListsEveryBundle) {
    WriteSample();
    WriteFile(content() / "pack.json", kSampleRules);
    // Run as on a terminal on purpose: there the progress line would normally be drawn, and --json
    // has to suppress it.
    auto result = RunCommand({"pack", "--content", content().string(), "--out", out().string(), "--json"}, true);
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "") << "no progress line around JSON";
    // The whole of stdout is parsed, so any text before or after the JSON would make the parser
    // throw.
    auto summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(summary["out"], out().string());
    EXPECT_EQ(summary["packageName"], ReadWholeFile(out() / "package_name.bytes"));
    ASSERT_TRUE(summary["bundles"].is_array());
    ASSERT_FALSE(summary["bundles"].empty());
    // The sum is rebuilt from the listed bundles, so the summary's total must cover exactly those
    // and not, for instance, the loose files.
    std::uintmax_t bytes = 0;
    for (const auto& bundle : summary["bundles"]) {
        const fs::path file = out() / bundle["name"].get<std::string>();
        ASSERT_TRUE(fs::exists(file)) << bundle.dump();
        EXPECT_EQ(bundle["size"], fs::file_size(file)) << bundle.dump();
        EXPECT_EQ(bundle["md5"], Md5(ReadWholeFile(file))) << bundle.dump();
        bytes += bundle["size"].get<std::uintmax_t>();
    }
    EXPECT_EQ(summary["bytes"], bytes);
    EXPECT_GT(summary["assets"].get<int>(), 0);
}

TEST_F(PackTest, CommandLineMistakesAreUsageErrors) {
    WriteSample();
    // --out is missing here. Mistakes that the option parser finds give kUsageExit.
    EXPECT_EQ(RunCommand({"pack", "--content", content().string()}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({"pack", "--bogus"}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({"pack", "--help"}).code, 0);

    // No rules file at <content>/pack.json.
    auto missing = RunCommand({"pack", "--content", content().string(), "--out", out().string()});
    // The command line is complete here, but WriteSample() writes no pack.json. Such an error
    // comes from the command itself and is checked against PackFailure::Usage.
    EXPECT_EQ(missing.code, int(PackFailure::Usage));
    EXPECT_NE(missing.err.find("cannot read the rules file"), std::string::npos) << missing.err;

    auto noContent = RunCommand({"pack", "--content", (dir.path() / "nothing").string(), "--out", out().string(),
                                 "--rules", (dir.path() / "nothing.json").string()});
    EXPECT_EQ(noContent.code, int(PackFailure::Usage));
}

// The rules file lies in the content folder by default, so a missing content
// folder is what the user is told about.
TEST_F(PackTest, MissingContentFolderIsNamedBeforeTheRulesFile) {
    fs::path missing = dir.path() / "missing";
    // In the first case the rules file would lie inside the missing folder; in the second it is a
    // separate path that is missing as well. Both must give the same message, about the content
    // folder.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pack", "--content", missing.string(), "--out", out().string()},
             {"pack", "--content", missing.string(), "--out", out().string(), "--rules", (dir.path() / "r.json").string()},
         }) {
        auto result = RunCommand(args);
        EXPECT_EQ(result.code, int(PackFailure::Usage));
        EXPECT_EQ(result.err, "hotstart pack: error: the content folder " + missing.string() + " does not exist\n");
    }
}

// A file that cannot be read once the writing has begun is the one named,
// not the bundle being written.
TEST_F(PackTest, UnreadableAssetIsNamedNotTheBundle) {
    Write("ui/a.png", "a");
    Write("ui/b.png", "b");
    PackOptions options = Options(content(), out());
    options.progress = [&](const PackProgress& progress) {
        // The first report comes after the content has been listed and before a bundle is written.
        // Removing the file at that moment makes it known to the pack but unreadable. Removed
        // before the call, it would just not be listed in the folder's bundle.
        if (progress.bundlesDone == 0) fs::remove(content() / "ui/b.png");
    };
    try {
        hotstart::tool::Pack(PackRules::Parse(R"({"packageName": "Test", "bundles": [{"folder": "ui"}]})"), options);
        // Unlike FAIL(), this does not leave the test, so the check on the output folder after the
        // try block still runs.
        ADD_FAILURE() << "packed";
    } catch (const hotstart::tool::PackError& error) {
        EXPECT_EQ(error.failure(), PackFailure::Failure);
        // The message gives the path with links resolved, so the expected one is made canonical
        // too; the system's temp folder may itself be reached through a link.
        EXPECT_EQ(std::string(error.what()),
                  "cannot read " + (fs::canonical(content()) / "ui/b.png").string() + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(out()));
}

// The installed command, as a script runs it.
TEST_F(PackTest, ExecutableExitsWithThePackCode) {
    WriteSample();
    WriteFile(content() / "pack.json", kSampleRules);
    // extra is put into the command without quotes, so that one string can carry several options,
    // as in the last call.
    auto run = [&](const std::string& extra) {
        std::string command = fmt::format("'{}' pack --content '{}' --out '{}' --quiet {} >/dev/null 2>&1", HOTSTART_TOOL_PATH,
                                          content().string(), out().string(), extra);
        int status = std::system(command.c_str());
        // std::system returns a wait status, not the exit code. A tool ended by a signal gives -1,
        // which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(""), 0);
    // The same command again: the output of the first run is what makes this one fail.
    EXPECT_EQ(run(""), int(PackFailure::OutputNotEmpty));
    WriteFile(dir.path() / "cycle.json",
              R"({"packageName": "T", "bundles": [{"folder": "sprites", "dependencies": ["sprites.assetbundle"]}]})");
    // The rules are bad and --clean is given: the cycle has to be found before the old output is
    // touched, so the earlier bundles are still there afterwards.
    EXPECT_EQ(run(fmt::format("--clean --rules '{}'", (dir.path() / "cycle.json").string())), int(PackFailure::DependencyCycle));
    EXPECT_TRUE(fs::exists(out() / "ui/uiupdate.assetbundle"));
}

// [SECTION] links and special files

// What a content entry is made of: `make` lays it at content/<entry>.
struct ContentEntryCase {
    const char* label;
    std::string bundles;  // the "bundles" list
    std::string loose;    // the "loose" list
    // Called after content/ui and the outside file exist, so links can be placed and aimed at
    // once. An ASSERT inside it leaves just this function; the test itself goes on and then fails
    // on the exit code.
    std::function<void(const fs::path& content, const fs::path& outside)> make;
    PackFailure failure;
    std::string message;
};

class PackContentEntry : public PackTest, public ::testing::WithParamInterface<ContentEntryCase> {};

TEST_P(PackContentEntry, IsRefusedNamingTheEntry) {
    const ContentEntryCase& c = GetParam();
    Write("ui/a.png", "a");
    // Beside the content folder, not in it, so a link to it leads out of what pack may read.
    fs::path outside = dir.path() / "keys";
    WriteFile(outside / "code.key", "secret key text");
    c.make(content(), outside);
    // An empty loose text gives "loose": [], which is valid, so rows about bundles can leave it
    // out. The rules file lies outside the content folder and is not packed with it.
    WriteFile(dir.path() / "rules.json", fmt::format(R"({{"packageName": "Test", "bundles": [{}], "loose": [{}]}})",
                                                     c.bundles, c.loose));

    auto result = RunCommand({"pack", "--content", content().string(), "--out", out().string(), "--rules",
                              (dir.path() / "rules.json").string()});
    EXPECT_EQ(result.code, int(c.failure)) << result.err;
    // The message has to follow the error prefix directly, so its beginning is checked too:
    // "content file:" for something met while walking a folder, "bundles[0].files[0]:" or
    // "loose[0]:" for something a rule names.
    EXPECT_NE(result.err.find("hotstart pack: error: " + c.message), std::string::npos)
        << "expected: " << c.message << "\nerr: " << result.err;
    EXPECT_FALSE(fs::exists(out()));
}

// A link that leaves the content folder is an UnsafePath; a link to a folder inside it, a link to
// nothing and a FIFO are SpecialFile. Messages about outside links are cut off after the opening
// quote, because the target lies in a temp folder whose path differs from run to run. In
// RuleFileBehindAFolderLinkOutside the file itself is a regular one and the link is its parent
// folder, yet the rule's whole path is named.
const ContentEntryCase kContentEntries[] = {
    {"LinkInAFolderToAFileOutside", R"({"folder": "ui"})", "",
     [](const fs::path& content, const fs::path& outside) { fs::create_symlink(outside / "code.key", content / "ui/b.png"); },
     PackFailure::UnsafePath, R"(content file: "ui/b.png" is a link to ")"},
    {"RuleFileThatIsALinkOutside", R"({"files": ["ui/b.png"]})", "",
     [](const fs::path& content, const fs::path& outside) { fs::create_symlink(outside / "code.key", content / "ui/b.png"); },
     PackFailure::UnsafePath, R"(bundles[0].files[0]: "ui/b.png" is a link to ")"},
    {"RuleFileBehindAFolderLinkOutside", R"({"files": ["keys/code.key"]})", "",
     [](const fs::path& content, const fs::path& outside) { fs::create_directory_symlink(outside, content / "keys"); },
     PackFailure::UnsafePath, R"(bundles[0].files[0]: "keys/code.key" is a link to ")"},
    {"FolderLinkOutside", R"({"folder": "ui"})", "",
     [](const fs::path& content, const fs::path& outside) { fs::create_directory_symlink(outside, content / "ui/keys"); },
     PackFailure::UnsafePath, R"(content file: "ui/keys" is a link to ")"},
    {"FolderLinkInside", R"({"folder": "ui"})", "",
     [](const fs::path& content, const fs::path&) {
         // The target lies inside the content folder, so nothing leaves it; the refusal is about
         // linking to a folder at all.
         WriteFile(content / "other/c.png", "c");
         fs::create_directory_symlink(content / "other", content / "ui/other");
     },
     PackFailure::SpecialFile, R"(content file: "ui/other" is a link to a folder; pack follows links to files only)"},
    {"DanglingLink", R"({"folder": "ui"})", "",
     [](const fs::path& content, const fs::path&) { fs::create_symlink("gone.png", content / "ui/b.png"); },
     PackFailure::SpecialFile, R"(content file: "ui/b.png" is a link that leads nowhere ("gone.png"))"},
    {"Fifo", R"({"folder": "ui"})", "",
     [](const fs::path& content, const fs::path&) { ASSERT_EQ(::mkfifo((content / "ui/pipe").c_str(), 0644), 0); },
     PackFailure::SpecialFile, R"(content file: "ui/pipe" is a FIFO; pack packs regular files only)"},
    {"LooseFifo", R"({"folder": "ui"})", R"("pipe")",
     [](const fs::path& content, const fs::path&) { ASSERT_EQ(::mkfifo((content / "pipe").c_str(), 0644), 0); },
     PackFailure::SpecialFile, R"(loose[0]: "pipe" is a FIFO)"},
    {"LooseLinkOutside", R"({"folder": "ui"})", R"("key.bytes")",
     [](const fs::path& content, const fs::path& outside) { fs::create_symlink(outside / "code.key", content / "key.bytes"); },
     PackFailure::UnsafePath, R"(loose[0]: "key.bytes" is a link to ")"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PackContentEntry, ::testing::ValuesIn(kContentEntries),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PackTest, LinkToAFileInsideTheContentIsPackedAsThatFile) {
    Write("ui/a.png", "a bytes");
    // A relative target is resolved from the link's own folder, so "a.png" means content/ui/a.png.
    fs::create_symlink("a.png", content() / "ui/b.png");
    hotstart::tool::Pack(PackRules::Parse(R"({"packageName": "Test", "bundles": [{"folder": "ui"}]})"),
                         Options(content(), out()));
    // The entry keeps the link's name, b.png, and holds the bytes of the file it points to.
    EXPECT_EQ(EntryBytes(out() / "ui.assetbundle", "Assets/AssetsPackage/ui/b.png"), "a bytes");
}

}  // namespace
