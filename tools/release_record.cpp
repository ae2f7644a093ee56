/*
 * Adds SHA-256 digests to manifest entries and builds the signed record of one version. AddSha256
 * has to run before the manifest is turned into text, because SignedReleaseText measures and
 * hashes exactly the text it is given; a manifest changed afterwards no longer matches its record.
 * SignedReleaseText also looks through the server's version folders for a record that announces
 * the current key, and passes it on as the endorsement. The record goes back to the caller as
 * text.
 */
#include "tools/release_record.h"

#include <fcntl.h>

#include <chrono>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "hotcode/CodeImage.h"
#include "hotcode/ReleaseRecord.h"
#include "tools/keys.h"
#include "tools/publish.h"
#include "tools/tool_files.h"
#include "util/Digest.h"
#include "util/UniqueFd.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

// The newest record of an earlier version that names `publicKey` next.
std::optional<std::string> EndorsementFor(const fs::path& server, std::int32_t version, const std::string& publicKey) {
    std::optional<std::string> best;
    std::int32_t bestVersion = -1;
    std::error_code error;
    // If the server folder cannot be opened, the loop is empty and the record simply gets no
    // endorsement.
    for (const auto& entry : fs::directory_iterator(server, error)) {
        const std::string name = entry.path().filename().string();
        std::int32_t number = -1;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        // The whole name must be a number, so "7a" is skipped. Folders come in no fixed order, so
        // numbers below the best one so far are dropped before their record is read.
        if (ec != std::errc() || end != name.data() + name.size() || number == version || number < bestVersion) continue;
        auto text = ReadIfThere(entry.path() / kReleaseRecordFile);
        if (!text) continue;
        auto release = hotcode::PeekReleaseRecord(*text);
        // A record signed with this same key is no use as an endorsement: a client that knows only
        // the older key could not check it.
        if (release && release->nextKey == publicKey && release->key != publicKey) {
            best = std::move(text);
            bestVersion = number;
        }
    }
    return best;
}

}  // namespace

void AddSha256(DiffMap& files, const std::function<fs::path(const std::string&)>& pathOf) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string key = files.KeyAt(i);
        // O_NOFOLLOW makes the open fail when the file itself is a symlink, so the digest is not
        // taken from a link's target.
        UniqueFd file(::open(pathOf(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file) throw std::system_error(errno, std::generic_category(), "cannot read " + pathOf(key).string());
        JsonDiffItem item = files.at(key);
        item.sha256 = Digest::FileSha256Hex(file.get());
        files.Set(key, item);
    }
}

std::string SignedReleaseText(const ReleaseSigning& signing, const fs::path& server, std::int32_t version,
                              const std::string& versionText, const std::string& manifestText) {
    // Checked before the key is read, so a key in a shipped or served folder is never used to
    // sign.
    if (auto folder = ShippedFolderHolding(signing.key)) {
        throw PublishError(PublishFailure::Usage, "the release key " + signing.key.string() + " lies in " +
                                                      folder->string() + ", which ships with the app or is served");
    }
    const std::string privateKey = ReadKeyFile(signing.key);
    const std::string publicKey = hotcode::PublicKeyOf(privateKey);
    if (publicKey.empty()) {
        throw PublishError(PublishFailure::Usage,
                           "the release key file " + signing.key.string() + " holds no Ed25519 private key");
    }
    hotcode::Release release;
    release.version = version;
    release.versionFile = versionText;
    release.manifestLength = static_cast<std::int64_t>(manifestText.size());
    release.manifestSha256 = Digest::Sha256Hex(manifestText);
    release.published = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Counted from the publish time in seconds: 1700000000 with 86400 gives 1700086400. Without
    // the option, no expiry is set.
    if (signing.expiresInSeconds) release.expires = release.published + *signing.expiresInSeconds;
    if (signing.nextKey) {
        release.nextKey = ReadKeyFile(*signing.nextKey);
        hotcode::Bytes raw;
        // An Ed25519 public key is 32 bytes, so 64 hex digits. A wrong key caught here would
        // otherwise be announced in a signed record.
        if (!hotcode::FromHex(*release.nextKey, raw) || raw.size() != 32) {
            throw PublishError(PublishFailure::Usage,
                               "the next release key file " + signing.nextKey->string() + " holds no public key");
        }
    }
    return hotcode::WriteReleaseRecord(release, privateKey, EndorsementFor(server, version, publicKey));
}

}  // namespace hotstart::tool
