// The update stopped at every durable step: the player is killed as its
// k-th create, write, flush, rename or unlink of the data folder comes
// (HOTSTART_STOP_AT_STEP), for every k of an update of a few dozen files,
// the journal, the held-back files and the clean-up included. After each
// stop, a start with the update switched off runs exactly one version's
// files, and a start with a healthy server reaches the server's version with
// every file matching its digest. The power-cut variant also drops what was
// not flushed when the stop came: each file created or written since its
// last flush is cut to nothing.
//
// The steps are split into shards that ctest runs side by side.
// HOTSTART_STEP_STRIDE (1) takes every n-th step only, for slow builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr int kShards = 6;
// A file takes a few frames; short frames keep the runs short.
const std::vector<std::string> kFastFrames = {"--fps", "200"};

// The environment of the runs made while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// What a power cut keeps of the steps in the log: a file created or written
// since its last flush loses its bytes.
std::vector<fs::path> UnflushedFiles(const fs::path& stepLog) {
    std::map<std::string, bool> dirty;
    std::ifstream in(stepLog);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, path, to;
        words >> number >> kind >> path >> to;
        if (kind == "create" || kind == "write") {
            dirty[path] = true;
        } else if (kind == "flush") {
            dirty.erase(path);
        } else if (kind == "rename") {
            // A file, or a folder with the files beneath it.
            dirty.erase(to);
            for (auto it = dirty.lower_bound(to + "/"); it != dirty.end() && it->first.starts_with(to + "/");) {
                it = dirty.erase(it);
            }
            std::vector<std::string> moved;
            for (auto it = dirty.lower_bound(path); it != dirty.end() && it->first.starts_with(path);) {
                if (it->first == path || it->first[path.size()] == '/') {
                    moved.push_back(to + it->first.substr(path.size()));
                    it = dirty.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& name : moved) dirty[name] = true;
        } else if (kind == "unlink") {
            dirty.erase(path);
        }
    }
    std::vector<fs::path> out;
    for (const auto& [path, isDirty] : dirty) {
        std::error_code ec;
        if (isDirty && fs::is_regular_file(fs::symlink_status(path, ec))) out.push_back(path);
    }
    return out;
}

struct StepCase {
    bool powerCut;
    int shard;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << (c.powerCut ? "power cut" : "kill") << ", shard " << c.shard; }

class EveryStep : public UpdateTest, public ::testing::WithParamInterface<StepCase> {
protected:
    // Version 7 is stored; version 8 changes the code and 24 files, some in
    // folders that hold only folders: half of them are a few bytes off
    // version 7's and come as patches; one file of 7 comes under a new name
    // and is copied on the device.
    void SetUp() override {
        publishPatches = true;
        SetPackagedVersion(5);
        std::vector<std::pair<std::string, std::string>> seven, eight;
        for (int i = 0; i < 24; ++i) {
            const std::string name = i % 3 == 0 ? "deep/a/b/f" + std::to_string(i) + ".bin"
                                                : "extra/f" + std::to_string(i) + ".bin";
            seven.push_back({name, RandomBytes(4096 + 512 * i, unsigned(i))});
            std::string changed = seven.back().second;
            changed[std::size_t(97 * i) % changed.size()] ^= 0x11;
            eight.push_back({name, i % 2 == 0 ? changed : RandomBytes(4096 + 512 * i, unsigned(100 + i))});
        }
        eight.push_back({"extra/moved/f1.bin", seven[1].second});
        Publish(MakeResources("seven", 1, seven), 7);
        Publish(MakeResources("eight", 3, eight), 8);
    }

    void FreshData() {
        fs::remove_all(data);
        PlacePersistent(7);
    }

    // The steps of a whole update, counted by a run that is not stopped.
    int CountSteps() {
        FreshData();
        const fs::path log = temp.path() / "steps-all.log";
        {
            ScopedEnv trace("HOTSTART_STEP_LOG", log.string());
            RunOptions options;
            options.extraArgs = kFastFrames;
            PlayerRun run = RunPlayer(options);
            EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
            const auto fetched = run.Fetched(8);
            const auto patches = std::count_if(fetched.begin(), fetched.end(), [](const std::string& path) {
                return path.ends_with(".hotstart-patch");
            });
            EXPECT_GE(patches, 12) << run.Transcript();
            EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "extra/moved/f1.bin"), 0) << run.Transcript();
        }
        std::ifstream in(log);
        int steps = 0;
        bool folderMoved = false;  // extra/moved is new: it takes its place whole
        for (std::string line; std::getline(in, line);) {
            ++steps;
            folderMoved = folderMoved || (line.find(" rename ") != std::string::npos &&
                                          line.ends_with("/files/extra/moved " + (resourceRoot / "extra/moved").string()));
        }
        EXPECT_TRUE(folderMoved) << "no rename of the new folder in the steps";
        return steps;
    }

    // With the update switched off, the start runs the stored version whole.
    void ExpectOneVersionRuns(int step) {
        RunOptions offline;
        offline.extraArgs = {"--set", "isOpenUpdate=false", "--fps", "200"};
        PlayerRun run = RunPlayer(offline);
        const auto version = PersistentText("res_version.bytes");
        ASSERT_TRUE(version) << "step " << step;
        if (*version == ServerText(8, "res_version.bytes")) {
            EXPECT_TRUE(run.Logs("[info] game version 3\n")) << "step " << step << run.Transcript();
            EXPECT_TRUE(HasVersion(8)) << "step " << step;
        } else {
            EXPECT_EQ(*version, ServerText(7, "res_version.bytes")) << "step " << step;
            EXPECT_TRUE(run.Logs("[info] game version 1\n")) << "step " << step << run.Transcript();
            EXPECT_TRUE(HasVersion(7)) << "step " << step;
        }
    }
};

TEST_P(EveryStep, EndsInOneVersionAndThenTheServers) {
    const StepCase c = GetParam();
    const int steps = CountSteps();
    ASSERT_GT(steps, 100) << "an update of 24 files makes more durable steps than that";
    const char* strideText = std::getenv("HOTSTART_STEP_STRIDE");
    const int stride = strideText && *strideText ? std::max(1, std::atoi(strideText)) : 1;
    if (c.shard == 0) {
        std::cout << "durable steps of the update: " << steps << (c.powerCut ? " (power cut)" : "") << "\n";
    }
    int tried = 0;
    int cut = 0;  // files a power cut emptied, over the shard
    for (int step = 1 + c.shard * stride; step <= steps; step += kShards * stride) {
        SCOPED_TRACE("stopped at step " + std::to_string(step));
        FreshData();
        const fs::path log = temp.path() / ("steps-" + std::to_string(step) + ".log");
        {
            ScopedEnv stop("HOTSTART_STOP_AT_STEP", std::to_string(step));
            ScopedEnv trace("HOTSTART_STEP_LOG", log.string());
            RunOptions options;
            options.stopAt = {};
            options.extraArgs = kFastFrames;
            PlayerRun stopped = RunPlayer(options);
            ASSERT_EQ(stopped.status.signal, SIGKILL) << stopped.Transcript();
        }
        if (c.powerCut) {
            for (const fs::path& file : UnflushedFiles(log)) {
                fs::resize_file(file, 0);
                ++cut;
            }
        }
        ExpectOneVersionRuns(step);
        RunOptions healthy;
        healthy.extraArgs = kFastFrames;
        PlayerRun restarted = RunPlayer(healthy);
        ASSERT_TRUE(restarted.Logs("[info] game version 3\n")) << restarted.Transcript();
        EXPECT_TRUE(HasVersion(8)) << restarted.Transcript();
        EXPECT_FALSE(fs::exists(data / "update-journal.json"));
        EXPECT_FALSE(fs::exists(staging)) << "the staging folder outlives the commit";
        ++tried;
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(tried, 0);
    // Every step of a shard, a sixth of the update: some stop has bodies
    // that were not flushed yet (with a stride, the few taken may not).
    if (c.powerCut && stride == 1) EXPECT_GT(cut, 0) << "no stop of the shard had anything unflushed";
}

std::vector<StepCase> AllCases() {
    std::vector<StepCase> out;
    for (bool powerCut : {false, true}) {
        for (int shard = 0; shard < kShards; ++shard) out.push_back({powerCut, shard});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Stops, EveryStep, ::testing::ValuesIn(AllCases()), [](const auto& info) {
    return std::string(info.param.powerCut ? "PowerCut" : "Kill") + std::to_string(info.param.shard);
});

}  // namespace
}  // namespace e2e
