#pragma once
// The signed release record: what a published version is, signed with the
// release key, so that a client that carries the release public key can
// tell the version file and the manifest it fetched from any others.
//
//   std::string text = hotcode::WriteReleaseRecord(release, privateKeyHex, endorsement);  // hotstart publish
//   hotcode::ReleaseCheck check = hotcode::ReadReleaseRecord(text, {publicKeyHex});
//   if (!check.release) refuse(check.error);
//
// The record ("N/release.json" of a server folder) is one JSON object:
//   {"release": BODY, "key": HEX, "signature": HEX, "endorsement": RECORD}
// BODY is a JSON text kept as a string, so that the signature covers its
// exact bytes:
//   {"version":N,"versionFile":"N|F|U","manifestLength":L,"manifestSha256":HEX,
//    "published":UNIX,"expires":UNIX,"nextKey":HEX}
// ("expires" and "nextKey" optional). "key" is the public key that signed
// BODY. A key the client does not carry is taken only with an
// "endorsement": the text of an earlier record, signed by a key the client
// carries, whose "nextKey" is this key (one rotation; an endorsement holds
// no endorsement of its own).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotstart::hotcode {

struct Release {
    std::int32_t version = -1;
    std::string versionFile;  // the text of res_version.bytes
    std::int64_t manifestLength = 0;
    std::string manifestSha256;  // lower-case hex
    std::int64_t published = 0;  // seconds since 1970 (UTC)
    std::optional<std::int64_t> expires;
    std::optional<std::string> nextKey;  // hex public key that will sign the next releases
    std::string key;                     // hex public key that signed this record (set by the reader)
};

// Throws std::invalid_argument for a bad private key.
std::string WriteReleaseRecord(const Release& release, const std::string& privateKeyHex,
                               const std::optional<std::string>& endorsement = std::nullopt);

struct ReleaseCheck {
    std::optional<Release> release;  // set when the record is whole and signed by a trusted key
    std::string error;               // otherwise: why not
};
ReleaseCheck ReadReleaseRecord(std::string_view text, const std::vector<std::string>& trustedKeys);

// The record's body without any check of its signature (for a tool that
// looks for the record that names a key next).
std::optional<Release> PeekReleaseRecord(std::string_view text);

}  // namespace hotstart::hotcode
