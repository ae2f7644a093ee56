/*
 * Runs the update flow end to end against real processes: a copied demo app and a local server
 * live in one temporary folder, a publishing tool fills the served folder, and the player runs as
 * a child whose output and requests are collected into a PlayerRun. The helpers that place files
 * in the data folder read the published and packaged manifests, so publishing and packaging come
 * before placing. The checks afterwards compare the data folder with those same manifests. Set-up
 * steps report failure by throwing, while the checks return assertion results that name the files
 * at fault.
 */
#include "e2e/update_fixture.h"

#include "util/BinaryPatch.h"

#include <set>
#include <tuple>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/log_capture.h"

using namespace hotstart;

namespace e2e {

namespace {

// These two names are treated apart from the other files throughout: they are stored last, left
// out of the changed files and compared in order among the fetches.
constexpr const char* kManifest = "diffJson.json";
constexpr const char* kVersionFile = "res_version.bytes";

// Replaces the first occurrence only. A missing text throws, so a demo file that no longer holds
// the expected setting stops the test at set-up instead of letting it run with the wrong
// configuration.
void ReplaceInFile(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = ReadWholeFile(path);
    auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error(path.string() + " does not hold " + from);
    text.replace(at, from.size(), to);
    WriteFile(path, text);
}

// A line of the output holds one of the texts and has been written to its end.
bool HasCompleteLine(const std::string& output, const std::vector<std::string>& texts) {
    // Looking at the first occurrence of a text is enough: if no newline follows it, none follows
    // a later one either. Waiting for the newline keeps a run from being stopped on a half-written
    // line.
    for (const auto& text : texts) {
        auto at = output.find(text);
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which the digest and length comparisons depend on; an
    // existing file is replaced whole.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path DemoDir() { return fs::path(HOTSTART_DEMO_DIR); }
fs::path DemoResources(int demoVersion) { return DemoDir() / "resources" / ("v" + std::to_string(demoVersion)); }

std::string RandomBytes(std::size_t size, unsigned seed) {
    // The C++ standard fixes the sequence of mt19937 for a given seed, so contents and digests
    // repeat from run to run.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = char(generator() & 0xff);
    return bytes;
}

// Counts occurrences that do not overlap, going on behind each match. The text must not be empty,
// because the search advances by its length.
int PlayerRun::LogCount(std::string_view text) const {
    int count = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++count;
    return count;
}

std::vector<std::string> PlayerRun::Fetched(int version) const {
    // The slash on both sides keeps versions apart: for 8 the prefix is "/8/", which matches
    // "/8/extra/a.bin" (giving "extra/a.bin") but not "/80/extra/a.bin". Repeated requests stay in
    // the list, so a test can count them.
    const std::string prefix = "/" + std::to_string(version) + "/";
    std::vector<std::string> out;
    for (const auto& path : requests) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string relative = path.substr(prefix.size());
        if (relative != hotstart::BinaryPatch::kIndexName) out.push_back(std::move(relative));
    }
    return out;
}

std::string PlayerRun::Transcript() const {
    std::ostringstream text;
    text << "\n--- player: " << Describe(status) << (stopped ? " (stopped by the test)" : "")
         << (timedOut ? " (killed after the time-out)" : "") << "\n--- requests:";
    for (const auto& path : requests) text << " " << path;
    text << "\n--- stdout:\n" << out << "--- stderr:\n" << err << "---\n";
    return text.str();
}

// Members are initialised in the order the class declares them: temp comes before the paths built
// on it, and data before resourceRoot and staging. The data folder is only named here, not
// created, so a test starts like a first installation.
UpdateTest::UpdateTest()
    : app(temp.path() / "app"),
      data(temp.path() / "data"),
      resourceRoot(data / "AssetBundles"),
      staging(data / "update-staging"),
      server(temp.path() / "server") {
    fs::create_directories(server);
    fs::copy(DemoDir() / "app", app, fs::copy_options::recursive);
    // The server has to exist before the app is configured, since its URL goes both into the
    // channel file and into the answer to the version check. That answer sends the player back to
    // the same server for its files.
    web = std::make_unique<FaultServer>(server.string());
    ReplaceInFile(app / "channel_myConfig.xml", "http://127.0.0.1:9/check_version", web->url() + "/check_version");
    // Only the platforms "kya" and "kyas" show the splash and its transition.
    ReplaceInFile(app / "host.json", "\"kya\"", "\"desktop\"");
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"("})");
}

// Undoes only the platform change; the channel file still points to the test server.
void UpdateTest::UseShippedHost() {
    fs::copy_file(DemoDir() / "app" / "host.json", app / "host.json", fs::copy_options::overwrite_existing);
}

void UpdateTest::WriteServerFile(const std::string& relative, std::string_view bytes) {
    WriteFile(server / relative, bytes);
}

void UpdateTest::Publish(const fs::path& resources, int version, const std::vector<std::string>& extraArgs) {
    PublishTo(server, resources, version, extraArgs);
}

void UpdateTest::PublishTo(const fs::path& serverFolder, const fs::path& resources, int version,
                           const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = {HOTSTART_TOOL, "publish", "--resources", resources.string(), "--server",
                                     serverFolder.string(), "--res-version", std::to_string(version)};
    // Extra arguments come after the standard ones. A tool that does not exit with 0 throws with
    // its output, so a test never goes on with a version that failed to publish.
    if (!publishPatches) argv.push_back("--no-patches");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto result = RunTool(argv, temp.path());
    if (!result.status.Exited(0)) {
        throw std::runtime_error("publish " + std::to_string(version) + ": " + Describe(result.status) + "\n" +
                                 result.output);
    }
}

// The content is that of demo version 1 whatever number is given, so a package "9" still carries
// the code of demo version 1. Publishing goes to a scratch folder, which keeps the package from
// turning up as a version on the test server.
void UpdateTest::SetPackagedVersion(int version) {
    const fs::path scratch = temp.path() / ("packaged-" + std::to_string(version));
    PublishTo(scratch, DemoResources(1), version, {"--app-out", (app / "AssetBundles").string()});
    fs::remove_all(scratch);
}

// Needs the version published and the package set first, as both manifests are read. Nothing is
// deleted: files already in the folder that this call does not write stay as they are.
void UpdateTest::PlacePersistent(int version, bool everyFile) {
    const DiffMap remote = ServerManifest(version);
    const DiffMap packaged = PackagedManifest();
    std::vector<std::string> last;
    for (const auto& entry : remote) {
        // Put aside so that they are written after the files they describe, in the order the
        // manifest lists them.
        if (entry.key == kManifest || entry.key == kVersionFile) {
            last.push_back(entry.key);
            continue;
        }
        // A file the package does not have, or has with another digest, must be in the data
        // folder; an equal one can be read from the package and is written only with everyFile.
        const auto before = packaged.Find(entry.key);
        if (everyFile || !before || before->md5 != entry.value.md5) {
            WriteFile(resourceRoot / entry.key, ServerText(version, entry.key));
        }
    }
    for (const auto& key : last) WriteFile(resourceRoot / key, ServerText(version, key));
}

fs::path UpdateTest::MakeResources(const std::string& name, int demoVersion,
                                   const std::vector<std::pair<std::string, std::string>>& extras) {
    const fs::path folder = temp.path() / "resources" / name;
    // The recursive copy creates the target folder but not its parents. Each name can be used once
    // per test, because copying onto existing files throws without an overwrite option.
    fs::create_directories(folder.parent_path());
    fs::copy(DemoResources(demoVersion), folder, fs::copy_options::recursive);
    // Written after the copy, so an extra may also replace a file of the demo.
    for (const auto& [relative, bytes] : extras) WriteFile(folder / relative, bytes);
    return folder;
}

void UpdateTest::WritePersistentFile(const std::string& relative, std::string_view bytes) {
    WriteFile(resourceRoot / relative, bytes);
}

// The path must use forward slashes and no "./", since PersistentFiles looks it up in the form it
// derives from the folder. PersistentText still returns such a file.
void UpdateTest::PlaceUnlistedFile(const std::string& relative, const std::string& content) {
    WritePersistentFile(relative, content);
    unlisted_.insert(relative);
}

PlayerRun UpdateTest::RunPlayer(const RunOptions& options) {
    // Each run gets its own output files, so a stop text left by an earlier run cannot end this
    // one.
    const int number = ++runs_;
    const fs::path outFile = temp.path() / ("player-" + std::to_string(number) + ".out");
    const fs::path errFile = temp.path() / ("player-" + std::to_string(number) + ".err");
    char seconds[32];
    // "%g" gives the short form: 60 becomes "60" and 0.5 stays "0.5".
    std::snprintf(seconds, sizeof seconds, "%g", options.runSeconds);
    std::vector<std::string> argv = {HOTSTART_PLAYER, "--app", app.string(),   "--data",        data.string(),
                                     "--ui",          "lines", options.answer, "--run-seconds", seconds};
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());

    // Cleared before the player starts, so that the requests collected at the end belong to this
    // run alone.
    web->ClearRequests();
    PlayerRun run;
    {
        ChildProcess player(argv, outFile, errFile);
        // The bound only keeps a hung player from hanging the suite.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(int(options.runSeconds * 1000)) + std::chrono::seconds(30);
        while (player.running()) {
            // stopWhen is asked first and on every round until the run ends, so a test can also
            // use it as a hook for work during the run. The log and the window output are both
            // searched for the stop texts.
            if ((options.stopWhen && options.stopWhen()) ||
                (!options.stopAt.empty() && (HasCompleteLine(ReadWholeFile(errFile), options.stopAt) ||
                                             HasCompleteLine(ReadWholeFile(outFile), options.stopAt)))) {
                run.stopped = true;
                player.Kill(options.stopSignal);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                run.timedOut = true;
                player.Kill(SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        // A player that ignores the stop signal for ten seconds is killed. The second wait then
        // collects the status; if that runs out too, a default ExitStatus is returned rather than
        // an exception.
        if (!player.Wait(std::chrono::seconds(10))) player.Kill(SIGKILL);
        run.status = player.Wait(std::chrono::seconds(10)).value_or(ExitStatus{});
    }
    // Read after the player has ended, so lines written between the stop text and the exit are
    // included.
    run.out = ReadWholeFile(outFile);
    run.err = ReadWholeFile(errFile);
    run.requests = web->RequestedPaths();
    return run;
}

DiffMap UpdateTest::ServerManifest(int version) const {
    LogCapture quiet;  // the refusals of the keys a test planted are the client's to log
    return DiffRes::ReadJson(ServerText(version, kManifest));
}

std::string UpdateTest::ServerText(int version, const std::string& relative) const {
    return ReadWholeFile(server / std::to_string(version) / relative);
}

DiffMap UpdateTest::PackagedManifest() const {
    return DiffRes::ReadJson(ReadWholeFile(app / "AssetBundles" / kManifest));
}

std::vector<std::string> UpdateTest::ChangedFiles(int version, const DiffMap& from) const {
    std::vector<std::string> out;
    for (const auto& entry : ServerManifest(version)) {
        if (entry.key == kManifest || entry.key == kVersionFile) continue;
        // Files that exist only in `from` are not reported: the walk is over the published
        // version's entries, so a removal never counts as a change.
        const auto before = from.Find(entry.key);
        if (!before || before->md5 != entry.value.md5) out.push_back(entry.key);
    }
    return out;
}

RunOptions UntilGameOrPanel(std::initializer_list<const char*> messages) {
    RunOptions options;
    options.stopAt = {"[info] game version"};
    // Each message is matched as the beginning of the tip, so it may be cut short; the run still
    // waits for the end of that line.
    for (const char* message : messages) options.stopAt.push_back(std::string("ui: UIUpdate.updateTip = ") + message);
    return options;
}

::testing::AssertionResult SameFetches(const std::vector<std::string>& fetched,
                                       const std::vector<std::string>& expected) {
    auto heldBack = [](const std::string& path) {
        return path.find(kManifest) != std::string::npos || path.find(kVersionFile) != std::string::npos;
    };
    // The plan's manifest first; then every fetch in any order, but the
    // held-back files (one at a time on their lane) in theirs.
    auto split = [&](const std::vector<std::string>& list) {
        // An empty list gives 0 here, so the iterators below stay in range and two empty lists
        // compare equal.
        const std::size_t first = std::min<std::size_t>(1, list.size());
        std::vector<std::string> head(list.begin(), list.begin() + std::ptrdiff_t(first));
        // A multiset ignores order but keeps duplicates, so a file fetched twice does not pass for
        // one fetched once. For the manifest, b, a, manifest, version file, swapping a and b
        // changes nothing, while swapping the last two changes `held` and fails.
        std::multiset<std::string> rest(list.begin() + std::ptrdiff_t(first), list.end());
        std::vector<std::string> held;
        std::copy_if(list.begin() + std::ptrdiff_t(first), list.end(), std::back_inserter(held), heldBack);
        return std::tuple(head, rest, held);
    };
    if (split(fetched) == split(expected)) return ::testing::AssertionSuccess();
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& path : list) out += " " + path;
        return out;
    };
    return ::testing::AssertionFailure() << "fetched:" << join(fetched) << "\nexpected (after the first in any order, the held-back files in theirs):"
                                         << join(expected);
}

std::vector<std::string> UpdateTest::UpdateFetches(int version, const DiffMap& from) const {
    // The manifest is listed twice on purpose: once to plan from and once as a held-back file.
    // With "a" as the only change the list is manifest, "a", manifest, version file.
    std::vector<std::string> out = {kManifest};
    for (auto& path : ChangedFiles(version, from)) out.push_back(std::move(path));
    out.push_back(kManifest);
    out.push_back(kVersionFile);
    return out;
}

std::map<std::string, std::string> UpdateTest::PersistentFiles() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // Before the first update there may be no folder at all; that counts as no files, not as an
    // error.
    if (!fs::is_directory(resourceRoot, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(resourceRoot)) {
        if (!entry.is_regular_file()) continue;
        // Relative paths with forward slashes have the same form as the manifest keys they are
        // looked up by.
        std::string relative = entry.path().lexically_relative(resourceRoot).generic_string();
        if (unlisted_.count(relative)) continue;
        files[relative] = ReadWholeFile(entry.path());
    }
    return files;
}

std::optional<std::string> UpdateTest::PersistentText(const std::string& relative) const {
    std::error_code ec;
    // An absent file gives nullopt, which keeps it apart from an existing empty one.
    if (!fs::is_regular_file(resourceRoot / relative, ec)) return std::nullopt;
    return ReadWholeFile(resourceRoot / relative);
}

std::optional<std::string> UpdateTest::StagedText(const std::string& relative) const {
    std::error_code ec;
    if (!fs::is_regular_file(staging / "files" / relative, ec)) return std::nullopt;
    return ReadWholeFile(staging / "files" / relative);
}

::testing::AssertionResult UpdateTest::NoBadFile(const std::vector<int>& versions) const {
    std::vector<std::pair<std::string, DiffMap>> manifests;
    for (int version : versions) manifests.push_back({ServerText(version, kManifest), ServerManifest(version)});
    std::string problems;
    for (const auto& [relative, bytes] : PersistentFiles()) {
        const std::string md5 = DiffRes::GetFileMD5((resourceRoot / relative).string());
        bool good = false;
        // One matching version is enough for each file, so with {7, 8} a mix of files from both
        // passes. HasVersion gives a single version to rule that out.
        for (const auto& [text, manifest] : manifests) {
            if (relative == kManifest) {
                good = good || bytes == text;
            } else if (const auto item = manifest.Find(relative)) {
                good = good || (std::int64_t(bytes.size()) == item->lenth && item->md5 == md5);
            }
        }
        if (!good) problems += "\n  " + relative + " (" + std::to_string(bytes.size()) + " bytes, md5 " + md5 + ")";
    }
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "persistent files that no manifest of these versions lists so:" << problems;
}

::testing::AssertionResult UpdateTest::HasVersion(int version) const {
    if (auto result = NoBadFile({version}); !result) return result;
    const auto files = PersistentFiles();
    std::string missing;
    // A file equal to the packaged one may be absent, since the package supplies it. The
    // comparison uses the package as it is now, so a later SetPackagedVersion changes what is
    // required.
    for (const auto& path : ChangedFiles(version, PackagedManifest())) {
        if (!files.count(path)) missing += " " + path;
    }
    for (const char* path : {kManifest, kVersionFile}) {
        if (!files.count(path)) missing += std::string(" ") + path;
    }
    if (!missing.empty()) return ::testing::AssertionFailure() << "version " << version << " lacks:" << missing;
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
