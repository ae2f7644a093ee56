// Manifest keys are paths from outside. A key that leaves the data folder
// ("../x", an absolute path) is refused with one error line: nothing is
// fetched, written or deleted for it, and the rest of the update goes on.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

JsonDiffItem ItemFor(const std::string& key, const fs::path& file) {
    JsonDiffItem item;
    item.file = key;
    item.md5 = DiffRes::GetFileMD5(file.string());
    item.lenth = std::int32_t(fs::file_size(file));
    return item;
}

class ManifestPaths : public UpdateTest {
protected:
    ManifestPaths()
        : outside(temp.path() / "outside"),
          victim(outside / "victim.txt"),
          absoluteKey((temp.path() / "elsewhere" / "abs.bin").string()) {
        fs::create_directories(outside);
        WriteFile(victim, "not the client's to touch");
        SetPackagedVersion(5);
    }

    void ExpectOutsideUntouched(const PlayerRun& run) {
        EXPECT_EQ(ReadWholeFile(victim), "not the client's to touch");
        EXPECT_FALSE(fs::exists(outside / "x.bin"));
        EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
        for (const auto& path : run.requests) {
            EXPECT_EQ(path.find("outside"), std::string::npos) << path;
            EXPECT_EQ(path.find("elsewhere"), std::string::npos) << path;
        }
        EXPECT_EQ(run.LogCount("../outside/"), 1) << run.Transcript();
        EXPECT_EQ(run.LogCount(absoluteKey), 1) << run.Transcript();
    }

    const fs::path outside;
    const fs::path victim;
    const std::string absoluteKey;
};

TEST_F(ManifestPaths, TheRemoteManifestCannotWriteOutsideTheDataFolder) {
    Publish(MakeResources("seven", 3, {{"extra/a.bin", RandomBytes(4096, 1)}}), 7);
    // The bytes lie where a client that followed the keys would find them:
    // "/7/../outside/x.bin" is "/outside/x.bin" once the URL is normalised.
    WriteServerFile("outside/x.bin", "escaped");
    WriteServerFile("7" / fs::path(absoluteKey).relative_path(), "escaped too");
    DiffMap attacked;
    attacked.Add("../outside/x.bin", ItemFor("../outside/x.bin", server / "outside/x.bin"));
    attacked.Add(absoluteKey, ItemFor(absoluteKey, server / "7" / fs::path(absoluteKey).relative_path()));
    for (const auto& entry : ServerManifest(7)) attacked.Add(entry.key, entry.value);
    WriteServerFile("7/diffJson.json", DiffRes::SerializeJson(attacked));

    PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    ExpectOutsideUntouched(run);
    EXPECT_TRUE(SameFetches(run.Fetched(7), UpdateFetches(7, PackagedManifest()))) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

TEST_F(ManifestPaths, TheDownloadedManifestCannotDeleteOutsideTheDataFolder) {
    Publish(DemoResources(3), 7);
    // Downloaded version 3 whose manifest also names files outside; the
    // package (5) is newer, so the files it lists are deleted.
    WriteFile(absoluteKey, "not the client's either");
    WritePersistentFile("extra/own.bin", "downloaded earlier");
    DiffMap downloaded;
    downloaded.Add("../outside/victim.txt", ItemFor("../outside/victim.txt", victim));
    downloaded.Add(absoluteKey, ItemFor(absoluteKey, absoluteKey));
    downloaded.Add("extra/own.bin", ItemFor("extra/own.bin", resourceRoot / "extra/own.bin"));
    WritePersistentFile("res_version.bytes", "3");
    downloaded.Add("res_version.bytes", ItemFor("res_version.bytes", resourceRoot / "res_version.bytes"));
    downloaded.Add("diffJson.json", JsonDiffItem{});  // as published: the manifest lists itself
    WritePersistentFile("diffJson.json", DiffRes::SerializeJson(downloaded));

    PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.Logs("[error] appInsideVersion:5 localVersion:3 remoteVersion:7\n")) << run.Transcript();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_EQ(ReadWholeFile(victim), "not the client's to touch");
    EXPECT_EQ(ReadWholeFile(absoluteKey), "not the client's either");
    EXPECT_FALSE(fs::exists(resourceRoot / "extra/own.bin")) << "the listed file inside is deleted";
    EXPECT_EQ(run.LogCount("../outside/victim.txt"), 1) << run.Transcript();
    EXPECT_EQ(run.LogCount(absoluteKey), 1) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

// A key that would print a line of its own and drive the terminal: it is
// refused with one line naming it escaped, and neither the player's output
// nor player.log holds a control character of it or a line it forged.
TEST_F(ManifestPaths, AKeyWithControlCharactersIsRefusedAndCannotForgeLines) {
    Publish(MakeResources("seven", 3, {{"extra/a.bin", RandomBytes(4096, 1)}}), 7);
    const std::string forged = "ev\n[info] game says: FORGED\x1b[2J\x1b]0;title\a";
    const std::string c1 = "csi\xc2\x9b" "31m.bin";  // U+009B, the one-character CSI
    WriteServerFile("7/" + forged, "forged");
    WriteServerFile("7/" + c1, "forged");
    DiffMap attacked;
    attacked.Add(forged, ItemFor(forged, server / "7" / forged));
    attacked.Add(c1, ItemFor(c1, server / "7" / c1));
    for (const auto& entry : ServerManifest(7)) attacked.Add(entry.key, entry.value);
    WriteServerFile("7/diffJson.json", DiffRes::SerializeJson(attacked));

    const PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_EQ(run.LogCount(R"(refused unsafe path "ev\n[info] game says: FORGED\x1b[2J\x1b]0;title\x07")"), 1)
        << run.Transcript();
    EXPECT_EQ(run.LogCount(R"(refused unsafe path "csi\u009b31m.bin")"), 1) << run.Transcript();
    EXPECT_TRUE(SameFetches(run.Fetched(7), UpdateFetches(7, PackagedManifest()))) << run.Transcript();
    EXPECT_FALSE(fs::exists(resourceRoot / forged));
    const std::string log = ReadWholeFile(data / "player.log");
    for (const std::string* text : {&run.out, &run.err, &log}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\a'), std::string::npos) << *text;
        EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
        EXPECT_EQ(text->find("\n[info] game says: FORGED"), std::string::npos) << *text;
        EXPECT_EQ(text->find("Z [info] game says: FORGED"), std::string::npos) << *text;
    }
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
