// The update as one transaction, seen from outside: a repair that fails is
// never forgotten, two copies never share a data folder, a damaged manifest
// (stored or fetched) never reads as "no files", a launcher bundle that does
// not open never stops the start, and a stop's leftovers are cleaned.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr const char* kRetryPanel = "ui: UIUpdate.updateTip = 更新失败，请检查网络后重试 [";
constexpr const char* kMissing = "游戏资源缺失，请重新安装";
constexpr const char* kCodeBundle = "hotdate/hotdll.assetbundle";

class Transaction : public UpdateTest {
protected:
    // Version 8 ("game version 3", code of its own) is stored whole.
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("eight", 3, {{"extra/a.bin", RandomBytes(16384, 11)}}), 8);
        PlacePersistent(8, true);
    }
    static RunOptions UntilGameOrPanel() { return e2e::UntilGameOrPanel({"更新失败，请检查网络后重试 [", kMissing}); }
    void FlipAByteOf(const std::string& path) {
        std::string bytes = *PersistentText(path);
        bytes[bytes.size() / 2] ^= 0x5a;
        WritePersistentFile(path, bytes);
    }
    std::vector<std::string> PlayerArgs(const fs::path& appFolder) const {
        return {HOTSTART_PLAYER, "--app", appFolder.string(), "--data", data.string(), "--ui", "lines", "--yes",
                "--run-seconds", "30"};
    }
};

// A damaged stored file stays named until an update has checked it: a fetch
// that fails in between keeps the name, and no start runs the mix.
TEST_F(Transaction, AFailedRepairIsTriedAgainUntilItSucceeds) {
    FlipAByteOf(kCodeBundle);
    PlayerRun damaged = RunPlayer(UntilGameOrPanel());
    ASSERT_TRUE(damaged.Shows(kMissing)) << damaged.Transcript();

    web->InjectFault(std::string("/8/") + kCodeBundle, Fault::ServerError);
    PlayerRun failed = RunPlayer(UntilGameOrPanel());
    EXPECT_TRUE(failed.Shows(kRetryPanel)) << failed.Transcript();
    EXPECT_FALSE(failed.Logs("game version")) << failed.Transcript();
    web->ClearFaults();

    RunOptions offline = UntilGameOrPanel();
    offline.extraArgs = {"--set", "isOpenUpdate=false"};
    PlayerRun off = RunPlayer(offline);
    EXPECT_TRUE(off.Shows(kMissing)) << "the update is off: nothing can check the file" << off.Transcript();
    EXPECT_FALSE(off.Logs("game version")) << off.Transcript();

    PlayerRun mended = RunPlayer();
    EXPECT_TRUE(mended.Logs("[info] game version 3\n")) << mended.Transcript();
    EXPECT_FALSE(mended.Logs("版本最新，直接进入游戏")) << mended.Transcript();
    auto fetched = mended.Fetched(8);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), kCodeBundle), 1) << mended.Transcript();
    EXPECT_TRUE(HasVersion(8));
    EXPECT_FALSE(fs::exists(data / "update-journal.json"));

    PlayerRun again = RunPlayer();
    EXPECT_TRUE(again.Logs("版本最新，直接进入游戏")) << again.Transcript();
    EXPECT_TRUE(again.Logs("[info] game version 3\n")) << again.Transcript();
}

// A second copy on the same data folder ends at once, before it reads or
// writes anything of it, whether it would take the same version or another;
// the first goes on to a whole version.
TEST_F(Transaction, ASecondCopyOnTheDataFolderEndsAtOnce) {
    // Another server offers version 9 to a copy of the app that asks it.
    const fs::path otherServer = temp.path() / "other-server";
    fs::create_directories(otherServer);
    FaultServer other(otherServer.string());
    ASSERT_EQ(RunTool({HOTSTART_TOOL, "publish", "--resources", DemoResources(2).string(), "--server",
                       otherServer.string(), "--res-version", "9"},
                      temp.path())
                  .status.code,
              0);
    const fs::path otherApp = temp.path() / "other-app";
    fs::copy(app, otherApp, fs::copy_options::recursive);
    {
        std::string config = ReadWholeFile(otherApp / "channel_myConfig.xml");
        config.replace(config.find(web->url()), web->url().size(), other.url());
        WriteFile(otherApp / "channel_myConfig.xml", config);
    }
    other.SetCheckVersionAnswer(R"({"url":")" + other.url() + R"("})");

    for (const fs::path* secondApp : {static_cast<const fs::path*>(&app), static_cast<const fs::path*>(&otherApp)}) {
        SCOPED_TRACE(secondApp == &app ? "the same version" : "another version");
        fs::remove_all(data);
        web->SetDelay("/8/", std::chrono::milliseconds(400));
        std::optional<ExitStatus> second;
        std::string secondErr;
        RunOptions first;
        first.stopWhen = [&] {
            if (!second && web->RequestCount("/8/extra/a.bin") > 0) {
                const fs::path out = temp.path() / "second.out", err = temp.path() / "second.err";
                ChildProcess copy(PlayerArgs(*secondApp), out, err);
                second = copy.Wait(std::chrono::seconds(20));
                secondErr = ReadWholeFile(err);
            }
            return false;
        };
        PlayerRun run = RunPlayer(first);
        ASSERT_TRUE(second) << "the second copy did not end";
        EXPECT_TRUE(second->Exited(1)) << Describe(*second) << "\n" << secondErr;
        EXPECT_NE(secondErr.find("another copy of the game is running on the data folder"), std::string::npos)
            << secondErr;
        EXPECT_EQ(web->RequestCount("/check_version"), 1) << "the second copy asked the server";
        EXPECT_TRUE(other.RequestedPaths().empty()) << "the second copy asked its server";
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8));
        web->SetDelay("/8/", std::chrono::milliseconds(0));
    }
}

// A stored manifest that does not parse tells nothing: every file of the
// remote manifest is checked in place, and none is deleted for it.
TEST_F(Transaction, ADamagedStoredManifestIsNoManifest) {
    const std::string manifest = *PersistentText("diffJson.json");
    struct Case {
        const char* name;
        const char* journal;
        std::vector<std::string> fetched;  // only what is wrong in place
    };
    const std::vector<std::string> manifestOnly = {"diffJson.json", "diffJson.json"};
    const Case cases[] = {
        {"a repair journal", R"({"state":"repair","files":["hotdate/hotdll.assetbundle"]})", manifestOnly},
        {"an older client's journal", R"({"update":8,"files":["hotdate/hotdll.assetbundle"]})", manifestOnly},
        {"no journal, a stale version file", nullptr, {"diffJson.json", "diffJson.json", "res_version.bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlacePersistent(8, true);
        WritePersistentFile("diffJson.json", manifest.substr(0, manifest.size() / 2));
        if (c.journal) {
            WriteFile(data / "update-journal.json", c.journal);
        } else {
            WritePersistentFile("res_version.bytes", "7");
        }
        PlayerRun run = RunPlayer(UntilGameOrPanel());
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8)) << run.Transcript();
        EXPECT_EQ(run.Fetched(8), c.fetched) << run.Transcript();
        EXPECT_FALSE(fs::exists(data / "update-journal.json"));
    }
}

// A manifest cut short in transit is a failed fetch, not an empty update:
// the retry fetches it again, and nothing is committed meanwhile.
TEST_F(Transaction, ARemoteManifestThatDoesNotParseIsFetchedAgain) {
    Publish(MakeResources("nine", 3, {{"extra/a.bin", RandomBytes(16384, 21)}}), 9);
    for (Fault fault : {Fault::Truncated, Fault::WrongBytes}) {
        SCOPED_TRACE(int(fault));
        PlacePersistent(8, true);
        web->InjectFault("/9/diffJson.json", fault, 1);
        RunOptions toTheGame;  // the retry panel is confirmed
        toTheGame.stopAt.push_back(kMissing);
        PlayerRun run = RunPlayer(toTheGame);
        EXPECT_FALSE(run.Shows("本次更新大小0.00M")) << run.Transcript();
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(9)) << run.Transcript();
        auto fetched = run.Fetched(9);
        EXPECT_GE(std::count(fetched.begin(), fetched.end(), "diffJson.json"), 3) << run.Transcript();
    }
    web->InjectFault("/9/diffJson.json", Fault::Truncated);
    PlacePersistent(8, true);
    RunOptions retried;  // twice, then cancelled
    retried.stopAt = {};
    PlayerRun stays = RunPlayer(retried);
    EXPECT_TRUE(stays.Logs("the remote diffJson.json is not a manifest")) << stays.Transcript();
    EXPECT_TRUE(stays.Shows(kRetryPanel)) << stays.Transcript();
    EXPECT_EQ(web->RequestCount("/9/diffJson.json"), 3) << "each retry fetches the manifest again";
    EXPECT_TRUE(HasVersion(8)) << stays.Transcript();
}

// The launcher's own bundle in the data folder is used only when it opens;
// otherwise the packaged one shows the window and the update mends it.
TEST_F(Transaction, ALauncherBundleThatDoesNotOpenIsMended) {
    const std::string bundle = "ui/uiupdate.assetbundle";
    ASSERT_TRUE(PersistentText(bundle));
    WritePersistentFile(bundle, "");
    PlayerRun run = RunPlayer(UntilGameOrPanel());
    EXPECT_FALSE(run.Logs("launcher file missing or unreadable")) << run.Transcript();
    EXPECT_TRUE(run.Logs("the stored ui/uiupdate.assetbundle does not open: the packaged one is used"))
        << run.Transcript();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    auto fetched = run.Fetched(8);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), bundle), 1) << run.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

// A journal's names count only where a manifest lists them: a journal of
// many names no manifest knows is read once and costs no file operation.
TEST_F(Transaction, AJournalOfManyNamesIsBoundByTheManifests) {
    std::string journal = std::string(R"({"state":"repair","files":[")") + kCodeBundle + "\"";
    for (int i = 0; i < 300000; ++i) journal += ",\"none/" + std::to_string(i) + ".bin\"";
    journal += "]}";
    FlipAByteOf(kCodeBundle);
    for (bool newerPackage : {false, true}) {
        SCOPED_TRACE(newerPackage ? "a newer package" : "the server's version");
        WriteFile(data / "update-journal.json", journal);
        if (newerPackage) SetPackagedVersion(9);
        PlayerRun run = RunPlayer();
        EXPECT_TRUE(run.Logs(newerPackage ? "[info] game version 1\n" : "[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(run.Logs("an update did not finish: 300001 files it changed are checked")) << run.Transcript();
        EXPECT_FALSE(fs::exists(data / "update-journal.json"));
        if (!newerPackage) {
            auto fetched = run.Fetched(8);
            EXPECT_EQ(std::count(fetched.begin(), fetched.end(), kCodeBundle), 1) << run.Transcript();
            EXPECT_TRUE(HasVersion(8));
        }
    }
}

// A resource may never take a name a client keeps for its own files.
TEST_F(Transaction, PublishRefusesAReservedName) {
    const fs::path resources = MakeResources("reserved", 3, {{"extra/a.bin", "a"}, {"extra/a.bin.hotstart-part", "b"}});
    try {
        Publish(resources, 9);
        ADD_FAILURE() << "published";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("extra/a.bin.hotstart-part"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(server / "9"));
}

// A journal's temporary that a stop left, and a body that never got a byte,
// are gone after the next start.
TEST_F(Transaction, TemporariesAStopLeftAreRemoved) {
    WriteFile(data / ".tmp-a1B2c3", "{\"state\":\"rep");
    WriteFile(PartPath("extra/a.bin"), "");
    PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_FALSE(fs::exists(data / ".tmp-a1B2c3"));
    EXPECT_FALSE(fs::exists(PartPath("extra/a.bin")));
}

}  // namespace
}  // namespace e2e
