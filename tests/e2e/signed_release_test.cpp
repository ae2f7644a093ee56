// Signed releases: a package that carries the release public key takes only
// a version whose record is signed by it (or by the key it names next), and
// only the manifest that record names.
#include <gtest/gtest.h>

#include <ctime>

#include "e2e/update_fixture.h"
#include "hotcode/ReleaseRecord.h"
#include "support/temp_dir.h"
#include "util/Digest.h"

using namespace hotstart;

namespace e2e {
namespace {

// Publishes signed versions to a local test server, runs the player with a release public key set,
// and judges the outcome by exit code, log lines, server requests and stored files. SetUp makes a
// fresh release key and an unrelated one before each test. PublishSigned signs with a private key
// file, and RunCarrying gives the player the public half of a key. The refusal cases are table
// rows that spoil version 7 in one way each and share ExpectRefused. The order of publishing
// matters, since later steps build on records that earlier ones left on the server.
constexpr const char* kRefused = "版本签名校验失败";

class SignedRelease : public UpdateTest {
protected:
    // The packaged version is 5, so the 6, 7, 8 and 9 published by the tests all count as newer
    // than the package.
    void SetUp() override {
        SetPackagedVersion(5);
        releaseKey_ = MakeKeys("release");
        otherKey_ = MakeKeys("other");
    }

    // A key pair under the scratch folder (never in the server folder);
    // returns the private key file.
    fs::path MakeKeys(const std::string& name) {
        // The folder is shared by all key pairs of a test; create_directories accepts one that
        // already exists, so the second call for "other" works. The two files differ only in
        // extension, which PublicOf relies on.
        const fs::path keys = temp.path() / "keys";
        fs::create_directories(keys);
        auto result = RunTool({HOTSTART_TOOL, "keygen", "--out-private", (keys / (name + ".key")).string(),
                               "--out-public", (keys / (name + ".pub")).string()},
                              temp.path());
        // A throw, because GoogleTest's ASSERT macros need a function that returns void and this
        // one returns a path.
        if (!result.status.Exited(0)) throw std::runtime_error("keygen: " + result.output);
        return keys / (name + ".key");
    }
    // Works on a copy, since replace_extension changes its object in place: release.key becomes
    // release.pub in the same folder.
    static fs::path PublicOf(const fs::path& key) { return fs::path(key).replace_extension(".pub"); }
    // Trailing newlines and spaces are cut so that the text can stand as a value after
    // "releasePublicKey=" or be passed as a signing key. The empty check comes first, as back() on
    // an empty string is undefined.
    static std::string KeyText(const fs::path& file) {
        std::string text = ReadWholeFile(file);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    void PublishSigned(int demo, int version, const fs::path& key, std::vector<std::string> extra = {}) {
        // The key goes in front of the caller's extra flags; extra is taken by value, so the
        // insertion leaves the caller's list alone.
        extra.insert(extra.begin(), {"--release-key", key.string()});
        Publish(DemoResources(demo), version, extra);
    }

    // The player carrying the release public key of `key`, until it quits
    // (a refusal) or the game runs.
    PlayerRun RunCarrying(const fs::path& key) {
        RunOptions options = UntilGameOrPanel({});
        // Replaces the whole stop list: only the game's version line ends the run early, so a
        // refusal runs on to the player's own exit code.
        options.stopAt = {"[info] game version"};
        options.extraArgs = {"--set", "releasePublicKey=" + KeyText(PublicOf(key))};
        return RunPlayer(options);
    }

    // Holds only for a data folder that was empty before the run, since it expects no stored file
    // at all. It passes for a refusal of any reason, so callers also check the log line that names
    // theirs.
    void ExpectRefused(const PlayerRun& run, int version) {
        EXPECT_TRUE(run.status.Exited(2)) << run.Transcript();
        // The " [" pins the end of the message: a tip with more text after the refusal would not
        // match.
        EXPECT_TRUE(run.Shows("ui: UIUpdate.updateTip = " + std::string(kRefused) + " [")) << run.Transcript();
        EXPECT_TRUE(run.Logs("the release record of version " + std::to_string(version) + " is refused: "))
            << run.Transcript();
        EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
        // Only the version file and the record were asked for; nothing stored.
        for (const auto& path : run.Fetched(version)) EXPECT_EQ(path, "release.json") << run.Transcript();
        EXPECT_TRUE(PersistentFiles().empty()) << run.Transcript();
    }

    fs::path releaseKey_;
    fs::path otherKey_;
};

TEST_F(SignedRelease, ASignedVersionUpdatesWithEveryFileCheckedBySha256) {
    PublishSigned(3, 7, releaseKey_);
    const DiffMap manifest = ServerManifest(7);
    for (const auto& entry : manifest) {
        if (entry.key == "diffJson.json") continue;
        // ASSERT, not EXPECT: the next line dereferences the optional, which must hold a value.
        ASSERT_TRUE(entry.value.sha256) << entry.key;
        EXPECT_EQ(*entry.value.sha256, Digest::Sha256Hex(ServerText(7, entry.key))) << entry.key;
    }
    PlayerRun run = RunCarrying(releaseKey_);
    EXPECT_TRUE(run.stopped) << run.Transcript();
    EXPECT_TRUE(run.Logs("the release record of version 7 checks out")) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

TEST_F(SignedRelease, AResourceSwappedWithAMatchingManifestIsRefused) {
    PublishSigned(3, 7, releaseKey_);
    // Whoever controls the server's bytes swaps a resource and writes a
    // manifest that describes the swapped file (MD5, length and SHA-256).
    DiffMap manifest = ServerManifest(7);
    // A file that differs from the packaged manifest is one the update would have to download, so
    // zero requests for it means something.
    const std::string victim = ChangedFiles(7, PackagedManifest()).front();
    const std::string swapped = "swapped content of " + victim;
    WriteServerFile("7/" + victim, swapped);
    JsonDiffItem item = manifest.at(victim);
    item.md5 = Digest::Md5Hex(swapped);
    item.sha256 = Digest::Sha256Hex(swapped);
    // The length must fit the swapped bytes too: for extra/a.bin the text is 19 + 11 = 30 bytes.
    // With all three values consistent, only the comparison with the signed record can expose the
    // swap.
    item.lenth = std::int32_t(swapped.size());
    manifest.Set(victim, item);
    WriteServerFile("7/diffJson.json", DiffRes::SerializeJson(manifest));

    RunOptions options;
    options.stopAt = {"[info] game version"};
    options.extraArgs = {"--set", "releasePublicKey=" + KeyText(PublicOf(releaseKey_))};
    PlayerRun run = RunPlayer(options);
    EXPECT_TRUE(run.status.Exited(2)) << run.Transcript();
    EXPECT_TRUE(run.Logs("the remote manifest is not the signed release's")) << run.Transcript();
    // ExpectRefused does not fit here: the record itself is sound, so the player goes on to fetch
    // the manifest and fails at that later step, before it asks for the resource.
    EXPECT_EQ(web->RequestCount("/7/" + victim), 0) << run.Transcript();
    EXPECT_FALSE(fs::exists(resourceRoot / victim));
    EXPECT_FALSE(run.Logs("game running")) << run.Transcript();
}

TEST_F(SignedRelease, AManifestDamagedInTransitIsFetchedAgainAndTheUpdateCompletes) {
    PublishSigned(3, 7, releaseKey_);
    // The fault applies to one request only. The first manifest is rejected, hence exactly one log
    // line, and the next fetch gets the right bytes.
    web->InjectFault("/7/diffJson.json", Fault::WrongBytes, 1);
    PlayerRun run = RunCarrying(releaseKey_);
    EXPECT_TRUE(run.stopped) << run.Transcript();
    EXPECT_EQ(run.LogCount("the remote manifest is not the signed release's"), 1) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

struct RefusalCase {
    const char* name;
    // Prepares version 7 on the server.
    void (*prepare)(SignedRelease& test, const fs::path& releaseKey, const fs::path& otherKey);
    const char* logLine;
};

// The using declarations make protected fixture members public, because the prepare functions in
// the table are plain lambdas outside the class. RefusalCase has to be declared earlier as the
// parameter type, so its functions take the base class and cast down; that is valid only while the
// object passed is a SignedReleaseRefusal, as in the TEST_P.
class SignedReleaseRefusal : public SignedRelease, public ::testing::WithParamInterface<RefusalCase> {
public:
    using SignedRelease::PublishSigned;
    using UpdateTest::Publish;
    using UpdateTest::WriteServerFile;
    using UpdateTest::server;
};

const RefusalCase kRefusals[] = {
    {"Unsigned",
     [](SignedRelease& t, const fs::path&, const fs::path&) {
         // Publishes without --release-key, so there is no record for the player to fetch.
         static_cast<SignedReleaseRefusal&>(t).Publish(DemoResources(3), 7);
     },
     "it could not be fetched"},
    {"SignedByAnotherKey",
     [](SignedRelease& t, const fs::path&, const fs::path& other) {
         static_cast<SignedReleaseRefusal&>(t).PublishSigned(3, 7, other);
     },
     "signed by a key this package does not carry"},
    {"RecordOfAnotherVersion",
     [](SignedRelease& t, const fs::path& key, const fs::path&) {
         auto& test = static_cast<SignedReleaseRefusal&>(t);
         // Both records carry valid signatures by the packaged key, so only the version number
         // inside the copied one can give it away.
         test.PublishSigned(3, 6, key);
         test.PublishSigned(3, 7, key);
         test.WriteServerFile("7/release.json", ReadWholeFile(test.server / "6" / "release.json"));
     },
     "it is the record of version 6"},
    {"BodyChanged",
     [](SignedRelease& t, const fs::path& key, const fs::path&) {
         auto& test = static_cast<SignedReleaseRefusal&>(t);
         test.PublishSigned(3, 7, key);
         std::string record = ReadWholeFile(test.server / "7" / "release.json");
         const auto at = record.find("manifestLength");
         ASSERT_NE(at, std::string::npos);
         // Both words have 14 letters, so the record keeps its length and one changed letter is
         // the only difference from what was signed.
         record.replace(at, 14, "manifestLengtx");
         test.WriteServerFile("7/release.json", record);
     },
     "signature does not check out"},
    {"VersionFileChanged",
     [](SignedRelease& t, const fs::path& key, const fs::path&) {
         auto& test = static_cast<SignedReleaseRefusal&>(t);
         test.PublishSigned(3, 7, key);
         // A force update to an address of someone else's.
         test.WriteServerFile("res_version.bytes", "7|99|https://127.0.0.1:1/other.apk");
     },
     "the version file is not the one the record names"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase; without it a failure would print the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

TEST_P(SignedReleaseRefusal, StopsWithExit2AndStoresNothing) {
    GetParam().prepare(*this, releaseKey_, otherKey_);
    RunOptions options;
    options.stopAt = {"[info] game version"};
    options.extraArgs = {"--set", "releasePublicKey=" + KeyText(PublicOf(releaseKey_))};
    PlayerRun run = RunPlayer(options);
    ExpectRefused(run, 7);
    EXPECT_TRUE(run.Logs(GetParam().logLine)) << run.Transcript();
}

// The case name becomes the last part of the test's name, so names in the table must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Records, SignedReleaseRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedRelease, AnExpiredRecordIsRefused) {
    PublishSigned(3, 7, releaseKey_);
    // The record as publish writes it, but expired an hour ago.
    auto check = hotcode::PeekReleaseRecord(ReadWholeFile(server / "7" / "release.json"));
    ASSERT_TRUE(check);
    check->expires = std::int64_t(std::time(nullptr)) - 3600;
    // Signed again with the release key after the edit, so the signature holds and the expiry time
    // is the only thing left to refuse.
    WriteServerFile("7/release.json", hotcode::WriteReleaseRecord(*check, KeyText(releaseKey_)));
    RunOptions options;
    options.stopAt = {"[info] game version"};
    options.extraArgs = {"--set", "releasePublicKey=" + KeyText(PublicOf(releaseKey_))};
    PlayerRun run = RunPlayer(options);
    ExpectRefused(run, 7);
    EXPECT_TRUE(run.Logs("it expired at")) << run.Transcript();
}

TEST_F(SignedRelease, ARollbackIsTheSignedRecordOfAnEarlierVersion) {
    PublishSigned(2, 6, releaseKey_);
    PublishSigned(3, 7, releaseKey_);
    PlayerRun first = RunCarrying(releaseKey_);
    ASSERT_TRUE(HasVersion(7)) << first.Transcript();
    // No key is passed: promoting 6 reuses the record signed when it was published. The first run
    // must have stored 7, or going to 6 would be an ordinary update from 5.
    auto promote = RunTool({HOTSTART_TOOL, "promote", "--server", server.string(), "--version", "6"}, temp.path());
    ASSERT_TRUE(promote.status.Exited(0)) << promote.output;
    PlayerRun back = RunCarrying(releaseKey_);
    EXPECT_TRUE(back.stopped) << back.Transcript();
    EXPECT_TRUE(back.Logs("the release record of version 6 checks out")) << back.Transcript();
    EXPECT_TRUE(back.Logs("回滚")) << back.Transcript();
    EXPECT_TRUE(HasVersion(6));
}

TEST_F(SignedRelease, TheKeyRotatesOnceThroughTheRecordThatNamesTheNextKey) {
    const fs::path nextKey = MakeKeys("next");
    // 7 is signed with the packaged key and names the next one; 8 is signed
    // with the next key and carries 7's record as its endorsement.
    PublishSigned(2, 7, releaseKey_, {"--next-release-key", PublicOf(nextKey).string()});
    // No run takes place between 7 and 8, so the player goes from 5 straight to 8 and can learn of
    // the next key only through the endorsement.
    PublishSigned(3, 8, nextKey);
    PlayerRun run = RunCarrying(releaseKey_);
    EXPECT_TRUE(run.stopped) << run.Transcript();
    EXPECT_TRUE(run.Logs("the release record of version 8 checks out (key " + KeyText(PublicOf(nextKey)).substr(0, 16)))
        << run.Transcript();
    EXPECT_TRUE(HasVersion(8));

    // A second rotation needs a package that carries the rotated key: 9,
    // endorsed only by the next key's record, is refused by this package.
    const fs::path third = MakeKeys("third");
    // Version 81 exists only for its record, in which the next key names the third. The package
    // would need two steps, release to next to third, and only one is accepted.
    Publish(DemoResources(3), 81, {"--release-key", nextKey.string(), "--next-release-key", PublicOf(third).string(),
                                   "--no-promote"});
    PublishSigned(2, 9, third);
    PlayerRun again = RunCarrying(releaseKey_);
    EXPECT_TRUE(again.status.Exited(2)) << again.Transcript();
    EXPECT_TRUE(again.Logs("the release record of version 9 is refused")) << again.Transcript();
    // The refusal leaves the stored version 8 in place, which is also why ExpectRefused, with its
    // empty data folder, cannot be used here.
    EXPECT_TRUE(HasVersion(8));
}

TEST_F(SignedRelease, APackageWithoutTheKeyFetchesNoRecord) {
    PublishSigned(3, 7, releaseKey_);
    PlayerRun run = RunPlayer();
    EXPECT_TRUE(run.stopped) << run.Transcript();
    // The record is on the server, so a count of zero shows that the player did not ask for it.
    EXPECT_EQ(web->RequestCount("/7/release.json"), 0) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
