// The launch as the player runs it: the demo app, the lines renderer, the
// update switch off so the start goes straight to the game's code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "support/process.h"
#include "support/temp_dir.h"



namespace fs = std::filesystem;

namespace {

// A copy of the demo app with its own host answers.
struct AppCopy {
    // Declared first because members are built in declaration order: app and data below are
    // derived from dir. They are destroyed in reverse, so the temporary folder goes last.
    TempDir dir;
    fs::path app = dir.path() / "app";
    // A path only; nothing here creates the folder. A test that wants files in it before the start
    // must create the directories itself.
    fs::path data = dir.path() / "data";
    // pfid is pasted into the JSON as it stands, so a value with a quote or a backslash would need
    // escaping first. The default is one of the ids that show the splash; tests that don't need
    // the splash pass "hhdev".
    explicit AppCopy(const std::string& pfid = "kya") {
        fs::copy(fs::path(HOTSTART_DEMO_DIR) / "app", app, fs::copy_options::recursive);
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before Run can start a player on it.
        std::ofstream(app / "host.json", std::ios::trunc)
            << R"({"pfid": ")" << pfid << R"(", "chid": "demo", "configFiles": {}})";
    }
    // extra is appended after the fixed arguments. Two calls on one AppCopy share its data folder,
    // so the second run sees whatever the first one left there.
    ProcessResult Run(std::vector<std::string> extra = {}, double seconds = 2.5) const {
        std::vector<std::string> argv{HOTSTART_PLAYER, "--app", app.string(), "--data", data.string(), "--ui",
                                      "lines", "--set", "isOpenUpdate=false", "--run-seconds",
                                      std::to_string(seconds)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunProcess(argv, 60);
    }
};

// Returns npos when the text is absent. That is the largest size_t, so in an EXPECT_LT a missing
// left text fails the check while a missing right text passes it; where the right one has to be
// present, compare it with npos separately.
std::size_t Find(const std::string& text, const std::string& what) { return text.find(what); }

}  // namespace

// The id is matched exactly: a trailing space or upper case already means no splash. The players
// run side by side, each on its own copy of the app, and their output is judged in case order
// afterwards.
TEST(Launch, SplashOnlyForTheTwoPlatformIdsAndTheUpdateWindowAfterIt) {
    struct Case {
        std::string pfid;
        bool splash;
    };
    const std::vector<Case> cases = {{"kya", true}, {"kyas", true}, {"kya ", false}, {"KYA", false}, {"hhdev", false}};
    // The threads keep plain pointers to the copies, so these live behind unique_ptr: growing the
    // vector moves the pointers, not the objects. apps also stands before runs, so when an ASSERT
    // returns early the futures are destroyed first, and they wait for their threads while the
    // folders still exist.
    std::vector<std::unique_ptr<AppCopy>> apps;
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& c : cases) {
        apps.push_back(std::make_unique<AppCopy>(c.pfid));
        // launch::async forces a thread for each run; the default policy may defer the call until
        // get(), which would run the players one after another. The capture takes the pointer now,
        // since apps.back() is another copy in the next round.
        runs.push_back(std::async(std::launch::async, [app = apps.back().get()] { return app->Run(); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("pfid \"" + cases[i].pfid + "\"");
        ProcessResult run = runs[i].get();
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto shown = Find(run.out, "ui: window UIUpdate shown");
        ASSERT_NE(shown, std::string::npos) << run.out;
        EXPECT_LT(shown, Find(run.out, "ui: UIUpdate.title = 正在初始化数据..."))
            << "the window shows before its first text";
        if (cases[i].splash) {
            const auto splash = Find(run.out, "ui: window UISplash shown");
            const auto gone = Find(run.out, "ui: window UISplash hidden");
            ASSERT_NE(splash, std::string::npos) << run.out;
            EXPECT_LT(splash, gone);
            // shown is already known to be found, so this also proves that the hidden line is
            // there: npos could not be less than it.
            EXPECT_LT(gone, shown) << "the update window comes only after the splash ended";
        } else {
            // Searches for the bare window name, so any mention of it in the output fails the
            // case, not just the shown line.
            EXPECT_EQ(Find(run.out, "UISplash"), std::string::npos) << run.out;
        }
        EXPECT_NE(Find(run.err, "game running"), std::string::npos);
    }
}

TEST(Launch, DebugModeLogsTheStartAndTheCodeImagesInOrder) {
    AppCopy app;
    ProcessResult debug = app.Run({"--debug"});
    ASSERT_EQ(debug.exitCode, 0) << debug.err;
    for (const char* line : {"GameLanch Awake", "GameLanch 初始化游戏框架", "packageName = Test", "不更新，直接进入游戏"}) {
        EXPECT_NE(Find(debug.err, line), std::string::npos) << line;
    }
    EXPECT_TRUE(std::regex_search(debug.err, std::regex("StartUIUpdate use [0-9]+ms")));
    EXPECT_TRUE(std::regex_search(debug.err, std::regex("InitPackageName use [0-9]+ms")));
    // Offsets of the image lines in the log, gathered in the expected load order; ascending
    // offsets mean the images were logged in that order. Equal values count as sorted too, so each
    // offset is also checked against npos.
    std::vector<std::size_t> order;
    for (const char* image : {"dll:GameApp.prefab  size:", "dll:Assembly-CSharp.dll.bytes  size:",
                              "dll:mscorlib.dll.bytes  size:", "dll:System.dll.bytes  size:",
                              "dll:System.Core.dll.bytes  size:"}) {
        order.push_back(Find(debug.err, image));
        EXPECT_NE(order.back(), std::string::npos) << image;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const char* name : {"mscorlib", "System", "System.Core"}) {
        EXPECT_NE(Find(debug.err, std::string("LoadMetadataForAOTAssembly:") + name + ".dll.bytes. ret:OK"),
                  std::string::npos);
    }
    const auto init = Find(debug.out, "正在初始化数据...");
    const auto map = Find(debug.out, "正在初始化资源映射..");
    const auto meta = Find(debug.out, "正在补充元数据..");
    EXPECT_LT(init, map);
    EXPECT_LT(map, meta);

    // The same copy again without --debug, so a difference in the log comes from the switch or
    // from the data folder the first run used.
    ProcessResult quiet = app.Run();
    ASSERT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(Find(quiet.err, "GameLanch Awake"), std::string::npos) << "only in debug mode";
    EXPECT_EQ(Find(quiet.err, "StartUIUpdate use"), std::string::npos);
    EXPECT_NE(Find(quiet.err, "当前使用的图形API模式："), std::string::npos) << "always logged";
}

// Each case starts from a fresh copy, so exactly one file is gone at a time. remove is relative to
// the app folder, while named is the part of the path the error has to contain.
TEST(Launch, MissingLauncherFilesStopWithTheFileNamed) {
    struct Case {
        const char* remove;
        const char* named;
    };
    for (const Case& c : {Case{"AssetBundles/ui/uiupdate.assetbundle", "ui/uiupdate.assetbundle"},
                          Case{"AssetBundles/package_name.bytes", "package_name.bytes"}}) {
        SCOPED_TRACE(c.remove);
        AppCopy app("hhdev");
        fs::remove(app.app / c.remove);
        ProcessResult run = app.Run();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(Find(run.err, std::string("launcher file missing or unreadable: ")), std::string::npos) << run.err;
        EXPECT_NE(Find(run.err, c.named), std::string::npos);
        EXPECT_EQ(Find(run.err, "game running"), std::string::npos);
    }
}

TEST(Launch, PackageNameThatNamesNoChannelStopsWithTheReason) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // name holds a real newline, but shown is a raw string, so the message must print it as a
    // backslash and an n. The name is therefore taken untrimmed: "Test" with a line end is
    // refused.
    for (const Case& c : {Case{"Test\n", R"(package name "Test\n" is not a channel type)"},
                          Case{"", R"(package name "" is not a channel type)"}}) {
        SCOPED_TRACE(c.shown);
        AppCopy app("hhdev");
        // Binary mode keeps the newline as one byte. For the empty name, trunc leaves a file of
        // length zero, which must be reported as unusable, unlike the absent file in the test
        // above.
        std::ofstream(app.app / "AssetBundles/package_name.bytes", std::ios::binary | std::ios::trunc) << c.name;
        ProcessResult run = app.Run();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(Find(run.err, std::string("launcher file unusable: ")), std::string::npos) << run.err;
        EXPECT_NE(Find(run.err, std::string("package_name.bytes: ") + c.shown), std::string::npos) << run.err;
        EXPECT_EQ(Find(run.err, "game running"), std::string::npos);
    }
}

TEST(Launch, DownloadedCodeBundleWinsOverThePackagedOne) {
    AppCopy app("hhdev");
    const fs::path bundle = "hotdate/hotdll.assetbundle";
    // copy_file does not create parent folders. The bundle has to lie under data/AssetBundles at
    // the same relative path as in the app folder to take the packaged one's place.
    fs::create_directories((app.data / "AssetBundles" / bundle).parent_path());
    fs::copy_file(fs::path(HOTSTART_DEMO_DIR) / "resources/v3" / bundle, app.data / "AssetBundles" / bundle);
    ProcessResult run = app.Run();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(Find(run.err, "game version 3"), std::string::npos) << run.err;
}

TEST(Launch, CodeImageThatFailsItsCheckIsNeverLoaded) {
    AppCopy app("hhdev");
    // A valid image, but not signed with the key this start trusts.
    ProcessResult run = app.Run({"--set", "codePublicKey=" + std::string(64, 'a')});
    // The refusal is checked from three sides: the game did not start, the log names the image and
    // the reason, and the player is shown a message.
    EXPECT_EQ(Find(run.err, "game running"), std::string::npos);
    EXPECT_NE(Find(run.err, "StartGame: Assembly-CSharp.dll.bytes: code image refused"), std::string::npos) << run.err;
    EXPECT_NE(Find(run.out, "游戏代码校验失败，请重新安装"), std::string::npos) << run.out;
}

TEST(Launch, ImageMissingFromTheAssetMapStopsWithAMessage) {
    AppCopy app("hhdev");
    TempDir content;
    fs::copy(fs::path(HOTSTART_DEMO_DIR) / "stage/v1", content.path() / "c", fs::copy_options::recursive);
    // The rules without the map line the code image is looked up by.
    auto rulesPath = content.path() / "c" / "pack.json";
    std::ifstream in(rulesPath);
    std::string rules((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The pattern takes the trailing comma along, so the remaining JSON stays valid. If it matched
    // nothing, the rules would stay unchanged and the lookup below would succeed, failing the
    // test.
    rules = std::regex_replace(rules, std::regex(R"("HotDate/hotdll/Assembly-CSharp\.dll\.bytes": "[^"]*",)"), "");
    std::ofstream(rulesPath, std::ios::trunc) << rules;
    // Packs the altered content straight into the app copy's bundle folder, so the bundles and
    // their map come from the same rules.
    ProcessResult pack = RunProcess({HOTSTART_TOOL, "pack", "--content", (content.path() / "c").string(), "--out",
                                     (app.app / "AssetBundles").string(), "--clean", "--quiet"},
                                    60);
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    ProcessResult run = app.Run({"--debug"});
    EXPECT_NE(Find(run.err, "dll路径未找到：HotDate/hotdll/Assembly-CSharp.dll.bytes"), std::string::npos) << run.err;
    EXPECT_NE(Find(run.out, "游戏资源缺失，请重新安装"), std::string::npos) << run.out;
    EXPECT_EQ(Find(run.err, "game running"), std::string::npos);
}

TEST(Launch, EmptyAppFolderStopsWithTheMissingFileNamed) {
    TempDir dir;
    fs::create_directories(dir.path() / "app");
    // No --run-seconds here or in the run below: the player has to stop by itself on the error.
    ProcessResult run = RunProcess({HOTSTART_PLAYER, "--app", (dir.path() / "app").string(), "--data",
                                    (dir.path() / "data").string(), "--debug", "--ui", "none"},
                                   30);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_LT(Find(run.err, "GameLanch Awake"), Find(run.err, "GameLanch 初始化游戏框架"));
    EXPECT_NE(Find(run.err, "launcher file missing or unreadable: "), std::string::npos) << run.err;
    EXPECT_NE(Find(run.err, "AssetBundles/ui/uiupdate.assetbundle"), std::string::npos);
    ProcessResult noApp = RunProcess({HOTSTART_PLAYER, "--app", (dir.path() / "none").string(), "--data",
                                      (dir.path() / "data").string()},
                                     30);
    EXPECT_EQ(noApp.exitCode, 1);
    EXPECT_NE(Find(noApp.err, "app folder not found: " + (dir.path() / "none").string()), std::string::npos);
}

TEST(Launch, OnlyKnownSettingKeysAreAccepted) {
    // Compared as one piece with the end of the error message, so a key that is added, renamed or
    // moved in the player's list must be changed here in the same place.
    const std::string known =
        "the known keys are: webUrl, IP, port, debugMode, testApk, testHost, isOpenUpdate, codePublicKey, releasePublicKey, sendInstallationId, probation, probationStarts, probationSeconds, "
        "connectTimeoutSeconds, stallSeconds";
    struct Case {
        std::string set;
        std::string line;  // empty: accepted, the game runs
    };
    // Covers an unknown name, a known name in the wrong case (webURL for webUrl), a known key with
    // a bad value, and two accepted keys.
    const std::vector<Case> cases = {
        {"postWeb=http://127.0.0.1:1/check_version", "unknown launch setting \"postWeb\"; " + known},
        {"webURL=http://127.0.0.1:1", "unknown launch setting \"webURL\"; " + known},
        {"port=eighty", "setting port is not a number: eighty"},
        {"connectTimeoutSeconds=5", ""},
        {"stallSeconds=3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        AppCopy app("hhdev");
        ProcessResult run = app.Run({"--set", c.set});
        if (c.line.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_NE(Find(run.err, "game running"), std::string::npos) << run.err;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(Find(run.err, c.line), std::string::npos) << run.err;
        EXPECT_EQ(Find(run.err, "game running"), std::string::npos);
    }

    // The same rule for the app's own settings file.
    AppCopy app("hhdev");
    std::ifstream in(app.app / "app.json");
    std::string json((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // Puts a misspelled key first in the settings object. The comma after it relies on at least
    // one setting following.
    json = std::regex_replace(json, std::regex(R"("settings": \{)"), R"("settings": { "stalSeconds": "3",)");
    std::ofstream(app.app / "app.json", std::ios::trunc) << json;
    ProcessResult run = app.Run();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(Find(run.err, "unknown launch setting \"stalSeconds\"; " + known), std::string::npos) << run.err;
}

namespace {
// Peak of a 16-bit PCM WAV file's samples, 0 to 1.
double WavPeak(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::size_t data = bytes.find("data");
    // A missing or unreadable file gives an empty string and ends here too; -1 lies outside the
    // range of real peaks, so a caller's comparison fails.
    if (data == std::string::npos) return -1;
    double peak = 0;
    // Skips the four letters of the chunk id and its four-byte size, then reads to the end of the
    // file, so the samples must be the last chunk. i + 1 keeps an odd last byte from being read as
    // half a sample.
    for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
        // Low byte first; the uint8_t casts stop a negative char from spreading its sign into the
        // high bits. Bytes 00 C0 give 0xC000, which is -16384 as int16_t, a peak of 0.5.
        auto sample = std::int16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8));
        peak = std::max(peak, std::abs(double(sample)) / 32768.0);
    }
    return peak;
}
}  // namespace

TEST(Launch, TheGamesMusicReachesTheMixAtItsStoredVolume) {
    AppCopy app("hhdev");
    // The mix is written inside the copy's temporary folder. A silent file would give a peak of 0
    // and an absent one -1, both outside the accepted 0.38 to 0.42.
    ProcessResult loud = app.Run({"--audio-out", (app.dir.path() / "loud.wav").string()});
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    // The theme is a 0.4 sine; a fresh install plays music at volume 1.
    EXPECT_NEAR(WavPeak(app.dir.path() / "loud.wav"), 0.4, 0.02);
}
