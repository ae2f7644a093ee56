// `hotstart demo` as a user runs it: the first run updates the sample from
// the packaged version 1 to the served version 3 and the game greets as
// version 3; the second run fetches nothing. The summary after each run
// says what happened.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/DiffRes.h"

using namespace hotstart;

namespace fs = std::filesystem;

namespace {

ProcessResult RunDemo(const fs::path& demo) {
    return RunProcess({HOTSTART_TOOL, "demo", "--demo-dir", demo.string(), "--player", HOTSTART_PLAYER, "--yes",
                       "--ui", "lines", "--run-seconds", "3"},
                      90);
}

TEST(Demo, UpdatesToTheLastVersionAndSaysWhatItFetched) {
    TempDir dir;
    const fs::path demo = dir.path() / "demo";
    fs::create_directories(demo);
    for (const char* part : {"app", "resources", "keys"}) {
        fs::copy(fs::path(HOTSTART_DEMO_DIR) / part, demo / part, fs::copy_options::recursive);
    }

    ProcessResult first = RunDemo(demo);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    // Each later version carries its own changes: the UI, the greeting and the code.
    const DiffMap packaged = DiffRes::ReadJson(ReadWholeFile(demo / "app/AssetBundles/diffJson.json"));
    const std::string published = ReadWholeFile(demo / "server/3/diffJson.json");
    std::vector<std::string> changed;
    // The manifest twice, to plan and to store, both times as the server's
    // gzip copy that a player asks for, and the signed release record.
    std::int64_t bytes = std::int64_t(2 * fs::file_size(demo / "server/3/diffJson.json.gz")) +
                         std::int64_t(ReadWholeFile(demo / "server/3/release.json").size());
    for (const auto& entry : DiffRes::ReadJson(published)) {
        const auto before = packaged.Find(entry.key);
        if (entry.key == "diffJson.json" || (before && before->md5 == entry.value.md5)) continue;
        changed.push_back(entry.key);
        bytes += entry.value.lenth;
    }
    for (const char* bundle : {"ui/uiupdate.assetbundle", "game/game.assetbundle", "hotdate/hotdll.assetbundle"}) {
        EXPECT_NE(std::find(changed.begin(), changed.end(), bundle), changed.end()) << bundle << " is version 1's";
    }
    EXPECT_NE(first.out.find("ui: UIUpdate.title = Welcome to the hotstart sample game (version 3)"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("demo: version 1 before, 3 after\n"), std::string::npos) << first.out;
    EXPECT_NE(ReadWholeFile(demo / "data/player.log").find("the release record of version 3 checks out"),
              std::string::npos);
    // changed holds res_version.bytes; the manifest is fetched twice, the record once; the
    // patch index with the plan, where version 3 has one. A changed file whose
    // packaged copy is the base of one of its patches comes as that patch
    // (the packaged version 1 may equal version 2's copy, where the build of
    // the two game images is the same).
    std::size_t fetches = changed.size() + 3;
    if (const fs::path index = demo / "server/3/patches.hotstart-patch"; fs::exists(index)) {
        fetches += 1;
        bytes += std::int64_t(fs::file_size(index));
        std::istringstream lines(ReadWholeFile(index));
        std::string line;
        std::getline(lines, line);  // the format's name
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string md5, base, length, patchMd5, path;
            std::getline(fields, md5, '\t');
            std::getline(fields, base, '\t');
            std::getline(fields, length, '\t');
            std::getline(fields, patchMd5, '\t');
            std::getline(fields, path);
            const auto packagedCopy = packaged.Find(path);
            if (!packagedCopy || packagedCopy->md5 != base) continue;
            bytes += std::stoll(length) - std::int64_t(fs::file_size(demo / "server/3" / path));
        }
    }
    EXPECT_NE(first.out.find(fmt::format("demo: fetched {} files, {:.1f} KiB, the last ", fetches,
                                         double(bytes) / 1024.0)),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("demo: the game says: Welcome to the hotstart sample game (version 3)\n"),
              std::string::npos)
        << first.out;
    EXPECT_LT(first.out.find("demo: the player exited with 0"), first.out.find("demo: version 1 before"));

    ProcessResult second = RunDemo(demo);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    // Current: only the release record, which every start checks.
    EXPECT_NE(second.out.find("demo: version 3 before, 3 after\ndemo: fetched 1 files, "), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("demo: the game says: Welcome to the hotstart sample game (version 3)\n"),
              std::string::npos)
        << second.out;
}

}  // namespace
