// Whole starts of the demo: an update and the start after it, a declined
// update, the order in which the files of an update are stored, and an
// update of many files.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

using Flow = UpdateTest;

TEST_F(Flow, TheStartAfterAnUpdateDownloadsNothingAndRunsTheNewCode) {
    UseShippedHost();
    Publish(DemoResources(3), 7);
    PlayerRun updated = RunPlayer();
    EXPECT_TRUE(updated.Shows("ui: window UISplash shown")) << updated.Transcript();
    EXPECT_TRUE(updated.Logs("[error] 安装一个新版本，但是不是最新\n")) << updated.Transcript();
    EXPECT_TRUE(SameFetches(updated.Fetched(7), UpdateFetches(7, PackagedManifest()))) << updated.Transcript();
    EXPECT_TRUE(updated.Logs("[info] game version 3\n")) << updated.Transcript();
    ASSERT_TRUE(HasVersion(7));

    RunOptions toTheEnd;
    toTheEnd.stopAt = {};
    toTheEnd.runSeconds = 4;
    PlayerRun again = RunPlayer(toTheEnd);
    EXPECT_TRUE(again.status.Exited(0)) << again.Transcript();
    EXPECT_EQ(again.requests, (std::vector<std::string>{"/check_version", "/res_version.bytes"}));
    EXPECT_TRUE(again.Logs("[error] appInsideVersion:1 localVersion:7 remoteVersion:7\n")) << again.Transcript();
    EXPECT_TRUE(again.Logs("[error] 版本最新，直接进入游戏\n")) << again.Transcript();
    EXPECT_TRUE(again.Logs("[info] game version 3\n")) << again.Transcript();
    EXPECT_TRUE(HasVersion(7));
    // The log file holds what the log stream showed.
    EXPECT_NE(ReadWholeFile(data / "player.log").find("game version 3"), std::string::npos);
}

TEST_F(Flow, ADeclinedUpdateQuitsWithoutFetchingAFile) {
    Publish(DemoResources(3), 7);
    RunOptions decline;
    decline.answer = "--no";
    decline.stopAt = {};
    PlayerRun run = RunPlayer(decline);
    EXPECT_TRUE(run.status.Exited(4)) << run.Transcript();
    EXPECT_EQ(run.Fetched(7), std::vector<std::string>{"diffJson.json"}) << run.Transcript();
    EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
    EXPECT_EQ(PersistentFiles().size(), 0u);
}

// Wherever the manifest lists them, the files whose paths hold
// "diffJson.json" or "res_version.bytes" are planned last and fetched one at
// a time in manifest order (the commit stores them last: UpdateState).
TEST_F(Flow, HeldBackFilesKeepManifestOrderWhereverTheManifestListsThem) {
    Publish(MakeResources("seven", 3,
                          {{"extra/a.bin", RandomBytes(2048, 1)},
                           {"extra/old_res_version.bytes", "6"},
                           {"extra/z.bin", RandomBytes(2048, 2)}}),
            7);
    const DiffMap published = ServerManifest(7);
    DiffMap reordered;
    reordered.Add("diffJson.json", published.at("diffJson.json"));
    reordered.Add("res_version.bytes", published.at("res_version.bytes"));
    for (const auto& entry : published) reordered.TryAdd(entry.key, entry.value);
    WriteServerFile("7/diffJson.json", DiffRes::SerializeJson(reordered));

    PlayerRun run = RunPlayer();
    std::vector<std::string> expected = {"diffJson.json"};
    for (const auto& path : ChangedFiles(7, PackagedManifest())) {
        if (path != "extra/old_res_version.bytes") expected.push_back(path);
    }
    for (const char* path : {"diffJson.json", "res_version.bytes", "extra/old_res_version.bytes"}) {
        expected.push_back(path);
    }
    EXPECT_TRUE(SameFetches(run.Fetched(7), expected)) << run.Transcript();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

// More files than the download keeps queued at once: each is fetched once,
// and every one arrives. (They start in the plan's order, but with several
// in flight the server sees them in whatever order the connections run.)
TEST_F(Flow, AnUpdateOfManyFilesFetchesEachOnce) {
    std::vector<std::pair<std::string, std::string>> extras;
    for (int i = 0; i < 600; ++i) {
        std::string name = std::to_string(1000 + i).substr(1);
        extras.push_back({"many/" + name + ".bin", RandomBytes(512, 100 + unsigned(i))});
    }
    Publish(MakeResources("many", 3, extras), 7);
    PlayerRun run = RunPlayer();
    const auto fetched = run.Fetched(7);
    const auto planned = UpdateFetches(7, PackagedManifest());
    ASSERT_GT(planned.size(), extras.size());
    EXPECT_EQ(fetched.size(), planned.size()) << "not one fetch a file";
    EXPECT_TRUE(SameFetches(fetched, planned));
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The bar follows the bytes of a file while they arrive, and the speed and
// the time left show in their own field, at most once a second.
TEST_F(Flow, ProgressFollowsTheBytesWithTheSpeedAndTimeLeft) {
    Publish(MakeResources("slow", 3, {{"extra/large.bin", RandomBytes(4 << 20, 5)}}), 7);
    web->SetDelay("/7/extra/large.bin", std::chrono::milliseconds(3000));
    PlayerRun run = RunPlayer();
    ASSERT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    // The delay holds the second half of the body back: the bar shows half.
    std::vector<double> shown;
    std::size_t at = 0;
    const std::string key = "ui: UIUpdate.progress = ";
    while ((at = run.out.find(key, at)) != std::string::npos) {
        at += key.size();
        shown.push_back(std::strtod(run.out.c_str() + at, nullptr));
    }
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](double p) { return p > 20 && p < 80; }))
        << "no value while the file was on its way" << run.Transcript();
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = run.out.find("ui: UIUpdate.txtSpeed = ", p)) != std::string::npos; ++p) ++lines;
    EXPECT_GE(lines, 1u) << run.Transcript();
    EXPECT_LE(lines, 5u) << "more than once a second" << run.Transcript();
    EXPECT_TRUE(run.Shows("M/s，剩余") || run.Shows("K/s，剩余")) << run.Transcript();
}

}  // namespace
}  // namespace e2e
