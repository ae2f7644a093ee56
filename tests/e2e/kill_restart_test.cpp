// The player killed (SIGKILL) at random moments of a download, then started
// again: whatever the moment, no file is ever bad, and the restart ends in
// the complete new version without fetching again what was already in place.
//
// HOTSTART_E2E_KILL_TRIALS sets the number of trials (20), HOTSTART_E2E_SEED
// the random seed (printed, so that a failing sequence can be replayed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr auto kFileDelay = std::chrono::milliseconds(20);
// A file takes a few frames; short frames keep the trials short.
const std::vector<std::string> kFastFrames = {"--fps", "200"};

unsigned EnvNumber(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text && *text ? unsigned(std::strtoul(text, nullptr, 10)) : fallback;
}

using KillDuringDownload = UpdateTest;

TEST_F(KillDuringDownload, EveryRestartEndsInTheCompleteVersion) {
    const unsigned trials = EnvNumber("HOTSTART_E2E_KILL_TRIALS", 20);
    const unsigned seed = EnvNumber("HOTSTART_E2E_SEED", std::random_device{}());
    std::cout << "kill trials: " << trials << ", seed " << seed << " (HOTSTART_E2E_SEED)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    SetPackagedVersion(5);
    std::vector<std::pair<std::string, std::string>> extras;
    for (int i = 0; i < 16; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "extra/f%02d.bin", i);
        extras.push_back({name, RandomBytes(24 * 1024, unsigned(100 + i))});
    }
    Publish(MakeResources("seven", 3, extras), 7);
    // The manifest fetched to plan from, then one request per file.
    const std::vector<std::string> plan = UpdateFetches(7, PackagedManifest());
    const int downloads = int(plan.size()) - 1;
    const std::string prefix = "/7/";
    auto requestsUnder7 = [&] {
        auto paths = web->RequestedPaths();
        return int(std::count_if(paths.begin(), paths.end(),
                                 [&](const std::string& p) { return p.compare(0, prefix.size(), prefix) == 0; }));
    };

    int interrupted = 0;
    int manifestsBeforeVersion = 0;
    for (unsigned trial = 1; trial <= trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " of seed " + std::to_string(seed));
        fs::remove_all(data);
        web->SetDelay(prefix, kFileDelay);
        // While the k-th file is on its way, or a moment after it arrived.
        const int k = std::uniform_int_distribution<int>(1, downloads)(random);
        const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
        std::optional<std::chrono::steady_clock::time_point> reached;
        RunOptions kill;
        kill.extraArgs = kFastFrames;
        kill.stopAt = {};
        kill.stopSignal = SIGKILL;
        kill.stopWhen = [&] {
            if (!reached && requestsUnder7() >= 1 + k) reached = std::chrono::steady_clock::now();
            return reached && std::chrono::steady_clock::now() - *reached >= after;
        };
        PlayerRun killed = RunPlayer(kill);
        ASSERT_TRUE(killed.stopped) << killed.Transcript();

        // Files at listed paths are whole; a temporary of the file being
        // written when the kill came may lie beside them.
        const DiffMap manifest = ServerManifest(7);
        const auto afterKill = PersistentFiles();
        for (const auto& [path, bytes] : afterKill) {
            const auto item = manifest.Find(path);
            if (!item) continue;
            const bool good = path == "diffJson.json"
                                  ? bytes == ServerText(7, path)
                                  : std::int64_t(bytes.size()) == item->lenth &&
                                        DiffRes::GetFileMD5((resourceRoot / path).string()) == item->md5;
            EXPECT_TRUE(good) << path << " is not the published file" << killed.Transcript();
        }
        const bool versionStored = afterKill.count("res_version.bytes") > 0;
        const bool manifestStored = afterKill.count("diffJson.json") > 0;
        if (versionStored) EXPECT_TRUE(HasVersion(7)) << "the version file came before the rest";
        interrupted += !versionStored;
        manifestsBeforeVersion += manifestStored && !versionStored;

        web->SetDelay(prefix, std::chrono::milliseconds(0));
        RunOptions restart;
        restart.extraArgs = kFastFrames;
        PlayerRun restarted = RunPlayer(restart);
        ASSERT_TRUE(restarted.Logs("[info] game version 3\n")) << restarted.Transcript();
        EXPECT_TRUE(HasVersion(7)) << restarted.Transcript();
        // Without a manifest of its own the data folder is not version 7's
        // to delete: what was in place stays and is not fetched again.
        if (!manifestStored) {
            auto fetched = restarted.Fetched(7);
            for (const auto& [path, bytes] : afterKill) {
                if (!manifest.contains(path)) continue;
                EXPECT_EQ(std::count(fetched.begin(), fetched.end(), path), 0)
                    << path << " was in place and was fetched again" << restarted.Transcript();
            }
        }
        if (HasFatalFailure()) return;
    }
    std::cout << "kills before the version file was stored: " << interrupted << " of " << trials
              << ", of them after the manifest: " << manifestsBeforeVersion << "\n";
}

}  // namespace
}  // namespace e2e
