// `hotstart keygen`, `sign` and `verify`: the round trip, what a changed
// byte does, the private key's file mode and where it may lie, and that its
// text reaches no output.
//
// [SECTION] fixture
// [SECTION] round trip
// [SECTION] keygen
// [SECTION] sign and verify refusals
// [SECTION] command line

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hotcode/CodeImage.h"
#include "support/temp_dir.h"
#include "tools/cli.h"
#include "tools/keys.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace fs = std::filesystem;
using hotstart::tool::GenerateKeys;
using hotstart::tool::KeyError;
using hotstart::tool::KeyFailure;
using hotstart::tool::SignLibrary;
using hotstart::tool::SignOptions;
using hotstart::tool::VerifyFile;
using hotcode::VerifyResult;

namespace {

// [SECTION] fixture

class KeysTest : public ::testing::Test {
protected:
    // The path helpers build their results from the temporary folder on each call and create
    // nothing. SetUp and the tests decide which of these files exist.
    fs::path keys() const { return dir.path() / "keys"; }
    fs::path privateKey() const { return keys() / "code.key"; }
    fs::path publicKey() const { return keys() / "code.pub"; }
    fs::path library() const { return dir.path() / "build/libgame.so"; }
    fs::path image() const { return dir.path() / "content/HotDate/game.image"; }

    void SetUp() override {
        fs::create_directories(keys());
        fs::create_directories(image().parent_path());
        // The literal is split in two because a hex escape takes as many hex digits as follow.
        // Written in one piece, the E of ELF would become part of the escape.
        std::string bytes = "\x7f" "ELF";
        // 31 and 251 share no factor, so the values run through 0 to 250 in a mixed order and then
        // repeat. The library comes to 4 + 4096 = 4100 bytes, and neighbouring bytes differ.
        for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 31 % 251);
        WriteFile(library(), bytes);
    }

    // Generates without force, so a second call in the same test would throw. The returned text is
    // the public key in hex, without the newline that the file has.
    std::string Generate() { return GenerateKeys({privateKey(), publicKey(), false}); }

    // The key text as written: a secret the outputs must never hold.
    std::string PrivateHex() const {
        // Reads the file anew on each call, so the result is the key that lies there now, also
        // after a forced replacement. If the text has no newline, find gives npos and substr
        // returns all of it.
        std::string text = ReadWholeFile(privateKey());
        return text.substr(0, text.find('\n'));
    }

    // Turns a KeyError into its exit code so that a refusal can be compared with a KeyFailure
    // value. 0 means that the work threw nothing. Another type of exception is not caught here and
    // fails the test.
    static int FailureOf(const std::function<void()>& work) {
        try {
            work();
            return 0;
        } catch (const KeyError& error) {
            return error.exitCode();
        }
    }

    TempDir dir;
};

// Sets the umask for the test's lifetime.
class ScopedUmask {
public:
    // umask sets the new mask and returns the previous one in a single call, which is how the old
    // value is kept. The mask belongs to the whole process, so without the destructor it would
    // leak into later tests.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// [SECTION] round trip

TEST_F(KeysTest, SignedLibraryVerifiesWithItsPublicKeyOnly) {
    std::string publicHex = Generate();
    // 64 hex digits stand for a key of 32 bytes. The file has 65 characters because of its closing
    // newline.
    EXPECT_EQ(publicHex.size(), 64u);
    EXPECT_EQ(ReadWholeFile(publicKey()), publicHex + "\n");
    EXPECT_EQ(hotcode::PublicKeyOf(PrivateHex()), publicHex);

    auto result = SignLibrary({privateKey(), library(), image(), false});
    EXPECT_EQ(result.publicKey, publicHex);
    EXPECT_EQ(result.libraryBytes, fs::file_size(library()));
    // The image is the library, then the signature, then the magic. The trailer therefore has a
    // fixed size, whatever the library's length.
    EXPECT_EQ(result.imageBytes, fs::file_size(library()) + hotcode::kSignatureSize + hotcode::kSignatureMagic.size());
    EXPECT_EQ(VerifyFile(image(), publicHex), VerifyResult::OK);
    EXPECT_EQ(ReadWholeFile(image()).substr(0, fs::file_size(library())), ReadWholeFile(library()));

    // A freshly generated key is well formed, so the result below comes from the signature check
    // and not from parsing the key.
    std::string otherKey = hotcode::KeyPair::Generate().publicKeyHex;
    EXPECT_EQ(VerifyFile(image(), otherKey), VerifyResult::BadSignature);
    EXPECT_EQ(VerifyFile(library(), publicHex), VerifyResult::Unsigned);
}

// One byte to damage and the result expected for it. The offset is a function because the
// parameters are made outside the fixture, where the library's size is not at hand.
struct Flip {
    const char* name;
    std::function<std::size_t(std::size_t libraryBytes)> where;
    VerifyResult result;
};

class KeysFlippedByte : public KeysTest, public ::testing::WithParamInterface<Flip> {};

TEST_P(KeysFlippedByte, FailsVerify) {
    std::string publicHex = Generate();
    SignLibrary({privateKey(), library(), image(), false});
    std::string bytes = ReadWholeFile(image());
    // An XOR with 1 changes the byte whatever its value was, so the image is sure to differ from
    // the signed one in exactly one bit.
    bytes[GetParam().where(fs::file_size(library()))] ^= 0x01;
    WriteFile(image(), bytes);
    EXPECT_EQ(VerifyFile(image(), publicHex), GetParam().result);
}

// With the library of 4100 bytes the first three offsets are 0, 4099 and 4110, the last of them
// inside the signature. The fourth lands on the magic's fourth byte. Without an intact magic the
// file does not count as signed at all, hence Unsigned and not BadSignature.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeysFlippedByte,
    ::testing::Values(Flip{"FirstLibraryByte", [](std::size_t) { return std::size_t{0}; }, VerifyResult::BadSignature},
                      Flip{"LastLibraryByte", [](std::size_t n) { return n - 1; }, VerifyResult::BadSignature},
                      Flip{"SignatureByte", [](std::size_t n) { return n + 10; }, VerifyResult::BadSignature},
                      Flip{"MagicByte", [](std::size_t n) { return n + hotcode::kSignatureSize + 3; },
                           VerifyResult::Unsigned}),
    [](const auto& info) { return std::string(info.param.name); });

// [SECTION] keygen

TEST_F(KeysTest, PrivateKeyIsOwnerOnlyWhateverTheUmask) {
    // With a mask of 0 the system removes no permission bits, so the modes seen below are the ones
    // the tool itself asks for. Under a stricter mask, a key file created with too wide a mode
    // could still look right.
    ScopedUmask open(0);
    Generate();
    EXPECT_EQ(ModeOf(privateKey()), 0600u);
    EXPECT_EQ(ModeOf(publicKey()), 0644u);
}

TEST_F(KeysTest, ExistingKeyFilesAreKeptUnlessForced) {
    Generate();
    std::string firstPrivate = ReadWholeFile(privateKey());
    std::string firstPublic = ReadWholeFile(publicKey());

    // Each refusal pairs one existing file with one new path. The new file must not appear either,
    // so both paths have to be checked before the first write; otherwise half a key pair would be
    // left behind.
    fs::path otherPublic = keys() / "other.pub";
    EXPECT_EQ(FailureOf([&] { GenerateKeys({privateKey(), otherPublic, false}); }), static_cast<int>(KeyFailure::Refused));
    EXPECT_FALSE(fs::exists(otherPublic)) << "nothing is written when one file is refused";
    fs::path otherPrivate = keys() / "other.key";
    EXPECT_EQ(FailureOf([&] { GenerateKeys({otherPrivate, publicKey(), false}); }), static_cast<int>(KeyFailure::Refused));
    EXPECT_FALSE(fs::exists(otherPrivate));
    EXPECT_EQ(ReadWholeFile(privateKey()), firstPrivate);
    EXPECT_EQ(ReadWholeFile(publicKey()), firstPublic);

    // A forced key replaces an old file that was readable by others with one that is not.
    fs::permissions(privateKey(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
    std::string forced = GenerateKeys({privateKey(), publicKey(), true});
    EXPECT_NE(ReadWholeFile(privateKey()), firstPrivate);
    EXPECT_EQ(ReadWholeFile(publicKey()), forced + "\n");
    // Writing into the existing file would keep its old mode of 0644. The check holds only if the
    // forced write also sets or renews the mode.
    EXPECT_EQ(ModeOf(privateKey()), 0600u);
}

// With one path for both keys, one text would overwrite the other. This is a mistake in the call
// and not a clash with an existing file, so the code is Usage and not Refused.
TEST_F(KeysTest, KeygenNeedsTwoFiles) {
    EXPECT_EQ(FailureOf([&] { GenerateKeys({privateKey(), privateKey(), false}); }), static_cast<int>(KeyFailure::Usage));
    EXPECT_FALSE(fs::exists(privateKey()));
}

// [SECTION] sign and verify refusals

TEST_F(KeysTest, SignedInputIsRefusedUnlessResigned) {
    Generate();
    SignLibrary({privateKey(), library(), image(), false});
    fs::path again = dir.path() / "again.image";
    // The image already ends in a trailer, and the last option is false, so signing stops before
    // it writes the new file.
    EXPECT_EQ(FailureOf([&] { SignLibrary({privateKey(), image(), again, false}); }),
              static_cast<int>(KeyFailure::Refused));
    EXPECT_FALSE(fs::exists(again));

    // Re-signing replaces the trailer: the image is what signing the library
    // with the new key gives, never a signature over a signature.
    fs::path otherKey = keys() / "other.key";
    std::string otherPublic = GenerateKeys({otherKey, keys() / "other.pub", false});
    auto resigned = SignLibrary({otherKey, image(), again, true});
    EXPECT_TRUE(resigned.wasSigned);
    // The count leaves out the old trailer: it is 4100 again, the size of the plain library,
    // although the input was the longer image.
    EXPECT_EQ(resigned.libraryBytes, fs::file_size(library()));
    fs::path fresh = dir.path() / "fresh.image";
    SignLibrary({otherKey, library(), fresh, false});
    // Equal bytes can be expected only because signing is deterministic: the same key over the
    // same library gives the same signature. A random part in the signature would break this
    // comparison.
    EXPECT_EQ(ReadWholeFile(again), ReadWholeFile(fresh));
    EXPECT_EQ(VerifyFile(again, otherPublic), VerifyResult::OK);
}

struct KeyPlace {
    const char* name;
    // Returns the --key path, given the key made in the fixture's folder.
    std::function<fs::path(const fs::path& root, const fs::path& key)> arrange;
};

// Each case puts a valid key in a place from which signing must refuse it, so a refusal can only
// be due to the place.
class KeysInShippedFolder : public KeysTest, public ::testing::WithParamInterface<KeyPlace> {};

TEST_P(KeysInShippedFolder, AreRefusedBeforeTheKeyIsRead) {
    Generate();
    fs::path key = GetParam().arrange(dir.path(), privateKey());
    EXPECT_EQ(FailureOf([&] { SignLibrary({key, library(), image(), false}); }), static_cast<int>(KeyFailure::Refused));
    // The refusal comes before any output is written, so the image path stays empty.
    EXPECT_FALSE(fs::exists(image()));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysInShippedFolder,
    ::testing::Values(
        KeyPlace{"InAppFolder",
                 [](const fs::path& root, const fs::path& key) {
                     // The app.json file is what marks the folder as an app folder. WriteFile also
                     // creates the folder, which copy_file on the next line relies on.
                     WriteFile(root / "app/app.json", "{}");
                     fs::copy_file(key, root / "app/code.key");
                     return root / "app/code.key";
                 }},
        KeyPlace{"BelowAppFolder",
                 [](const fs::path& root, const fs::path& key) {
                     WriteFile(root / "app/app.json", "{}");
                     // copy_file creates no folders, so they are made first. The key lies two
                     // levels below app.json, which means that the check has to look at the parent
                     // folders too.
                     fs::create_directories(root / "app/Resources/keys");
                     fs::copy_file(key, root / "app/Resources/keys/code.key");
                     return root / "app/Resources/keys/code.key";
                 }},
        KeyPlace{"InBundleRoot",
                 [](const fs::path& root, const fs::path& key) {
                     // Here the mark is res_version.bytes, that of a bundle root, and there is no
                     // app.json.
                     WriteFile(root / "AssetBundles/res_version.bytes", "7");
                     fs::copy_file(key, root / "AssetBundles/code.key");
                     return root / "AssetBundles/code.key";
                 }},
        KeyPlace{"LinkFromAppFolder",
                 [](const fs::path& root, const fs::path& key) {
                     WriteFile(root / "app/app.json", "{}");
                     // The real key stays outside and only a link lies in the app folder.
                     // Resolving the link first and looking at the target alone would miss this
                     // case.
                     fs::create_symlink(key, root / "app/code.key");
                     return root / "app/code.key";
                 }},
        KeyPlace{"LinkToAppFolder",
                 [](const fs::path& root, const fs::path& key) {
                     WriteFile(root / "app/app.json", "{}");
                     // The reverse case: the path given is outside, but the key's bytes lie in the
                     // app folder. Looking at the given path alone would miss it, so both the path
                     // and its target count.
                     fs::rename(key, root / "app/code.key");
                     fs::create_symlink(root / "app/code.key", key);
                     return key;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeysTest, KeygenPutsNoPrivateKeyIntoAnAppFolder) {
    WriteFile(dir.path() / "app/app.json", "{}");
    // The Resources folder does not exist yet, so the app folder has to be found above a folder
    // that is still missing.
    fs::path key = dir.path() / "app/Resources/code.key";
    fs::path publicInApp = dir.path() / "app/code.pub";
    EXPECT_EQ(FailureOf([&] { GenerateKeys({key, publicKey(), false}); }), static_cast<int>(KeyFailure::Refused));
    EXPECT_FALSE(fs::exists(key));
    // The public key belongs to the app's settings.
    EXPECT_EQ(FailureOf([&] { GenerateKeys({privateKey(), publicInApp, false}); }), 0);
}

TEST_F(KeysTest, BadKeyFilesFailWithoutShowingTheirText) {
    // The first 16 characters are valid hex and the rest is not, so a parser may get some way
    // before it fails. The message is searched for that hex part, as a quoted piece of a real key
    // would already be a leak.
    const std::string text = "0123456789abcdefZZZZ not a key";
    WriteFile(keys() / "bad.key", text);
    try {
        SignLibrary({keys() / "bad.key", library(), image(), false});
        // Without this line, a call that throws nothing would skip the catch block and its checks.
        ADD_FAILURE() << "signed with a bad key";
    } catch (const KeyError& error) {
        EXPECT_EQ(error.failure(), KeyFailure::Failure);
        EXPECT_EQ(std::string(error.what()).find("0123456789abcdef"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(image()));
}

TEST_F(KeysTest, KeyReadableByOthersIsSignedWithAWarning) {
    Generate();
    EXPECT_FALSE(SignLibrary({privateKey(), library(), image(), false}).warning);
    // The add option keeps the owner's bits, so the mode goes from 0600 to 0640. The next call
    // also writes over the existing image, which signing allows without a force option.
    fs::permissions(privateKey(), fs::perms::group_read, fs::perm_options::add);
    auto result = SignLibrary({privateKey(), library(), image(), false});
    ASSERT_TRUE(result.warning);
    EXPECT_NE(result.warning->find("chmod 600"), std::string::npos);
}

// [SECTION] command line

TEST_F(KeysTest, CommandLineRoundTripNeverShowsThePrivateKey) {
    std::vector<CommandResult> results;
    // Every run is stored, so that the loop at the end can search all outputs. The lambda returns
    // a copy, since a reference into the vector would dangle once a later push_back reallocates
    // it.
    auto run = [&](std::vector<std::string> args) {
        results.push_back(RunCommand(args));
        return results.back();
    };
    auto keygen = run({"keygen", "--out-private", privateKey().string(), "--out-public", publicKey().string()});
    ASSERT_EQ(keygen.code, 0) << keygen.err;
    std::string publicHex = ReadWholeFile(publicKey()).substr(0, 64);
    EXPECT_EQ(keygen.out, publicHex + "\n");

    auto sign = run({"sign", "--key", privateKey().string(), "--in", library().string(), "--out", image().string()});
    ASSERT_EQ(sign.code, 0) << sign.err;
    // Input and output are the same signed image. The refusal must leave it whole, because the
    // verify runs that follow expect the first signature to hold.
    EXPECT_EQ(run({"sign", "--key", privateKey().string(), "--in", image().string(), "--out", image().string()}).code,
              static_cast<int>(KeyFailure::Refused));
    EXPECT_EQ(run({"verify", "--public-key", publicHex, "--in", image().string()}).code, 0);
    EXPECT_EQ(run({"verify", "--public-key-file", publicKey().string(), "--in", image().string()}).code, 0);
    // The private key passed as a public key: a failure that shows neither key.
    EXPECT_EQ(run({"verify", "--public-key-file", privateKey().string(), "--in", image().string()}).code, 1);
    EXPECT_EQ(run({"keygen", "--out-private", privateKey().string(), "--out-public", publicKey().string()}).code,
              static_cast<int>(KeyFailure::Refused));

    std::string bytes = ReadWholeFile(image());
    // Index 5 is the library's byte for i = 1, with the value 31; the XOR with 0x20 makes it 63.
    // The trailer is untouched, so the file still counts as signed and the error is a bad
    // signature.
    bytes[5] ^= 0x20;
    WriteFile(image(), bytes);
    auto flipped = run({"verify", "--public-key", publicHex, "--in", image().string()});
    EXPECT_EQ(flipped.code, 1);
    EXPECT_NE(flipped.err.find("bad signature"), std::string::npos) << flipped.err;

    std::string secret = PrivateHex();
    // A string longer than the key, for instance one with trailing text, would be found nowhere
    // and the loop would prove nothing. The length check makes sure that the search is for the key
    // alone.
    ASSERT_EQ(secret.size(), 64u);
    for (const auto& result : results) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
}

// The first two calls give no key and two keys. No image exists in this test, so the arguments
// have to be judged before the file is opened. The last call gives one key, which is not hex, and
// names a file that does exist.
TEST_F(KeysTest, VerifyNeedsExactlyOneKey) {
    EXPECT_EQ(RunCommand({"verify", "--in", image().string()}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({"verify", "--public-key", "00", "--public-key-file", "f", "--in", image().string()}).code,
              hotstart::tool::kUsageExit);
    EXPECT_EQ(RunCommand({"verify", "--public-key", "nothex", "--in", library().string()}).code, 1);
}

}  // namespace
