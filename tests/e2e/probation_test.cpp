// A bad release heals itself: a stored version whose code crashes at every
// start is left after the set number of starts on probation, the packaged
// version runs, the bad version is not fetched again, and the next good one
// is applied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "e2e/report_server.h"
#include "e2e/update_fixture.h"
#include "support/temp_dir.h"

using namespace hotstart;

namespace e2e {
namespace {

class BadRelease : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        crashing_ = BuildVersionWith(HOTSTART_CRASHING_GAME, "crashing");
    }

    // The demo's version 3 with other game code, signed with the demo's
    // code key and packed.
    fs::path BuildVersionWith(const char* library, const std::string& name) {
        const fs::path stage = temp.path() / (name + "-stage");
        fs::copy(DemoDir() / "stage" / "v3", stage, fs::copy_options::recursive);
        const fs::path image = stage / "HotDate" / "hotDll" / "Assembly-CSharp.dll.bytes";
        fs::remove(image);
        Tool({"sign", "--key", (DemoDir() / "keys" / "private.key").string(), "--in", library, "--out",
              image.string()});
        const fs::path out = temp.path() / (name + "-resources");
        Tool({"pack", "--content", stage.string(), "--out", out.string(), "--clean", "--quiet"});
        return out;
    }

    void Tool(std::vector<std::string> args) {
        args.insert(args.begin(), HOTSTART_TOOL);
        auto result = RunTool(args, temp.path());
        if (!result.status.Exited(0)) throw std::runtime_error(args[1] + ": " + result.output);
    }

    static RunOptions OnProbation(std::vector<std::string> extra = {}) {
        RunOptions options;
        options.stopAt = {"[info] game version"};
        options.runSeconds = 20;
        options.extraArgs = {"--set", "probation=true"};
        options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
        return options;
    }

    fs::path crashing_;
};

TEST_F(BadRelease, ACrashingVersionIsLeftAfterTheSetStartsAndTheNextGoodOneIsApplied) {
    Publish(crashing_, 7);
    // The update stores 7, whose code aborts: the first start on probation.
    PlayerRun first = RunPlayer(OnProbation());
    EXPECT_EQ(first.status.signal, SIGABRT) << first.Transcript();
    EXPECT_TRUE(first.Logs("version 7 is on probation until the game reports that it is healthy")) << first.Transcript();
    EXPECT_TRUE(first.Logs("version 7 starts on probation (1 of 2)")) << first.Transcript();
    EXPECT_TRUE(HasVersion(7));
    PlayerRun second = RunPlayer(OnProbation());
    EXPECT_EQ(second.status.signal, SIGABRT) << second.Transcript();
    EXPECT_TRUE(second.Logs("version 7 starts on probation (2 of 2)")) << second.Transcript();

    // The third start leaves 7: nothing of it stays, the packaged game runs.
    PlayerRun third = RunPlayer(OnProbation());
    EXPECT_TRUE(third.stopped) << third.Transcript();
    EXPECT_TRUE(third.Logs("version 7 ended 2 starts in a row on probation without reporting that it is healthy"))
        << third.Transcript();
    EXPECT_TRUE(third.Logs("[info] game version 1")) << third.Transcript();
    EXPECT_EQ(third.Fetched(7), std::vector<std::string>{}) << third.Transcript();
    EXPECT_TRUE(PersistentFiles().empty()) << "version 7's files are left in the data folder";

    // The server still offers 7: it is not fetched again.
    PlayerRun fourth = RunPlayer(OnProbation());
    EXPECT_TRUE(fourth.Logs("version 7 did not run healthy here: it is not fetched again")) << fourth.Transcript();
    EXPECT_TRUE(fourth.Logs("[info] game version 1")) << fourth.Transcript();
    EXPECT_EQ(fourth.Fetched(7), std::vector<std::string>{}) << fourth.Transcript();

    // The fix is published as 8: applied as usual, and its game reports healthy.
    Publish(DemoResources(3), 8);
    PlayerRun fixed = RunPlayer(OnProbation());
    EXPECT_TRUE(fixed.Logs("[info] game version 3")) << fixed.Transcript();
    EXPECT_TRUE(fixed.Logs("version 8 reported healthy: its probation ends")) << fixed.Transcript();
    EXPECT_TRUE(HasVersion(8));
    PlayerRun again = RunPlayer(OnProbation());
    EXPECT_FALSE(again.Logs("starts on probation")) << again.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

// Sets an environment variable for the player runs of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

TEST_F(BadRelease, TheNumberOfStartsIsASettingAndAStopDuringTheRemovalLeavesTheVersionAgain) {
    Publish(crashing_, 7);
    const std::vector<std::string> once = {"--set", "probationStarts=1"};
    PlayerRun first = RunPlayer(OnProbation(once));
    EXPECT_EQ(first.status.signal, SIGABRT) << first.Transcript();
    EXPECT_TRUE(first.Logs("version 7 starts on probation (1 of 1)")) << first.Transcript();
    const fs::path crashed = temp.path() / "crashed-data";
    fs::copy(data, crashed, fs::copy_options::recursive);

    // The steps of the start that leaves 7: its removals of stored files.
    const fs::path steps = temp.path() / "steps.log";
    {
        ScopedEnv trace("HOTSTART_STEP_LOG", steps.string());
        PlayerRun leaving = RunPlayer(OnProbation(once));
        ASSERT_TRUE(leaving.Logs("[info] game version 1")) << leaving.Transcript();
    }
    std::vector<int> removals;
    std::istringstream lines(ReadWholeFile(steps));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" unlink ") != std::string::npos && line.find("AssetBundles") != std::string::npos) {
            removals.push_back(std::stoi(line));
        }
    }
    ASSERT_GE(removals.size(), 3u) << ReadWholeFile(steps);

    // A stop at the first, a middle and the last removal: the next start
    // leaves 7 again and runs the packaged version, nothing of 7 left.
    for (int step : {removals.front(), removals[removals.size() / 2], removals.back()}) {
        SCOPED_TRACE("stopped at step " + std::to_string(step));
        fs::remove_all(data);
        fs::copy(crashed, data, fs::copy_options::recursive);
        {
            ScopedEnv stop("HOTSTART_STOP_AT_STEP", std::to_string(step));
            RunOptions stopped = OnProbation(once);
            stopped.stopAt = {};
            PlayerRun run = RunPlayer(stopped);
            EXPECT_FALSE(run.Logs("[info] game version")) << run.Transcript();
        }
        PlayerRun after = RunPlayer(OnProbation(once));
        EXPECT_TRUE(after.Logs("[info] game version 1")) << after.Transcript();
        EXPECT_TRUE(PersistentFiles().empty()) << "version 7's files are left in the data folder";
    }
}

TEST_F(BadRelease, TheFallbackIsReported) {
    ReportServer reports(temp.path());
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"(","report":")" + reports.address() + R"("})");
    Publish(crashing_, 7);
    for (int start = 0; start < 2; ++start) RunPlayer(OnProbation());
    PlayerRun left = RunPlayer(OnProbation());
    EXPECT_TRUE(left.Logs("update report sent: fallback from 7 to 5")) << left.Transcript();
    // The update to 7 (its game never came up: no outcome) and the fallback from it.
    EXPECT_EQ(reports.CountsWhen(1), nlohmann::json::parse(R"({"7":{"fallback":1}})"));
}

TEST_F(BadRelease, RunningTheSetSecondsEndsTheProbationOfAGameThatNeverReports) {
    Publish(BuildVersionWith(HOTSTART_QUIET_GAME, "quiet"), 7);
    RunOptions options = OnProbation({"--set", "probationSeconds=1"});
    options.stopAt = {"version 7 ran for 1 s: its probation ends"};
    PlayerRun run = RunPlayer(options);
    EXPECT_TRUE(run.stopped) << run.Transcript();
    EXPECT_TRUE(run.Logs("version 7 starts on probation (1 of 2)")) << run.Transcript();
    // Off probation: a later start is not counted (it runs until its time
    // ends, past the point where it would be), and 7 stays.
    RunOptions later = OnProbation({"--set", "probationSeconds=1"});
    later.stopAt = {};
    later.runSeconds = 1.5;
    PlayerRun again = RunPlayer(later);
    EXPECT_TRUE(again.Logs("版本最新，直接进入游戏")) << again.Transcript();
    EXPECT_FALSE(again.Logs("probation")) << again.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

TEST_F(BadRelease, WithoutProbationTheCrashingVersionStays) {
    Publish(crashing_, 7);
    for (int start = 0; start < 3; ++start) {
        RunOptions options;
        options.stopAt = {"[info] game version"};
        options.runSeconds = 20;
        PlayerRun run = RunPlayer(options);
        EXPECT_EQ(run.status.signal, SIGABRT) << run.Transcript();
        EXPECT_FALSE(run.Logs("probation")) << run.Transcript();
    }
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
