// A data folder that is full or read-only: the update says so, with the
// folder and (for space) the megabytes needed, and loses nothing; one with
// just the room the update needs takes it. The data folder is a small tmpfs
// mounted for the test; where mounting is not allowed the tests are skipped
// with the reason.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr const char* kNoSpace = "存储空间不足，还需要";
constexpr const char* kNotWritable = "数据目录无法写入，请检查权限后重试";

class DiskTrouble : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("seven", 1, {{"extra/a.bin", RandomBytes(16384, 1)}}), 7);
        Publish(MakeResources("eight", 3, {{"extra/a.bin", RandomBytes(16384, 11)},
                                           {"extra/big.bin", RandomBytes(3 << 20, 12)}}),
                8);
    }
    void TearDown() override {
        if (mounted_) umount2(data.c_str(), MNT_DETACH);
    }
    // The data folder becomes a tmpfs of `kilobytes` holding version 7;
    // false (with the reason) where mounting is not allowed.
    bool MountRoot(int megabytes, std::string& reason) { return MountKiB(megabytes * 1024, reason); }
    bool MountKiB(std::int64_t kilobytes, std::string& reason) {
        fs::create_directories(data);
        const std::string options = "size=" + std::to_string(kilobytes) + "k";
        if (mount("tmpfs", data.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        PlacePersistent(7);
        return true;
    }
    bool Remount(unsigned long flags) {
        return mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
    }
    static RunOptions UntilGameOrMessage() {
        return UntilGameOrPanel({kNoSpace, kNotWritable, "更新失败，请检查网络后重试"});
    }

    bool mounted_ = false;
};

// The megabytes after "还需要" of each message the window showed.
std::vector<double> ShortBy(const PlayerRun& run) {
    std::vector<double> out;
    for (auto at = run.out.find(kNoSpace); at != std::string::npos; at = run.out.find(kNoSpace, at + 1)) {
        out.push_back(std::strtod(run.out.c_str() + at + std::strlen(kNoSpace), nullptr));
    }
    return out;
}

// The bytes each stopped try needed, from its log line.
std::vector<std::string> NeededBytes(const PlayerRun& run) {
    std::vector<std::string> out;
    const std::regex line("the update stops: [0-9]+ bytes free in [^,]*, ([0-9]+) needed");
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), line); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

TEST_F(DiskTrouble, TooLittleRoomIsSaidBeforeAnythingIsFetched) {
    std::string reason;
    if (!MountRoot(2, reason)) GTEST_SKIP() << reason;
    PlayerRun run = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(run.Shows(kNoSpace)) << run.Transcript();
    EXPECT_TRUE(run.Shows(resourceRoot.string())) << run.Transcript();
    EXPECT_FALSE(run.Shows("检查网络")) << run.Transcript();
    // The manifest to plan from, and no file.
    EXPECT_EQ(run.Fetched(8), std::vector<std::string>{"diffJson.json"}) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));

    // Every try asks for the same room (the player's own log takes a few
    // kilobytes of the folder between them). The window shows the message
    // again only where its text changed, so the tries are counted in the log.
    RunOptions retried;
    retried.stopAt = {};
    PlayerRun tries = RunPlayer(retried);
    const std::vector<double> figures = ShortBy(tries);
    ASSERT_FALSE(figures.empty()) << tries.Transcript();
    const std::string afterPanel = tries.out.substr(tries.out.find(kNoSpace));
    int answers = 0;
    for (auto at = afterPanel.find("ui: answered"); at != std::string::npos;
         at = afterPanel.find("ui: answered", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 3) << "two retries, then the cancel" << tries.Transcript();
    for (double figure : figures) EXPECT_NEAR(figure, figures[0], 0.011) << tries.Transcript();
    const std::vector<std::string> needed = NeededBytes(tries);
    ASSERT_GE(needed.size(), 2u) << tries.Transcript();
    for (const auto& bytes : needed) EXPECT_EQ(bytes, needed[0]) << tries.Transcript();
    EXPECT_EQ(tries.Fetched(8), (std::vector<std::string>{"diffJson.json"})) << tries.Transcript();
}

// Room for the files that change, each beside its old copy until the
// commit, and a small margin: no more is asked.
TEST_F(DiskTrouble, AnUpdateThatFitsIsTaken) {
    std::int64_t planned = 0;
    for (const auto& path : ChangedFiles(8, ServerManifest(7))) planned += std::int64_t(ServerText(8, path).size());
    planned += std::int64_t(ServerText(8, "diffJson.json").size() + ServerText(8, "res_version.bytes").size());
    std::string reason;
    if (!MountRoot(32, reason)) GTEST_SKIP() << reason;
    // Free space: what the update brings and a megabyte and a half.
    struct statvfs info {};
    ASSERT_EQ(statvfs(data.c_str(), &info), 0);
    const std::int64_t free = std::int64_t(info.f_bavail) * std::int64_t(info.f_frsize);
    const std::int64_t filler = free - planned - (std::int64_t(3) << 19);
    ASSERT_GT(filler, 0);
    PlaceUnlistedFile("filler", std::string(std::size_t(filler), 'f'));
    PlayerRun run = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_FALSE(run.Shows(kNoSpace)) << run.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

TEST_F(DiskTrouble, ADiskThatFillsUpDuringTheDownloadStopsIt) {
    std::string reason;
    if (!MountRoot(12, reason)) GTEST_SKIP() << reason;
    // Room for the plan when it starts; then something else takes it.
    web->SetDelay("/8/extra/big.bin", std::chrono::milliseconds(600));
    bool filled = false;
    RunOptions options = UntilGameOrMessage();
    options.stopAt.push_back("never");
    options.stopWhen = [&] {
        if (!filled && web->RequestCount("/8/extra/big.bin") > 0) {
            filled = true;
            const std::string filler(1 << 20, 'f');
            for (int i = 0; i < 16; ++i) {
                try {
                    PlaceUnlistedFile("filler" + std::to_string(i), filler);
                } catch (const std::exception&) {
                    fs::remove(resourceRoot / ("filler" + std::to_string(i)));  // full: the part written goes
                    break;
                }
            }
        }
        return false;
    };
    PlayerRun run = RunPlayer(options);
    EXPECT_TRUE(filled);
    EXPECT_TRUE(run.Shows(kNoSpace)) << run.Transcript();
    EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
    EXPECT_EQ(PersistentText("res_version.bytes"), ServerText(7, "res_version.bytes"));
    EXPECT_TRUE(NoBadFile({7, 8}));
}

TEST_F(DiskTrouble, AReadOnlyFolderIsSaid) {
    std::string reason;
    if (!MountRoot(16, reason)) GTEST_SKIP() << reason;
    if (!Remount(MS_RDONLY)) GTEST_SKIP() << "cannot make the tmpfs read-only: " << std::strerror(errno);
    PlayerRun run = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(run.Shows(kNotWritable)) << run.Transcript();
    EXPECT_TRUE(run.Shows(resourceRoot.string())) << run.Transcript();
    EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
    Remount(0);
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
