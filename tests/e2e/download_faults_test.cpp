// Faults while the files of an update arrive: a bad answer never replaces a
// file, a fault that clears is retried through, one that stays stops the
// update on the retry panel with the earlier version in place, and the next
// start goes on where the last one stopped.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/xattr.h>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr const char* kFaulted = "extra/c.bin";
// The message and its two buttons, whatever the package labels them.
constexpr const char* kRetryPanel = "ui: UIUpdate.updateTip = 更新失败，请检查网络后重试 [";

// Version 7 is downloaded; version 8 changes extra/b.bin and extra/c.bin and
// adds extra/d.bin (extra/a.bin stays).
class UpdateFrom7To8 : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("seven", 3,
                              {{"extra/a.bin", RandomBytes(16384, 1)},
                               {"extra/b.bin", RandomBytes(16384, 2)},
                               {"extra/c.bin", RandomBytes(16384, 3)}}),
                7);
        PlacePersistent(7);
        Publish(MakeResources("eight", 3,
                              {{"extra/a.bin", RandomBytes(16384, 1)},
                               {"extra/b.bin", RandomBytes(16384, 12)},
                               {"extra/c.bin", RandomBytes(20000, 13)},
                               {"extra/d.bin", RandomBytes(16384, 14)}}),
                8);
        planned_ = UpdateFetches(8, ServerManifest(7));
    }

    static RunOptions UntilGameOrPanel() { return e2e::UntilGameOrPanel({"更新失败，请检查网络后重试 ["}); }

    // The planned fetches with `path` asked `attempts` times: every file
    // once (the held-back ones too: they wait in staging, whatever the
    // others do), and the later attempts after the back-off.
    std::vector<std::string> FetchesWith(const std::string& path, int attempts) const {
        std::vector<std::string> out(planned_.begin(), planned_.end());
        out.insert(out.end(), attempts - 1, path);
        return out;
    }

    // Stopped on the retry panel: version 7 stays the data folder's version.
    void ExpectStoppedAt7(const PlayerRun& run) {
        EXPECT_TRUE(run.Shows(kRetryPanel)) << run.Transcript();
        EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
        EXPECT_EQ(PersistentText("res_version.bytes"), ServerText(7, "res_version.bytes"));
        EXPECT_EQ(PersistentText("diffJson.json"), ServerText(7, "diffJson.json"));
        EXPECT_TRUE(NoBadFile({7, 8}));
    }

    std::vector<std::string> planned_;
};

struct FaultCase {
    const char* name;
    Fault fault;
    int times;     // answers that get the fault; -1: all
    int attempts;  // requests for the file
    bool completes;
};

const FaultCase kFaults[] = {
    {"NotFoundStays", Fault::NotFound, -1, 3, false},
    {"ServerErrorStays", Fault::ServerError, -1, 3, false},
    {"CutMidBodyStays", Fault::CutMidBody, -1, 3, false},
    {"TruncatedStays", Fault::Truncated, -1, 3, false},
    {"WrongBytesStay", Fault::WrongBytes, -1, 3, false},
    {"SlowStays", Fault::Slow, -1, 1, true},
    {"NotFoundClears", Fault::NotFound, 2, 3, true},
    {"ServerErrorClears", Fault::ServerError, 2, 3, true},
    {"CutMidBodyClears", Fault::CutMidBody, 2, 3, true},
    {"TruncatedClears", Fault::Truncated, 2, 3, true},
    {"WrongBytesClear", Fault::WrongBytes, 2, 3, true},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class DownloadFault : public UpdateFrom7To8, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadFault, NeverReplacesAFileWithABadOne) {
    const FaultCase& c = GetParam();
    web->InjectFault(std::string("/8/") + kFaulted, c.fault, c.times);
    PlayerRun run = RunPlayer(UntilGameOrPanel());
    ASSERT_TRUE(run.stopped) << run.Transcript();

    EXPECT_TRUE(SameFetches(run.Fetched(8), FetchesWith(kFaulted, c.attempts))) << run.Transcript();
    EXPECT_EQ(run.LogCount(std::string("download of ") + kFaulted + " failed (attempt "), c.attempts - int(c.completes))
        << run.Transcript();
    if (c.completes) {
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8));
        return;
    }
    ExpectStoppedAt7(run);
    // The files around the faulted one wait, verified, in staging; in place
    // every file is still version 7's.
    EXPECT_EQ(StagedText("extra/b.bin"), ServerText(8, "extra/b.bin"));
    EXPECT_EQ(StagedText("extra/d.bin"), ServerText(8, "extra/d.bin"));
    EXPECT_FALSE(StagedText(kFaulted));
    EXPECT_TRUE(HasVersion(7));
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFrom7To8, TheNextStartFetchesOnlyWhatIsMissing) {
    web->InjectFault(std::string("/8/") + kFaulted, Fault::NotFound);
    PlayerRun stopped = RunPlayer(UntilGameOrPanel());
    ExpectStoppedAt7(stopped);

    web->ClearFaults();
    PlayerRun resumed = RunPlayer(UntilGameOrPanel());
    // The size question counts only what is still to fetch.
    const double left = double(ServerText(8, kFaulted).size()) / 1048576.0;
    EXPECT_TRUE(resumed.Shows(fmt::format("本次更新大小{:.2f}M", left))) << resumed.Transcript();
    // The held-back files came with the others and wait in staging: only
    // the faulted one is fetched now.
    const std::vector<std::string> rest = {"diffJson.json", kFaulted};
    EXPECT_TRUE(SameFetches(resumed.Fetched(8), rest)) << resumed.Transcript();
    EXPECT_TRUE(resumed.Logs("[info] game version 3\n")) << resumed.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

// The held-back files are stored only together, after the rest: a version
// file that cannot be fetched leaves version 7's manifest and version file,
// and the next start brings both.
TEST_F(UpdateFrom7To8, AStopBeforeTheVersionFileIsFinishedByTheNextStart) {
    web->InjectFault("/8/res_version.bytes", Fault::NotFound);
    PlayerRun stopped = RunPlayer(UntilGameOrPanel());
    EXPECT_TRUE(stopped.Shows(kRetryPanel)) << stopped.Transcript();
    std::vector<std::string> expected = planned_;
    expected.insert(expected.end(), 2, "res_version.bytes");
    EXPECT_TRUE(SameFetches(stopped.Fetched(8), expected)) << stopped.Transcript();
    EXPECT_EQ(PersistentText("res_version.bytes"), ServerText(7, "res_version.bytes"));
    EXPECT_EQ(PersistentText("diffJson.json"), ServerText(7, "diffJson.json"));
    EXPECT_TRUE(NoBadFile({7, 8}));

    web->ClearFaults();
    PlayerRun resumed = RunPlayer(UntilGameOrPanel());
    EXPECT_TRUE(resumed.Logs("[info] game version 3\n")) << resumed.Transcript();
    EXPECT_EQ(PersistentText("res_version.bytes"), ServerText(8, "res_version.bytes"))
        << "the next start did not fetch the version file" << resumed.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A server that stops answering (a dropped mobile link) ends the transfer
// after the stall limit, so that the retries and then the panel take over;
// the limit is short here through the launch setting.
const FaultCase kStalls[] = {
    {"StallStays", Fault::Stall, -1, 3, false},
    {"StallMidBodyStays", Fault::StallMidBody, -1, 3, false},
    {"StallClears", Fault::Stall, 2, 3, true},
};

class DownloadStall : public UpdateFrom7To8, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadStall, EndsInTheRetriesAndThenThePanel) {
    const FaultCase& c = GetParam();
    web->InjectFault(std::string("/8/") + kFaulted, c.fault, c.times);
    RunOptions options = UntilGameOrPanel();
    options.extraArgs = {"--set", "stallSeconds=0.5"};
    const auto started = std::chrono::steady_clock::now();
    PlayerRun run = RunPlayer(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(run.stopped) << run.Transcript();
    EXPECT_TRUE(SameFetches(run.Fetched(8), FetchesWith(kFaulted, c.attempts))) << run.Transcript();
    // Three stalls of 0.5 s and the back-offs (0.5 s, 1 s), with room for a
    // loaded machine; without the rule the run would hang to its end (60 s).
    EXPECT_LT(seconds, 15) << run.Transcript();
    if (c.completes) {
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8));
        return;
    }
    ExpectStoppedAt7(run);
    EXPECT_EQ(PersistentText(kFaulted), ServerText(7, kFaulted));
}

INSTANTIATE_TEST_SUITE_P(Stalls, DownloadStall, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The version check and the remote version file stall too: each ends on its
// own message instead of the start hanging on its first texts.
TEST_F(UpdateFrom7To8, StalledChecksEndOnTheirMessages) {
    struct Case {
        const char* path;
        const char* message;
    };
    for (const Case& c : {Case{"/check_version", "post请求失败"}, Case{"/res_version.bytes", "访问远端版本号失败"}}) {
        SCOPED_TRACE(c.path);
        web->ClearFaults();
        web->InjectFault(c.path, Fault::Stall);
        RunOptions options;
        options.stopAt = {std::string("ui: UIUpdate.updateTip = ") + c.message, "[info] game version"};
        options.extraArgs = {"--set", "stallSeconds=0.5"};
        options.runSeconds = 20;
        PlayerRun run = RunPlayer(options);
        EXPECT_TRUE(run.Shows(c.message)) << run.Transcript();
        EXPECT_FALSE(run.timedOut) << run.Transcript();
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A body cut short by the link is continued from the bytes on disk with a
// Range request; a server that answers the range with the whole file, or
// with 416, still ends in a verified file, never a whole body appended to a
// partial one.
class Resume : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("eight", 3, {{kLarge, RandomBytes(2 << 20, 21)}}), 8);
    }
    static constexpr const char* kLarge = "extra/large.bin";
};

TEST_F(Resume, ACutBodyContinuesWhereItStopped) {
    struct Case {
        const char* name;
        std::optional<Fault> second;  // for the try after the cut
        bool resumed;                 // only the rest came the second time
    };
    const Case cases[] = {
        {"the server answers the range", std::nullopt, true},
        {"the server ignores the range", Fault::IgnoreRange, false},
        {"the server answers 416", Fault::RangeNotSatisfiable, false},
    };
    const std::string path = std::string("/8/") + kLarge;
    const std::uint64_t size = 2 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        web->ClearFaults();
        web->ClearRequests();
        web->InjectFault(path, Fault::StallMidBody, 1);
        bool switched = false;
        RunOptions options;
        options.extraArgs = {"--set", "stallSeconds=0.5"};
        options.stopWhen = [&] {
            // The first answer is on its way (and will stall): the next one
            // meets the case's fault.
            if (!switched && web->RequestCount(path) >= 1) {
                switched = true;
                if (c.second) web->InjectFault(path, *c.second, 1);
            }
            return false;
        };
        PlayerRun run = RunPlayer(options);
        ASSERT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8)) << run.Transcript();
        const auto ranges = web->RangeHeaders(path);
        ASSERT_GE(ranges.size(), 2u) << run.Transcript();
        EXPECT_EQ(ranges[0], "");
        EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u) << "the second try did not ask for the rest: " << ranges[1];
        if (c.resumed) {
            EXPECT_EQ(ranges.size(), 2u);
            EXPECT_LT(web->BytesSent(path), size + size / 2) << "more than the file and its cut half were sent";
        }
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The version file and the manifest come from the fallback hosts too, and an
// answer's hosts are capped, so a long list cannot stretch the time to the
// panel.
TEST_F(UpdateFrom7To8, FallbackHostsServeEveryFetchAndAreCapped) {
    const std::string refused = "http://127.0.0.1:9";
    web->SetCheckVersionAnswer(R"({"url":")" + refused + R"(","urls":[")" + refused + "/a" + R"(",")" + web->url() +
                               R"("]})");
    PlayerRun run = RunPlayer(UntilGameOrPanel());
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(run.Logs("LoadRemoteVersion failed on resource host 2, trying host 3")) << run.Transcript();
    EXPECT_TRUE(run.Logs("the remote manifest could not be fetched from resource host 2, trying host 3"))
        << run.Transcript();
    EXPECT_TRUE(HasVersion(8));

    SCOPED_TRACE("thousands of hosts that refuse");
    PlacePersistent(7);
    std::string many = R"({"url":")" + refused + R"(","urls":[)";
    for (int i = 0; i < 2000; ++i) many += (i ? ",\"" : "\"") + refused + "/h" + std::to_string(i) + "\"";
    many += "]}";
    web->SetCheckVersionAnswer(many);
    RunOptions options = e2e::UntilGameOrPanel({"访问远端版本号失败"});
    PlayerRun capped = RunPlayer(options);
    EXPECT_TRUE(capped.Shows("访问远端版本号失败")) << capped.Transcript();
    EXPECT_TRUE(capped.Logs("1996 more resource hosts are ignored; the first 4 are used")) << capped.Transcript();
    EXPECT_EQ(capped.LogCount("LoadRemoteVersion failed on resource host"), 4) << capped.Transcript();
}

// With more resource hosts in the version-check answer, a file that fails on
// one is fetched from the next before it counts as a failed try.
TEST_F(UpdateFrom7To8, AFileThatFailsOnOneHostComesFromTheNext) {
    FaultServer backup(server.string());
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"(","urls":[")" + web->url() + R"(","ftp://x/",")" +
                               backup.url() + R"("]})");
    web->InjectFault(std::string("/8/") + kFaulted, Fault::ServerError);
    PlayerRun run = RunPlayer(UntilGameOrPanel());
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(HasVersion(8));
    EXPECT_EQ(run.LogCount(std::string("download of ") + kFaulted + " failed (attempt "), 0) << run.Transcript();
    EXPECT_TRUE(run.Logs(std::string("download of ") + kFaulted + " from resource host 1 failed, trying host 2"))
        << run.Transcript();
    EXPECT_TRUE(run.Logs("a resource host with the scheme \"ftp\" is left out")) << run.Transcript();
    EXPECT_EQ(backup.RequestedPaths(), std::vector<std::string>{std::string("/8/") + kFaulted});

    SCOPED_TRACE("failing everywhere");
    PlacePersistent(7);
    backup.InjectFault(std::string("/8/") + kFaulted, Fault::NotFound);
    PlayerRun failed = RunPlayer(UntilGameOrPanel());
    ExpectStoppedAt7(failed);
    EXPECT_EQ(failed.LogCount(std::string("download of ") + kFaulted + " failed (attempt "), 3) << failed.Transcript();
    EXPECT_EQ(backup.RequestCount(std::string("/8/") + kFaulted), 4) << "one more on the backup for each try";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Killed, or stopped as a person closes the client: the body in flight stays
// for the next start, which asks only for the rest.
TEST_F(Resume, AStoppedPlayerContinuesTheFileAtTheNextStart) {
    const std::string path = std::string("/8/") + kLarge;
    const fs::path part = PartPath(kLarge);
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
        fs::remove_all(data);
        web->SetDelay(path, std::chrono::milliseconds(4000));
        RunOptions kill;
        kill.stopAt = {};
        kill.stopSignal = signal;
        kill.stopWhen = [&] {
            std::error_code ec;
            return fs::file_size(part, ec) >= (1u << 20) && !ec;
        };
        PlayerRun killed = RunPlayer(kill);
        ASSERT_TRUE(killed.stopped) << killed.Transcript();
        const auto kept = fs::file_size(part);

        web->SetDelay(path, std::chrono::milliseconds(0));
        web->ClearRequests();
        PlayerRun restarted = RunPlayer();
        ASSERT_TRUE(restarted.Logs("[info] game version 3\n")) << restarted.Transcript();
        EXPECT_TRUE(HasVersion(8)) << restarted.Transcript();
        EXPECT_EQ(web->RangeHeaders(path), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
        EXPECT_EQ(web->BytesSent(path), (2u << 20) - kept) << "more than the rest of the file was sent";
    }
}

// A validator planted on a kept part goes out as a header only when a
// header may carry it; otherwise the part starts over.
TEST_F(Resume, APlantedValidatorIsNeverSent) {
    const std::string path = std::string("/8/") + kLarge;
    const fs::path part = PartPath(kLarge);
    WriteFile(part, ServerText(8, kLarge).substr(0, 1 << 20));
    const std::string source = web->url() + path;
    const std::string validator = "\"v\"\r\nX-Injected: yes";
    ASSERT_EQ(setxattr(part.c_str(), "user.hotstart.source", source.data(), source.size(), 0), 0);
    ASSERT_EQ(setxattr(part.c_str(), "user.hotstart.validator", validator.data(), validator.size(), 0), 0);
    PlayerRun run = RunPlayer();
    ASSERT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(run.Logs("has a validator no header may carry: it starts over")) << run.Transcript();
    EXPECT_EQ(web->RangeHeaders(path), std::vector<std::string>{""}) << "the planted part was continued";
    EXPECT_TRUE(HasVersion(8));
}

}  // namespace
}  // namespace e2e
