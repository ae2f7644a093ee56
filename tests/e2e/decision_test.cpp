// The update decision, one row per case: the packaged version A (always 5,
// the demo's first resources), the downloaded version L and the offered
// version R, with what is fetched, what the data folder holds afterwards and
// which game code runs.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr int kPackaged = 5;

struct Offer {
    Offer(int version, int demo, std::optional<int> forceVersion = std::nullopt)
        : version(version), demo(demo), forceVersion(forceVersion) {}
    int version;
    int demo;  // the demo resources published as that version
    std::optional<int> forceVersion;
};

enum class Outcome { Game, ForceUpdate };

struct DecisionCase {
    const char* name;
    std::optional<int> local;  // L, placed as a finished update; none: -1
    bool localHoldsEveryFile;
    std::vector<Offer> offers;  // publish order: the last one is R
    const char* decisionLine;
    Outcome outcome;
    int gameVersion;
    // What the update plans against: 0 the package, N the downloaded
    // version N's content; none: no plan, nothing fetched under /R/.
    std::optional<int> plannedFrom;
};

const DecisionCase kCases[] = {
    {"InstalledPackageIsNewest", std::nullopt, false, {{5, 1}}, "安装了一个最新版本", Outcome::Game, 1, std::nullopt},
    {"InstalledPackageIsBehind", std::nullopt, false, {{7, 3}}, "安装一个新版本，但是不是最新", Outcome::Game, 3, 0},
    {"DownloadedIsCurrent", 7, false, {{7, 3}}, "版本最新，直接进入游戏", Outcome::Game, 3, std::nullopt},
    {"DownloadedIsBehind", 7, false, {{7, 1}, {8, 3}}, "往高版本更新", Outcome::Game, 3, 7},
    {"Rollback", 8, false, {{8, 3}, {7, 1}}, "回滚", Outcome::Game, 1, 8},
    {"ForceUpdate", 7, false, {{7, 3, 8}}, nullptr, Outcome::ForceUpdate, 0, std::nullopt},
    {"DownloadedAboveForceVersion", 9, false, {{9, 3, 8}}, "版本最新，直接进入游戏", Outcome::Game, 3, std::nullopt},
    {"DownloadedSameAsPackage", 5, true, {{5, 1}}, "安装了一个最新版本", Outcome::Game, 1, std::nullopt},
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class Decision : public UpdateTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, FetchesAndKeepsWhatTheRowSays) {
    const DecisionCase& c = GetParam();
    SetPackagedVersion(kPackaged);
    for (const Offer& offer : c.offers) {
        std::vector<std::string> force;
        if (offer.forceVersion) {
            force = {"--force-version", std::to_string(*offer.forceVersion), "--package-url",
                     "http://127.0.0.1:9/new-package.apk"};
        }
        Publish(DemoResources(offer.demo), offer.version, force);
    }
    const int remote = c.offers.back().version;
    if (c.local) PlacePersistent(*c.local, c.localHoldsEveryFile);
    PlaceUnlistedFile("notes/keep.txt", "no manifest lists this file");
    // What the client had before the run: the plan compares against it.
    const DiffMap before = c.plannedFrom.value_or(0) == 0 ? PackagedManifest() : ServerManifest(*c.plannedFrom);

    RunOptions options;
    if (c.outcome == Outcome::ForceUpdate) options.stopAt = {"ui: UIUpdate.updateTip = 本次需要换包"};
    PlayerRun run = RunPlayer(options);
    ASSERT_TRUE(run.stopped) << run.Transcript();

    const std::string versions = "appInsideVersion:" + std::to_string(kPackaged) +
                                 " localVersion:" + std::to_string(c.local.value_or(-1)) +
                                 " remoteVersion:" + std::to_string(remote);
    EXPECT_EQ(run.LogCount("[error] " + versions + "\n"), 1) << run.Transcript();
    if (c.decisionLine) EXPECT_EQ(run.LogCount(std::string("[error] ") + c.decisionLine + "\n"), 1) << run.Transcript();
    ASSERT_GE(run.requests.size(), 2u) << run.Transcript();
    EXPECT_EQ(run.requests[0], "/check_version");
    EXPECT_EQ(run.requests[1], "/res_version.bytes");

    if (c.plannedFrom) {
        EXPECT_TRUE(SameFetches(run.Fetched(remote), UpdateFetches(remote, before))) << run.Transcript();
    } else {
        EXPECT_EQ(run.Fetched(remote), std::vector<std::string>{}) << run.Transcript();
    }

    if (c.outcome == Outcome::ForceUpdate) {
        EXPECT_TRUE(run.Shows("ui: UIUpdate.updateTip = 本次需要换包，请点击前往下载")) << run.Transcript();
        EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
        EXPECT_TRUE(HasVersion(*c.local));
        return;
    }
    EXPECT_TRUE(run.Logs("[info] game version " + std::to_string(c.gameVersion) + "\n")) << run.Transcript();
    EXPECT_TRUE(fs::exists(resourceRoot / "notes/keep.txt"));
    if (std::string_view(c.decisionLine) == "安装了一个最新版本") {
        // The package is current: whatever the downloaded manifest listed is gone.
        EXPECT_EQ(PersistentFiles().size(), 0u);
    } else {
        EXPECT_TRUE(HasVersion(remote));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Decision, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
