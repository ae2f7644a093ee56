#pragma once
// Signed code images and the runtime that loads them.
//
//   auto keys = hotcode::KeyPair::Generate();                  // hotstart keygen
//   auto image = hotcode::SignImage(libraryBytes, keys.privateKey);  // hotstart sign
//   auto result = hotcode::Runtime::LoadAssembly(image, publicKeyHex);
//   if (!result.ok) ... result.error
//
// An image is the shared library's bytes followed by a trailer: the Ed25519
// signature over those bytes (64 bytes) and the magic "HSCODE01". Loading
// verifies the signature against the public key first; an image that fails is
// never written anywhere nor loaded. A verified library is loaded from memory
// (memfd + dlopen) and its entry function `hotstart_game_entry` is called,
// which registers the game's component types.
//
// Metadata images describe an interface the host was built with:
//   {"interface": "hotstart-core", "version": 1}
// The supplement checks one against the host's table in the given mode
// (0: the versions must match; 1: the image may describe a superset, so its
// version may be newer) and records it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hotstart {

namespace hotcode {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSignatureMagic = "HSCODE01";
constexpr std::size_t kSignatureSize = 64;

struct KeyPair {
    std::string privateKeyHex;  // 32-byte seed, hex
    std::string publicKeyHex;   // 32 bytes, hex
    static KeyPair Generate();
};

// The public key of a private key (both hex); empty for a bad key.
std::string PublicKeyOf(const std::string& privateKeyHex);
// The image: bytes + signature + magic. Throws std::invalid_argument for a bad key.
Bytes SignImage(const Bytes& library, const std::string& privateKeyHex);

// A detached Ed25519 signature (hex) over `message`; the release records use
// these. Throws std::invalid_argument for a bad key.
std::string SignMessage(std::string_view message, const std::string& privateKeyHex);
// Whether `signatureHex` is the signature of `message` by `publicKeyHex`.
bool VerifyMessage(std::string_view message, std::string_view signatureHex, const std::string& publicKeyHex);

enum class VerifyResult { OK, Unsigned, BadSignature, BadKey };
const char* VerifyResultName(VerifyResult result);
// Checks the trailer; on success `payload` receives the library's bytes.
VerifyResult VerifyImage(const Bytes& image, const std::string& publicKeyHex, Bytes& payload);

enum class LoadImageErrorCode : int {
    OK = 0,
    BAD_IMAGE_FORMAT = 1,
    UNSUPPORTED_MODE = 2,
    INTERFACE_MISMATCH = 3,
    UNKNOWN_INTERFACE = 4,
};
const char* LoadImageErrorCodeName(LoadImageErrorCode code);

enum class HomologousImageMode : int { Consistent = 0, SuperSet = 1 };

struct LoadResult {
    bool ok = false;
    std::string error;
};

class Runtime {
public:
    static LoadImageErrorCode LoadMetadataForAOTAssembly(const Bytes& image, int mode);
    // Loads a signed image and calls its entry function.
    static LoadResult LoadAssembly(const Bytes& image, const std::string& publicKeyHex);
    // The interfaces the host was built with, and what the supplement recorded.
    static int HostInterfaceVersion(const std::string& name);
    static const std::vector<std::string>& SupplementedInterfaces();
    static std::size_t loadedLibraryCount();
};

std::string ToHex(const std::uint8_t* data, std::size_t size);
bool FromHex(std::string_view hex, Bytes& out);

}  // namespace hotcode

}  // namespace hotstart
