// Updates that fetch patches against the installed files instead of whole
// files, their fall-back to the whole file, and the local copy of a file
// that is installed under another name: the player as a process against
// versions published with patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/update_fixture.h"
#include "util/BinaryPatch.h"
#include "util/Digest.h"

using namespace hotstart;

namespace e2e {
namespace {

constexpr const char* kBig = "extra/big.bin";
constexpr const char* kFallBack = "could not be used, the whole file is fetched instead";

// A few bytes of `bytes` changed, the same for the same seed.
std::string Edited(std::string bytes, unsigned seed) {
    for (unsigned i = 0; i < 3; ++i) bytes[(seed * 7919u + i * 40503u) % bytes.size()] ^= char(0x5a);
    return bytes;
}

bool Fetches(const std::vector<std::string>& fetched, const std::string& path) {
    return std::find(fetched.begin(), fetched.end(), path) != fetched.end();
}

// The megabytes of the size question.
double AskedMegabytes(const PlayerRun& run) {
    constexpr std::string_view kAsked = "本次更新大小";
    const auto at = run.out.find(kAsked);
    return at == std::string::npos ? -1 : std::strtod(run.out.c_str() + at + kAsked.size(), nullptr);
}

class Patches : public UpdateTest {
protected:
    Patches() {
        publishPatches = true;
        SetPackagedVersion(5);
    }

    // Version N of the demo with the big file as given (and more files).
    void PublishWith(int version, const std::string& big,
                     std::vector<std::pair<std::string, std::string>> extras = {}) {
        extras.emplace_back(kBig, big);
        Publish(MakeResources("v" + std::to_string(version), 3, extras), version);
    }

    // The device stores version 6; the server offers 7, with a patch of the
    // big file against 6's.
    void StoredSixServedSeven() {
        PublishWith(6, v6);
        PlacePersistent(6);
        PublishWith(7, v7);
    }

    std::string PatchFrom(const std::string& base) const { return BinaryPatch::FileName(kBig, Digest::Md5Hex(base)); }

    const std::string v6 = RandomBytes(600 << 10, 6);
    const std::string v7 = Edited(v6, 7);
    const std::string v8 = Edited(v7, 8);
};

TEST_F(Patches, AnUpdateFetchesThePatchAndStoresTheVerifiedFile) {
    StoredSixServedSeven();
    ASSERT_TRUE(fs::exists(server / "7" / PatchFrom(v6)));
    const auto patchBytes = fs::file_size(server / "7" / PatchFrom(v6));
    EXPECT_LT(patchBytes, v7.size() / 20);

    PlayerRun run = RunPlayer();
    const auto fetched = run.Fetched(7);
    EXPECT_TRUE(Fetches(fetched, PatchFrom(v6))) << run.Transcript();
    EXPECT_FALSE(Fetches(fetched, kBig)) << run.Transcript();
    EXPECT_FALSE(run.Logs(kFallBack)) << run.Transcript();
    EXPECT_EQ(PersistentText(kBig), v7);
    EXPECT_TRUE(HasVersion(7));
    // The question and the bar count the patch, not the file.
    const double asked = AskedMegabytes(run);
    EXPECT_GE(asked, 0) << run.Transcript();
    EXPECT_LT(asked, double(v7.size()) / 1048576.0 / 2) << run.Transcript();
    EXPECT_FALSE(fs::exists(staging)) << "staging is removed with the commit";
}

// A stored copy that is not what the stored manifest says makes a wrong
// file from a right patch: its check fails, and the whole file comes in the
// same try.
TEST_F(Patches, ADamagedStoredBaseFallsBackToTheWholeFile) {
    StoredSixServedSeven();
    WritePersistentFile(kBig, Edited(v6, 99));

    PlayerRun run = RunPlayer();
    const auto fetched = run.Fetched(7);
    EXPECT_TRUE(Fetches(fetched, PatchFrom(v6))) << run.Transcript();
    EXPECT_TRUE(Fetches(fetched, kBig)) << run.Transcript();
    EXPECT_EQ(run.LogCount(kFallBack), 1) << run.Transcript();
    EXPECT_FALSE(run.Logs("(attempt")) << "a fall-back is not a failed try\n" << run.Transcript();
    EXPECT_EQ(PersistentText(kBig), v7);
    EXPECT_TRUE(HasVersion(7));
}

// The patch itself goes wrong on the way or on the server: each time the
// whole file is fetched in the same try, and the version ends verified.
TEST_F(Patches, APatchThatIsCutCorruptMissingOrDoesNotApplyFallsBack) {
    StoredSixServedSeven();
    const std::string patch = "/7/" + PatchFrom(v6);
    struct Case {
        const char* name;
        std::optional<Fault> fault;
    };
    const Case cases[] = {{"cut", Fault::CutMidBody},      {"short", Fault::Truncated},
                          {"corrupt", Fault::WrongBytes},  {"missing", Fault::NotFound},
                          {"server error", Fault::ServerError}, {"does not apply", std::nullopt}};
    const fs::path saved = temp.path() / "data-at-6";
    fs::copy(data, saved, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::copy(saved, data, fs::copy_options::recursive);
        std::string index = ServerText(7, BinaryPatch::kIndexName);
        if (c.fault) {
            web->InjectFault(patch, *c.fault, -1);
        } else {
            // Bytes the index vouches for, that are no patch of the base.
            const std::string garbage = RandomBytes(4096, 5);
            const auto entries = BinaryPatch::ReadIndex(index);
            ASSERT_TRUE(entries && entries->size() == 1);
            auto entry = entries->front();
            entry.length = std::int64_t(garbage.size());
            entry.patchMd5 = Digest::Md5Hex(garbage);
            WriteServerFile("7/" + PatchFrom(v6), garbage);
            WriteServerFile(std::string("7/") + BinaryPatch::kIndexName, BinaryPatch::WriteIndex({entry}));
        }
        PlayerRun run = RunPlayer();
        web->InjectFault(patch, Fault::NotFound, 0);
        const auto fetched = run.Fetched(7);
        EXPECT_TRUE(Fetches(fetched, kBig)) << run.Transcript();
        EXPECT_EQ(run.LogCount(kFallBack), 1) << run.Transcript();
        EXPECT_EQ(PersistentText(kBig), v7);
        EXPECT_TRUE(HasVersion(7));
    }
}

TEST_F(Patches, ADeviceTwoVersionsBehindUsesThePatchFromItsOwnVersion) {
    StoredSixServedSeven();
    PublishWith(8, v8);
    ASSERT_TRUE(fs::exists(server / "8" / PatchFrom(v7)));
    ASSERT_TRUE(fs::exists(server / "8" / PatchFrom(v6)));

    PlayerRun run = RunPlayer();
    const auto fetched = run.Fetched(8);
    EXPECT_TRUE(Fetches(fetched, PatchFrom(v6))) << run.Transcript();
    EXPECT_FALSE(Fetches(fetched, PatchFrom(v7))) << run.Transcript();
    EXPECT_FALSE(Fetches(fetched, kBig)) << run.Transcript();
    EXPECT_EQ(PersistentText(kBig), v8);
    EXPECT_TRUE(HasVersion(8));
}

// An asset moved to a new name: its bytes are on the device already.
TEST_F(Patches, AMovedAssetIsCopiedNotFetched) {
    const std::string asset = RandomBytes(100 << 10, 11);
    PublishWith(6, v6, {{"extra/old/asset.bin", asset}});
    PlacePersistent(6);
    PublishWith(7, v6, {{"extra/new/asset.bin", asset}});

    PlayerRun run = RunPlayer();
    const auto fetched = run.Fetched(7);
    EXPECT_FALSE(Fetches(fetched, "extra/new/asset.bin")) << run.Transcript();
    EXPECT_FALSE(run.Logs(kFallBack)) << run.Transcript();
    EXPECT_EQ(PersistentText("extra/new/asset.bin"), asset);
    // The old name stays, as any file a new version no longer lists.
    EXPECT_TRUE(NoBadFile({6, 7}));
    EXPECT_EQ(PersistentText("res_version.bytes"), "7");
    EXPECT_EQ(PersistentText("extra/old/asset.bin"), asset);
}

// Above the cap a patch would map files too large for the device: whole.
TEST_F(Patches, AFileAboveTheSizeCapIsFetchedWhole) {
    StoredSixServedSeven();
    RunOptions capped;
    capped.extraArgs = {"--set", "patchMaxBytes=" + std::to_string(v7.size() - 1)};
    PlayerRun run = RunPlayer(capped);
    const auto fetched = run.Fetched(7);
    EXPECT_TRUE(Fetches(fetched, kBig)) << run.Transcript();
    EXPECT_FALSE(Fetches(fetched, PatchFrom(v6))) << run.Transcript();
    EXPECT_EQ(PersistentText(kBig), v7);
    EXPECT_TRUE(HasVersion(7));
}

// A version published without patches is fetched whole, as ever.
TEST_F(Patches, AVersionWithoutPatchesIsFetchedWhole) {
    PublishWith(6, v6);
    PlacePersistent(6);
    publishPatches = false;
    PublishWith(7, v7);
    EXPECT_FALSE(fs::exists(server / "7" / BinaryPatch::kIndexName));

    PlayerRun run = RunPlayer();
    EXPECT_TRUE(Fetches(run.Fetched(7), kBig)) << run.Transcript();
    EXPECT_FALSE(run.Logs(kFallBack)) << run.Transcript();
    EXPECT_EQ(PersistentText(kBig), v7);
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
