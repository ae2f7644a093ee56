#include "hotcode/CodeImage.h"
#include "hotstart/hotcode/entry.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>

namespace hotstart {

namespace hotcode {

// [SECTION] hex and keys

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xa7 gives digits[10] and digits[7], "a7".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

// Takes both letter cases and drops trailing spaces and line ends, so a key read from a file with
// a final newline still parses. An odd length leaves out untouched, while a bad digit leaves the
// bytes decoded before it. Empty text succeeds with no bytes, which is why the key functions test
// the size as well.
bool FromHex(std::string_view hex, Bytes& out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(std::uint8_t(hi * 16 + lo));
    }
    return true;
}

namespace {
// Together with MdCtxDeleter this lets unique_ptr release the OpenSSL objects on every return and
// throw below.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Null for bad hex or for anything but 32 bytes (64 digits), so callers must test the result
// before using it.
Key PrivateKey(const std::string& hex) {
    Bytes seed;
    if (!FromHex(hex, seed) || seed.size() != 32) return nullptr;
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

Key PublicKey(const std::string& hex) {
    Bytes raw;
    if (!FromHex(hex, raw) || raw.size() != 32) return nullptr;
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

std::string RawPublic(EVP_PKEY* key) {
    std::uint8_t raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) return {};
    return ToHex(raw, size);
}
}  // namespace

KeyPair KeyPair::Generate() {
    std::uint8_t seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) throw std::runtime_error("no random bytes for a key");
    KeyPair pair;
    pair.privateKeyHex = ToHex(seed, sizeof seed);
    // The seed is not read again, so a compiler could drop a plain memset here; OPENSSL_cleanse is
    // not optimised away. The hex copy in the pair stays.
    OPENSSL_cleanse(seed, sizeof seed);
    pair.publicKeyHex = PublicKeyOf(pair.privateKeyHex);
    return pair;
}

std::string PublicKeyOf(const std::string& privateKeyHex) {
    Key key = PrivateKey(privateKeyHex);
    return key ? RawPublic(key.get()) : std::string();
}

// [SECTION] signatures

namespace {
// The 64-byte signature of `size` bytes at `data`.
std::array<std::uint8_t, kSignatureSize> Sign(const std::uint8_t* data, std::size_t size,
                                              const std::string& privateKeyHex) {
    Key key = PrivateKey(privateKeyHex);
    if (!key) throw std::invalid_argument("the private key is not 32 bytes of hex");
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, kSignatureSize> signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data, size) != 1) {
        throw std::runtime_error("signing failed");
    }
    return signature;
}
}  // namespace

Bytes SignImage(const Bytes& library, const std::string& privateKeyHex) {
    const auto signature = Sign(library.data(), library.size(), privateKeyHex);
    Bytes image = library;
    image.insert(image.end(), signature.begin(), signature.end());
    image.insert(image.end(), kSignatureMagic.begin(), kSignatureMagic.end());
    return image;
}

std::string SignMessage(std::string_view message, const std::string& privateKeyHex) {
    const auto signature =
        Sign(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), privateKeyHex);
    return ToHex(signature.data(), signature.size());
}

bool VerifyMessage(std::string_view message, std::string_view signatureHex, const std::string& publicKeyHex) {
    Key key = PublicKey(publicKeyHex);
    Bytes signature;
    if (!key || !FromHex(signatureHex, signature) || signature.size() != kSignatureSize) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) == 1;
}

const char* VerifyResultName(VerifyResult result) {
    switch (result) {
        case VerifyResult::OK: return "OK";
        case VerifyResult::Unsigned: return "unsigned image";
        case VerifyResult::BadSignature: return "bad signature";
        case VerifyResult::BadKey: return "no valid public key in the launch settings";
    }
    return "unknown";
}

// Writes payload only on OK; every other result leaves it as the caller passed it.
VerifyResult VerifyImage(const Bytes& image, const std::string& publicKeyHex, Bytes& payload) {
    const std::size_t trailer = kSignatureSize + kSignatureMagic.size();
    // The size test must come first, because the subtraction from end() would otherwise step
    // before the start of a short image.
    if (image.size() < trailer ||
        !std::equal(kSignatureMagic.begin(), kSignatureMagic.end(), image.end() - kSignatureMagic.size())) {
        return VerifyResult::Unsigned;
    }
    Key key = PublicKey(publicKeyHex);
    if (!key) return VerifyResult::BadKey;
    // An image of 1072 bytes gives 1072 - 72 = 1000, so the signature occupies bytes 1000 to 1063.
    const std::size_t length = image.size() - trailer;
    const std::uint8_t* signature = image.data() + length;
    MdCtx ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 1 only for a match; 0 (mismatch) and negative values (other errors)
    // both end as BadSignature.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature, kSignatureSize, image.data(), length) != 1) {
        return VerifyResult::BadSignature;
    }
    payload.assign(image.begin(), image.begin() + std::ptrdiff_t(length));
    return VerifyResult::OK;
}

// [SECTION] metadata supplement

namespace {
const std::map<std::string, int>& HostInterfaces() {
    // The interfaces this build of libhotstart offers to game code.
    static const std::map<std::string, int> table{
        {"hotstart-core", 1}, {"hotstart-engine", 1}, {"hotstart-services", 1}};
    return table;
}

std::vector<std::string>& Recorded() {
    static std::vector<std::string> recorded;
    return recorded;
}

std::vector<void*>& Libraries() {
    static std::vector<void*> libraries;
    return libraries;
}
}  // namespace

const char* LoadImageErrorCodeName(LoadImageErrorCode code) {
    switch (code) {
        case LoadImageErrorCode::OK: return "OK";
        case LoadImageErrorCode::BAD_IMAGE_FORMAT: return "BAD_IMAGE_FORMAT";
        case LoadImageErrorCode::UNSUPPORTED_MODE: return "UNSUPPORTED_MODE";
        case LoadImageErrorCode::INTERFACE_MISMATCH: return "INTERFACE_MISMATCH";
        case LoadImageErrorCode::UNKNOWN_INTERFACE: return "UNKNOWN_INTERFACE";
    }
    return "UNKNOWN";
}

int Runtime::HostInterfaceVersion(const std::string& name) {
    auto it = HostInterfaces().find(name);
    // The table's versions are positive, which leaves -1 free to mean an unknown name.
    return it == HostInterfaces().end() ? -1 : it->second;
}

const std::vector<std::string>& Runtime::SupplementedInterfaces() { return Recorded(); }

LoadImageErrorCode Runtime::LoadMetadataForAOTAssembly(const Bytes& image, int mode) {
    // The mode is tested before the image is parsed, so a bad mode is reported even when the image
    // is broken too.
    if (mode != int(HomologousImageMode::Consistent) && mode != int(HomologousImageMode::SuperSet)) {
        return LoadImageErrorCode::UNSUPPORTED_MODE;
    }
    auto json = nlohmann::json::parse(image.begin(), image.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("interface") || !json["interface"].is_string() ||
        !json.contains("version") || !json["version"].is_number_integer()) {
        return LoadImageErrorCode::BAD_IMAGE_FORMAT;
    }
    const std::string name = json["interface"].get<std::string>();
    const int version = json["version"].get<int>();
    const int hostVersion = HostInterfaceVersion(name);
    if (hostVersion < 0) return LoadImageErrorCode::UNKNOWN_INTERFACE;
    // Against host version 1, an image of version 2 fits SuperSet but not Consistent, and version
    // 0 fits neither.
    const bool fits = mode == int(HomologousImageMode::SuperSet) ? version >= hostVersion : version == hostVersion;
    if (!fits) return LoadImageErrorCode::INTERFACE_MISMATCH;
    // Reached only when the version fits. Names are not compared with earlier ones, so loading the
    // same image twice records its name twice.
    Recorded().push_back(name);
    return LoadImageErrorCode::OK;
}

// [SECTION] loading a library from memory

namespace {
// Closes the descriptor on every way out of LoadAssembly. After a successful dlopen that is
// harmless, since the mapping does not need the descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};
}  // namespace

std::size_t Runtime::loadedLibraryCount() { return Libraries().size(); }

LoadResult Runtime::LoadAssembly(const Bytes& image, const std::string& publicKeyHex) {
    Bytes payload;
    VerifyResult verified = VerifyImage(image, publicKeyHex, payload);
    if (verified != VerifyResult::OK) return {false, std::string("code image refused: ") + VerifyResultName(verified)};

    // The descriptor is closed on exec, so a program started from this process does not inherit
    // it.
    Fd memory{memfd_create("hotstart-game", MFD_CLOEXEC)};
    if (memory.fd < 0) return {false, "memfd_create failed"};
    std::size_t written = 0;
    // write may take fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    while (written < payload.size()) {
        ssize_t n = write(memory.fd, payload.data() + written, payload.size() - written);
        if (n <= 0) return {false, "writing the code image to memory failed"};
        written += std::size_t(n);
    }
    // dlopen wants a path, and this one names the memory file by its descriptor number. The
    // descriptor must therefore stay open until dlopen returns.
    std::string path = "/proc/self/fd/" + std::to_string(memory.fd);
    // RTLD_NOW resolves the library's functions here, so a missing one shows up as a dlopen error
    // and not at its first call. RTLD_LOCAL keeps the library's symbols out of the lookup for
    // libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return {false, std::string("dlopen failed: ") + dlerror()};
    using Entry = void (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(library, kGameEntrySymbol));
    if (!entry) {
        dlclose(library);
        return {false, std::string("the code image has no ") + kGameEntrySymbol};
    }
    // Kept open for the rest of the process: the game's components live in it.
    Libraries().push_back(library);
    // Runs after the handle is recorded, so loadedLibraryCount already includes this library
    // during the call, and it stays loaded even if the entry function throws.
    entry();
    return {true, {}};
}

}  // namespace hotcode

}  // namespace hotstart
