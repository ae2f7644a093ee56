/*
 * Checks signed code images and interface descriptors against the runtime's static loading calls.
 * The signing tests generate fresh keys, sign bytes with the private half and expect acceptance
 * with the matching public half and unchanged bytes. Order matters in the load test: the library
 * count and the component registry are reached through static calls, so the refusals must come
 * before the one successful load. The descriptor test passes JSON text with a mode and compares
 * the returned codes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hotstart/engine/engine.h"
#include "hotcode/CodeImage.h"

using namespace hotstart;

using namespace hotcode;

namespace {

Bytes ReadFile(const std::string& path) {
    // A file that cannot be opened gives empty bytes, not an error; the size check in the load
    // test turns that into a clear failure.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(CodeImage, OnlyAnIntactImageSignedWithTheSettingsKeyIsLoaded) {
    const Bytes library = ReadFile(HOTSTART_TEST_GAME);
    ASSERT_GT(library.size(), 1000u);
    const KeyPair keys = KeyPair::Generate();
    const KeyPair otherKeys = KeyPair::Generate();
    const Bytes image = SignImage(library, keys.privateKeyHex);

    Bytes flipped = image;
    // Flipping one bit keeps the length, so the image still counts as signed and fails at the
    // signature. Dropping the last byte, as the truncated case does, is reported as unsigned
    // instead.
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        Bytes image;
        std::string publicKey;
        const char* reason;
    };
    const std::vector<Case> refused = {
        {"unsigned", library, keys.publicKeyHex, "unsigned image"},
        {"one flipped byte", flipped, keys.publicKeyHex, "bad signature"},
        {"another key", image, otherKeys.publicKeyHex, "bad signature"},
        {"no key in the settings", image, "", "no valid public key"},
        {"truncated", Bytes(image.begin(), image.end() - 1), keys.publicKeyHex, "unsigned image"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        LoadResult result = Runtime::LoadAssembly(c.image, c.publicKey);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
    EXPECT_EQ(Runtime::loadedLibraryCount(), 0u) << "a refused image is never loaded";
    EXPECT_FALSE(engine::ComponentRegistry::Has("TestGameComponent"));

    LoadResult loaded = Runtime::LoadAssembly(image, keys.publicKeyHex);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(Runtime::loadedLibraryCount(), 1u);
    ASSERT_TRUE(engine::ComponentRegistry::Has("TestGameComponent"));
    engine::Engine engine;
    // The object starts as "GameApp". The new name below can only come from the component, so it
    // proves that code from the loaded library ran.
    auto* go = engine::SceneObject::Create("GameApp");
    ASSERT_NE(go->AddComponent("TestGameComponent"), nullptr);
    EXPECT_EQ(go->name(), "awoken by the game");
}

TEST(CodeImage, KeysRoundTripAndBadKeysAreRejected) {
    KeyPair keys = KeyPair::Generate();
    EXPECT_EQ(keys.privateKeyHex.size(), 64u);
    EXPECT_EQ(PublicKeyOf(keys.privateKeyHex), keys.publicKeyHex);
    // A malformed key gives an empty string here, while signing with one throws.
    EXPECT_EQ(PublicKeyOf("abcd"), "");
    EXPECT_THROW(SignImage(Text("x"), "not hex"), std::invalid_argument);
    Bytes payload;
    EXPECT_EQ(VerifyImage(SignImage(Text("library"), keys.privateKeyHex), keys.publicKeyHex, payload),
              VerifyResult::OK);
    EXPECT_EQ(payload, Text("library"));
}

TEST(MetadataSupplement, ChecksTheDescriptorInTheGivenMode) {
    struct Case {
        std::string image;
        int mode;
        LoadImageErrorCode expected;
    };
    // Mode 1 accepts version 2 where mode 0 refuses it, yet version 0 fails even in mode 1. Three
    // of the nine cases expect OK, which is the count of supplemented interfaces checked at the
    // end.
    const std::vector<Case> cases = {
        {R"({"interface":"hotstart-core","version":1})", 1, LoadImageErrorCode::OK},
        {R"({"interface":"hotstart-core","version":2})", 1, LoadImageErrorCode::OK},
        {R"({"interface":"hotstart-core","version":2})", 0, LoadImageErrorCode::INTERFACE_MISMATCH},
        {R"({"interface":"hotstart-core","version":0})", 1, LoadImageErrorCode::INTERFACE_MISMATCH},
        {R"({"interface":"hotstart-engine","version":1})", 0, LoadImageErrorCode::OK},
        {R"({"interface":"other","version":1})", 1, LoadImageErrorCode::UNKNOWN_INTERFACE},
        {R"({"interface":"hotstart-core"})", 1, LoadImageErrorCode::BAD_IMAGE_FORMAT},
        {"\x7f" "ELF garbage", 1, LoadImageErrorCode::BAD_IMAGE_FORMAT},
        {R"({"interface":"hotstart-core","version":1})", 2, LoadImageErrorCode::UNSUPPORTED_MODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " mode " + std::to_string(c.mode));
        EXPECT_EQ(Runtime::LoadMetadataForAOTAssembly(Text(c.image), c.mode), c.expected);
    }
    EXPECT_STREQ(LoadImageErrorCodeName(LoadImageErrorCode::OK), "OK");
    EXPECT_EQ(Runtime::SupplementedInterfaces().size(), 3u);
}
