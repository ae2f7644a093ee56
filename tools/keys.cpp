// Key pairs, signing and checking code images. Every message here names
// files, never key text: a private key reaches only its own file.

#include "tools/keys.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tools/tool_files.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

template <typename... Args>
[[noreturn]] void Fail(KeyFailure failure, fmt::format_string<Args...> format, Args&&... args) {
    throw KeyError(failure, fmt::format(format, std::forward<Args>(args)...));
}

// Wipes a secret when it goes out of scope, however that happens.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    // The destructor also runs while an exception unwinds, so a failed write or signature still
    // wipes the text.
    ~Secret() { OPENSSL_cleanse(text_.data(), text_.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

hotcode::Bytes ReadBytes(const fs::path& file, std::string_view what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail(KeyFailure::Failure, "cannot read the {} {}", what, file.string());
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    hotcode::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) Fail(KeyFailure::Failure, "cannot read the {} {}", what, file.string());
    return bytes;
}

// Walks from the file's own folder up to the root and returns the nearest marked one. For
// /srv/game/keys/code.key with /srv/game/app.json present, it looks in /srv/game/keys, then
// returns /srv/game.
std::optional<fs::path> MarkedFolderAbove(const fs::path& file) {
    for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
        std::error_code ignored;
        if (fs::exists(folder / "app.json", ignored) || fs::exists(folder / "res_version.bytes", ignored)) {
            return folder;
        }
        // The root is its own parent and an empty path stays empty, so without this stop the loop
        // would not end. It comes after the lookup, so the root itself is examined too.
        if (folder == folder.root_path() || folder.empty()) return std::nullopt;
    }
}

void RefuseShipped(const fs::path& key, std::string_view what) {
    if (auto folder = ShippedFolderHolding(key)) {
        Fail(KeyFailure::Refused, "the {} {} lies in {}, which holds app.json or res_version.bytes and so ships with "
             "the app or is served; keep private keys outside app, bundle and server folders", what, key.string(),
             folder->string());
    }
}

void RefuseExisting(const fs::path& file, bool force) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is missing still counts as an
    // existing file.
    if (!force && fs::exists(fs::symlink_status(file, ignored))) {
        Fail(KeyFailure::Refused, "{} exists; pass --force to replace it", file.string());
    }
}

// True for any permission bit of group or others, write and execute included: 0600 gives false,
// 0640 gives true. A file that cannot be examined gives false, and the caller's later read reports
// it.
bool ReadableByOthers(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace

std::optional<fs::path> ShippedFolderHolding(const fs::path& path) {
    // The upward walk only strips name after name, so ".." parts have to be resolved first.
    fs::path given = fs::absolute(path).lexically_normal();
    if (auto folder = MarkedFolderAbove(given)) return folder;
    std::error_code error;
    // weakly_canonical accepts a path whose last parts do not exist yet, which keygen needs for a
    // key file it is about to create. The second walk runs only when links changed the path.
    fs::path resolved = fs::weakly_canonical(given, error);
    if (!error && resolved != given) return MarkedFolderAbove(resolved);
    return std::nullopt;
}

bool IsKeyFileText(std::string_view bytes) {
    constexpr std::string_view kBlanks = " \t\r\n";
    std::size_t first = bytes.find_first_not_of(kBlanks);
    // Text of blanks alone stops here; substr would throw for a start of npos.
    if (first == std::string_view::npos) return false;
    // With two blanks before 64 digits and a line feed after them, first is 2 and the last digit
    // is at 65, so the length is 65 - 2 + 1 = 64.
    std::string_view key = bytes.substr(first, bytes.find_last_not_of(kBlanks) - first + 1);
    // A 32-byte Ed25519 seed in hex.
    return key.size() == 64 &&
           key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Wipes the raw bytes and the untrimmed text before returning. The returned text is the caller's
// to wipe, which SignLibrary does by putting it into a Secret. A file of blanks gives an empty
// string, and the form of the key is not checked here.
std::string ReadKeyFile(const fs::path& file) {
    hotcode::Bytes bytes = ReadBytes(file, "key file");
    std::string text(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    std::size_t first = text.find_first_not_of(" \t\r\n");
    std::size_t last = text.find_last_not_of(" \t\r\n");
    std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    OPENSSL_cleanse(text.data(), text.size());
    return trimmed;
}

// Runs every refusal before a key is generated, so a refused call writes nothing.
std::string GenerateKeys(const KeygenOptions& options) {
    RefuseShipped(options.privateKey, "private key file");
    RefuseExisting(options.privateKey, options.force);
    RefuseExisting(options.publicKey, options.force);
    // Compares normalized absolute paths, so "code.key" and "./code.key" count as one file.
    if (fs::absolute(options.privateKey).lexically_normal() == fs::absolute(options.publicKey).lexically_normal()) {
        Fail(KeyFailure::Usage, "the private and the public key need two files, not {}", options.privateKey.string());
    }
    hotcode::KeyPair pair = hotcode::KeyPair::Generate();
    Secret privateKey(std::move(pair.privateKeyHex) + "\n");
    // The check above can be outdated by the time of the write, so the writer is told to refuse as
    // well; its file_exists error becomes Refused below.
    Existing existing = options.force ? Existing::Replace : Existing::Refuse;
    try {
        WriteFileAtomically(options.privateKey, privateKey.text(), 0600, existing);
        WriteFileAtomically(options.publicKey, pair.publicKeyHex + "\n", 0644, existing);
    } catch (const std::system_error& error) {
        Fail(error.code() == std::errc::file_exists ? KeyFailure::Refused : KeyFailure::Failure, "{}", error.what());
    }
    return pair.publicKeyHex;
}

// Checks the key's place and mode, derives the public key, strips an old trailer if asked, then
// signs and writes. The key is proved usable before the library is read.
SignResult SignLibrary(const SignOptions& options) {
    // Checked before the key is read: a key that lies where it ships has
    // already leaked, and signing with it would hide that.
    RefuseShipped(options.key, "key file");
    SignResult result;
    // Loose permissions do not stop the signing; the warning travels in the result for the command
    // to print.
    if (ReadableByOthers(options.key)) {
        result.warning = fmt::format("the key file {} is readable by group or others; chmod 600 it",
                                     options.key.string());
    }
    Secret key(ReadKeyFile(options.key));
    result.publicKey = hotcode::PublicKeyOf(key.text());
    if (result.publicKey.empty()) {
        Fail(KeyFailure::Failure, "the key file {} holds no Ed25519 private key (64 hex digits)", options.key.string());
    }

    hotcode::Bytes library = ReadBytes(options.in, "library");
    const std::size_t trailer = hotcode::kSignatureSize + hotcode::kSignatureMagic.size();
    // The magic ends an image, so both are compared backwards from their last byte. The size test
    // comes first because std::equal would otherwise read past the start of a shorter file.
    bool signedAlready = library.size() >= hotcode::kSignatureMagic.size() &&
                         std::equal(hotcode::kSignatureMagic.rbegin(), hotcode::kSignatureMagic.rend(), library.rbegin());
    if (signedAlready) {
        if (!options.resign) {
            Fail(KeyFailure::Refused, "{} is already a signed image; pass --resign to replace its signature",
                 options.in.string());
        }
        // The sizes are unsigned, so for a file shorter than the trailer the subtraction below
        // would wrap to a huge number.
        if (library.size() < trailer) Fail(KeyFailure::Failure, "{} ends like an image but is too short for one", options.in.string());
        // The old trailer goes: an image signs the library's bytes, never an
        // earlier signature.
        library.resize(library.size() - trailer);
        result.wasSigned = true;
    }
    result.libraryBytes = library.size();

    hotcode::Bytes image = hotcode::SignImage(library, key.text());
    result.imageBytes = image.size();
    try {
        // The library is held in memory by now, so the output may be the same path as the input.
        WriteFileAtomically(options.out, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    } catch (const std::system_error& error) {
        Fail(KeyFailure::Failure, "{}", error.what());
    }
    return result;
}

// Only the verdict is returned and the extracted payload is dropped. An unreadable file throws,
// while a bad signature or key comes back as a result.
hotcode::VerifyResult VerifyFile(const fs::path& image, const std::string& publicKeyHex) {
    hotcode::Bytes bytes = ReadBytes(image, "image");
    hotcode::Bytes payload;
    return hotcode::VerifyImage(bytes, publicKeyHex, payload);
}

}  // namespace hotstart::tool
