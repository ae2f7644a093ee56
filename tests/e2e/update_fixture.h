#pragma once
// The update flow as a player sees it: a copy of the demo app, a data folder,
// a served folder of published versions and the player run as a process.
//
//   class MyTest : public UpdateTest {};
//   TEST_F(MyTest, Updates) {
//       SetPackagedVersion(5);                       // the app's AssetBundles say 5
//       Publish(DemoResources(3), 7);                // the server offers 7
//       PlayerRun run = RunPlayer();                 // until "game version", then stopped
//       EXPECT_TRUE(run.Logs("安装一个新版本，但是不是最新")) << run.Transcript();
//       EXPECT_TRUE(HasVersion(7));
//   }
//
// The app copy's host names a platform without a splash (runs are shorter);
// UseShippedHost() puts the demo's own host file back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/child_process.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "util/DiffRes.h"

namespace e2e {

namespace fs = std::filesystem;

// Whether the fetches of a run are `expected` as a parallel download makes
// them: the same requests; the first one (the manifest to plan from) first,
// the rest in any order, but the held-back files (any path holding
// "diffJson.json" or "res_version.bytes") among themselves in the expected
// order.
::testing::AssertionResult SameFetches(const std::vector<std::string>& fetched,
                                       const std::vector<std::string>& expected);

// The demo build: resources/vN (N = 1, 2, 3) and app/.
fs::path DemoDir();
fs::path DemoResources(int demoVersion);
// Creates the folders; throws when the file cannot be written.
void WriteFile(const fs::path& path, std::string_view bytes);
// The same bytes for the same seed.
std::string RandomBytes(std::size_t size, unsigned seed);

struct RunOptions {
    // The player is stopped (SIGTERM) once a complete line of its output
    // holds one of these texts; none: it runs until it quits.
    std::vector<std::string> stopAt = {"[info] game version"};
    // Or once this holds (asked every few milliseconds).
    std::function<bool()> stopWhen;
    int stopSignal = SIGTERM;
    double runSeconds = 60;
    std::string answer = "--yes";
    std::vector<std::string> extraArgs;
};

// Options that run the player until the game reports its version or the
// update window shows a panel with one of these messages (the size question
// is answered by --yes and so never ends the run).
RunOptions UntilGameOrPanel(std::initializer_list<const char*> messages);

struct PlayerRun {
    ExitStatus status;  // the stop signal when the test stopped it
    bool stopped = false;
    bool timedOut = false;
    std::string out;                    // window lines
    std::string err;                    // log lines
    std::vector<std::string> requests;  // paths the server saw during the run, in order

    bool Shows(std::string_view text) const { return out.find(text) != std::string::npos; }
    bool Logs(std::string_view text) const { return err.find(text) != std::string::npos; }
    int LogCount(std::string_view text) const;
    // Paths requested under /N/, without that prefix, in order; the patch
    // index, asked for with every plan, left out (`requests` has it).
    std::vector<std::string> Fetched(int version) const;
    std::string Transcript() const;
};

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest();

    // Publishes a resource folder as version N; the base res_version.bytes
    // then names N. The set-up helpers throw when a step fails.
    void Publish(const fs::path& resources, int version, const std::vector<std::string>& extraArgs = {});
    // The packaged app's version file and manifest become version A of the
    // demo's version 1 resources (the files it ships).
    void SetPackagedVersion(int version);
    // The data folder as an update from the package to published version N
    // leaves it: every file whose digest differs from the packaged manifest
    // (with `everyFile`, every file), then the manifest and the version file.
    void PlacePersistent(int version, bool everyFile = false);
    // A copy of the demo's resources with extra files (relative path, bytes).
    fs::path MakeResources(const std::string& name, int demoVersion,
                           const std::vector<std::pair<std::string, std::string>>& extras);
    void WritePersistentFile(const std::string& relative, std::string_view bytes);
    // Writes a file under the data folder's AssetBundles that no manifest
    // lists; the checks below skip it, and nothing may delete it.
    void PlaceUnlistedFile(const std::string& relative, const std::string& content);
    void UseShippedHost();
    void WriteServerFile(const std::string& relative, std::string_view bytes);

    PlayerRun RunPlayer(const RunOptions& options = {});

    hotstart::DiffMap ServerManifest(int version) const;
    std::string ServerText(int version, const std::string& relative) const;
    hotstart::DiffMap PackagedManifest() const;
    // The paths of version N's manifest whose digest differs from `from`'s,
    // in manifest order, without the manifest and the version file.
    std::vector<std::string> ChangedFiles(int version, const hotstart::DiffMap& from) const;
    // What an update to N fetches: the manifest to plan from, the changed
    // files, then the manifest and the version file.
    std::vector<std::string> UpdateFetches(int version, const hotstart::DiffMap& from) const;

    // Relative path -> bytes of every file of the data folder's AssetBundles
    // (the unlisted files and the temporary bodies excepted).
    std::map<std::string, std::string> PersistentFiles() const;
    std::optional<std::string> PersistentText(const std::string& relative) const;
    // A verified download waiting in the staging folder for the commit.
    std::optional<std::string> StagedText(const std::string& relative) const;
    // Where a body is written while it arrives.
    fs::path PartPath(const std::string& relative) const { return staging / "parts" / relative; }
    // Every persistent file is the file one of these versions' manifests
    // lists: same length and digest ("diffJson.json": the same text).
    ::testing::AssertionResult NoBadFile(const std::vector<int>& versions) const;
    // The data folder holds version N completely: no bad file, every changed
    // file against the package present, and N's version file.
    ::testing::AssertionResult HasVersion(int version) const;

    // Publish makes patches against earlier versions only where a test asks:
    // the others see whole files, as a version without patches serves them.
    bool publishPatches = false;

    TempDir temp;
    fs::path app;
    fs::path data;
    fs::path resourceRoot;  // data/AssetBundles
    fs::path staging;       // data/update-staging
    fs::path server;
    std::unique_ptr<FaultServer> web;

private:
    void PublishTo(const fs::path& serverFolder, const fs::path& resources, int version,
                   const std::vector<std::string>& extraArgs);

    int runs_ = 0;
    std::set<std::string> unlisted_;
};

}  // namespace e2e
