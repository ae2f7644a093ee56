// `hotstart diff` and `hotstart promote`, with `publish --no-promote`: the
// staged release of a version and its rollback, on a real server folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/release.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace fs = std::filesystem;
using hotstart::tool::ReleaseFailure;

namespace {

// Runs the command line against a temporary server folder and checks exit codes, printed output
// and the files left behind. Tests publish numbered versions through `PublishFiles`, then call
// `diff` or `promote` on that folder and read the live version back with `Base`. A plain publish
// also moves the base file, while one with `--no-promote` leaves it for a later `promote`.
// GoogleTest builds a new fixture for each test, so version numbers can repeat between tests.
class ReleaseTest : public ::testing::Test {
protected:
    fs::path server() const { return dir.path() / "site"; }

    // Packs nothing: a resource folder as a pack leaves it, then published.
    CommandResult PublishFiles(int version, const std::map<std::string, std::string>& files,
                               std::vector<std::string> extra = {}) {
        // One folder per version, so nothing carries over: a file the caller leaves out of `files`
        // counts as removed from that version. Publishing the same number twice in a test would
        // find the first call's files still there.
        fs::path resources = dir.path() / ("res" + std::to_string(version));
        // Part of each published version with the same bytes, so it adds one to the unchanged
        // count of a diff.
        WriteFile(resources / "package_name.bytes", "Test");
        for (const auto& [path, bytes] : files) WriteFile(resources / path, bytes);
        std::vector<std::string> args = {"publish", "--resources", resources.string(), "--server", server().string(),
                                         "--res-version", std::to_string(version)};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCommand(args);
    }

    // Compared whole, so a stray newline or a leftover field in the base file fails the test.
    std::string Base() const { return ReadWholeFile(server() / "res_version.bytes"); }

    TempDir dir;
};

TEST_F(ReleaseTest, DiffListsAddedChangedAndRemovedFilesWithTheirSizes) {
    ASSERT_EQ(PublishFiles(1, {{"a.bytes", "1"}, {"ui/b.bytes", "22"}, {"ui/c.bytes", "333"}, {"same.bytes", "s"}}).code, 0);
    ASSERT_EQ(PublishFiles(2, {{"a.bytes", "1"}, {"ui/b.bytes", "2222"}, {"d e#f.bytes", "4"}, {"same.bytes", "s"}}).code, 0);
    // Same size, other bytes: changed too.
    ASSERT_EQ(PublishFiles(3, {{"a.bytes", "9"}}).code, 0);

    auto text = RunCommand({"diff", "--server", server().string(), "--from", "1", "--to", "2"});
    ASSERT_EQ(text.code, 0) << text.err;
    // Files are compared by path. Unchanged are a.bytes, same.bytes and package_name.bytes; the
    // download is the new sizes of what was added and changed, 1 + 4 = 5. Removed bytes cost
    // nothing, and no patch was published, so the patched total is 5 too.
    EXPECT_EQ(text.out,
              "added    d e#f.bytes 1\n"
              "changed  ui/b.bytes 2 -> 4\n"
              "removed  ui/c.bytes 3\n"
              "1 added (1 bytes), 1 changed (4 bytes), 1 removed (3 bytes), 3 unchanged; a client downloads 5 bytes\n"
              "with patches: 5 bytes (0 files as patches, 0 copied on the device)\n");

    auto json = RunCommand({"diff", "--server", server().string(), "--from", "2", "--to", "3", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["from"], 2);
    EXPECT_EQ(parsed["to"], 3);
    EXPECT_EQ(parsed["added"], nlohmann::json::array());
    EXPECT_EQ(parsed["changed"], nlohmann::json::parse(R"([{"file": "a.bytes", "fromSize": 1, "toSize": 1}])"));
    // JSON arrays compare in order, so this also pins the sorting by path.
    EXPECT_EQ(parsed["removed"], nlohmann::json::parse(R"([{"file": "d e#f.bytes", "size": 1},
        {"file": "same.bytes", "size": 1}, {"file": "ui/b.bytes", "size": 4}])"));
    EXPECT_EQ(parsed["unchanged"], 1) << "package_name.bytes";
    EXPECT_EQ(parsed["bytesToFetch"], 1);
}

// Without --from: what a device at each earlier version fetches, patches
// and local copies counted as the update uses them.
TEST_F(ReleaseTest, DiffFromEachEarlierVersionCountsPatchesAndLocalCopies) {
    std::string big(64 * 1024, '\0');
    // A fixed formula gives the same varied bytes on each run: index 0 gives 0, index 1 gives 239.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 11);
    const std::string moved(3000, 'm');
    ASSERT_EQ(PublishFiles(1, {{"big.bytes", big}, {"old/m.bytes", moved}}).code, 0);
    big[100] ^= 1;
    ASSERT_EQ(PublishFiles(2, {{"big.bytes", big}}).code, 0);
    // Version 3 now differs from version 2 in one byte and from version 1 in two, with the size
    // still 65536.
    big[50000] ^= 1;
    ASSERT_EQ(PublishFiles(3, {{"big.bytes", big}, {"new/m.bytes", moved}}, {"--patch-versions", "1"}).code, 0);

    auto json = RunCommand({"diff", "--server", server().string(), "--to", "3", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    auto diffs = nlohmann::json::parse(json.out);
    ASSERT_EQ(diffs.size(), 2u);
    // From 1: no patch against 1 (only the last version's); the moved file is copied.
    EXPECT_EQ(diffs[0]["from"], 1);
    // Both files whole: 65536 + 3000 = 68536. With local copies the 3000 drop out, because version
    // 1 holds the same bytes under old/m.bytes.
    EXPECT_EQ(diffs[0]["bytesToFetch"], big.size() + moved.size());
    EXPECT_EQ(diffs[0]["bytesWithPatches"], big.size());
    EXPECT_EQ(diffs[0]["copied"], 1);
    EXPECT_EQ(diffs[0]["patched"], 0);
    // From 2: the patch.
    EXPECT_EQ(diffs[1]["from"], 2);
    EXPECT_EQ(diffs[1]["patched"], 1);
    // Version 2 has no copy of m.bytes, so the limit of 6553 bytes has to hold its 3000 bytes as
    // well as the patch.
    EXPECT_LT(diffs[1]["bytesWithPatches"].get<std::int64_t>(), std::int64_t(big.size() / 10));

    auto text = RunCommand({"diff", "--server", server().string(), "--to", "3"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("from 1 to 3: 2 files, 68536 bytes whole, with patches: 65536 bytes (0 files as patches, "
                            "1 copied on the device)\n"),
              std::string::npos)
        << text.out;
}

TEST_F(ReleaseTest, NoPromoteStagesAVersionThatPromoteReleasesAndAnEarlierOneRollsBack) {
    ASSERT_EQ(PublishFiles(6, {{"a.bytes", "six"}}).code, 0);
    auto staged = PublishFiles(7, {{"a.bytes", "seven"}}, {"--force-version", "3", "--package-url",
                                                           "https://example.invalid/app.apk", "--no-promote"});
    ASSERT_EQ(staged.code, 0) << staged.err;
    EXPECT_NE(staged.out.find("res_version.bytes: \"6\" (not changed; `hotstart promote --server"), std::string::npos)
        << staged.out;
    EXPECT_EQ(Base(), "6");
    EXPECT_EQ(ReadWholeFile(server() / "7/a.bytes"), "seven");

    // Only the version is given here: the force version and package URL must come from what the
    // staged publish stored.
    auto promoted = RunCommand({"promote", "--server", server().string(), "--res-version", "7"});
    ASSERT_EQ(promoted.code, 0) << promoted.err;
    EXPECT_EQ(promoted.out, "res_version.bytes: \"6\" -> \"7|3|https://example.invalid/app.apk\"\n");
    EXPECT_EQ(Base(), "7|3|https://example.invalid/app.apk");

    // Going back restores the base file of version 6 alone; the force version and URL of 7 must
    // not linger.
    auto back = RunCommand({"promote", "--server", server().string(), "--res-version", "6", "--json"});
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(nlohmann::json::parse(back.out),
              nlohmann::json::parse(R"({"version": 6, "before": "7|3|https://example.invalid/app.apk", "after": "6"})"));
    EXPECT_EQ(Base(), "6");
    // Nothing but the base file and the record of promotions changed: no
    // temporary left beside them.
    EXPECT_EQ(ReadWholeFile(server() / ".promoted"), "6\n7\n");
    // The four entries are the folders 6 and 7, res_version.bytes and .promoted; the iterator
    // lists dot files but does not descend.
    EXPECT_EQ(std::distance(fs::directory_iterator(server()), fs::directory_iterator()), 4);
}

TEST_F(ReleaseTest, RefusalsLeaveTheBaseVersionFile) {
    ASSERT_EQ(PublishFiles(6, {{"a.bytes", "six"}}).code, 0);
    ASSERT_EQ(PublishFiles(7, {{"a.bytes", "seven"}}, {"--no-promote"}).code, 0);
    // Version 7 keeps its folder but loses its file list, which gives the same exit code as the
    // absent version 9 with another message.
    fs::remove(server() / "7/diffJson.json");
    // A version folder whose own res_version.bytes names another version: `promote` refuses it,
    // while `diff` in the last case still succeeds.
    WriteFile(server() / "8/res_version.bytes", "5");
    WriteFile(server() / "8/diffJson.json", "{}");
    const struct {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"promote", "--res-version", "9"}, int(ReleaseFailure::NotPublished), "hotstart promote: error: version 9 is not published in "},
        {{"promote", "--res-version", "7"}, int(ReleaseFailure::NotPublished),
         "hotstart promote: error: version 7 has no diffJson.json; publish it again"},
        {{"promote", "--res-version", "8"}, int(ReleaseFailure::Failure), R"(names version "5", not 8; publish it again)"},
        {{"promote", "--res-version", "-1"}, int(ReleaseFailure::Usage), "the version must be 0 or more, not -1"},
        {{"diff", "--from", "6", "--to", "7"}, int(ReleaseFailure::NotPublished), "version 7 has no diffJson.json"},
        {{"diff", "--from", "6", "--to", "8"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The subcommand has to stay first, so the server option goes in right after it; for
        // `promote` that puts the version at args[4], used in the trace.
        args.insert(args.begin() + 1, {"--server", server().string()});
        auto result = RunCommand(args);
        SCOPED_TRACE(args[0] + " " + args[4]);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(Base(), "6");
    }
    // A server folder that does not exist is a usage error, not an unpublished version.
    auto missing = RunCommand({"promote", "--server", (dir.path() / "none").string(), "--res-version", "6"});
    EXPECT_EQ(missing.code, int(ReleaseFailure::Usage));
}

}  // namespace
