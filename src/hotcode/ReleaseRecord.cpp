#include "hotcode/ReleaseRecord.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hotcode/CodeImage.h"

namespace hotstart::hotcode {

namespace {

using nlohmann::json;

std::string BodyText(const Release& release) {
    json body = {{"version", release.version},
                 {"versionFile", release.versionFile},
                 {"manifestLength", release.manifestLength},
                 {"manifestSha256", release.manifestSha256},
                 {"published", release.published}};
    if (release.expires) body["expires"] = *release.expires;
    if (release.nextKey) body["nextKey"] = *release.nextKey;
    return body.dump();
}

std::optional<Release> ReadBody(const std::string& text, std::string& error) {
    json body = json::parse(text, nullptr, false);
    if (!body.is_object()) {
        error = "the release is not a JSON object";
        return std::nullopt;
    }
    Release release;
    auto integer = [&](const char* name, auto& field, bool required) {
        auto it = body.find(name);
        if (it == body.end()) return !required;
        if (!it->is_number_integer()) return false;
        field = it->template get<std::decay_t<decltype(field)>>();
        return true;
    };
    auto string = [&](const char* name, auto& field, bool required) {
        auto it = body.find(name);
        if (it == body.end()) return !required;
        if (!it->is_string()) return false;
        field = it->template get<std::string>();
        return true;
    };
    std::int64_t expires = 0;
    std::string nextKey;
    const bool hasExpires = body.contains("expires");
    const bool hasNext = body.contains("nextKey");
    if (!integer("version", release.version, true) || !string("versionFile", release.versionFile, true) ||
        !integer("manifestLength", release.manifestLength, true) ||
        !string("manifestSha256", release.manifestSha256, true) || !integer("published", release.published, true) ||
        !integer("expires", expires, false) || !string("nextKey", nextKey, false)) {
        error = "the release lacks a field or has one of the wrong type";
        return std::nullopt;
    }
    if (hasExpires) release.expires = expires;
    if (hasNext) release.nextKey = nextKey;
    return release;
}

struct Outer {
    std::string body;
    std::string key;
    std::string signature;
    std::optional<std::string> endorsement;
};

std::optional<Outer> ReadOuter(std::string_view text, std::string& error) {
    json record = json::parse(text, nullptr, false);
    if (!record.is_object()) {
        error = "the release record is not a JSON object";
        return std::nullopt;
    }
    Outer outer;
    for (auto [name, field] : {std::pair{"release", &outer.body}, std::pair{"key", &outer.key},
                               std::pair{"signature", &outer.signature}}) {
        auto it = record.find(name);
        if (it == record.end() || !it->is_string()) {
            error = std::string("the release record has no \"") + name + "\"";
            return std::nullopt;
        }
        *field = it->get<std::string>();
    }
    if (auto it = record.find("endorsement"); it != record.end()) {
        if (!it->is_string()) {
            error = "the release record's endorsement is not a text";
            return std::nullopt;
        }
        outer.endorsement = it->get<std::string>();
    }
    return outer;
}

ReleaseCheck Check(std::string_view text, const std::vector<std::string>& trustedKeys, bool mayEndorse) {
    ReleaseCheck check;
    auto outer = ReadOuter(text, check.error);
    if (!outer) return check;
    const bool trusted = std::find(trustedKeys.begin(), trustedKeys.end(), outer->key) != trustedKeys.end();
    if (!trusted) {
        if (!outer->endorsement || !mayEndorse) {
            check.error = "the release record is signed by a key this package does not carry";
            return check;
        }
        ReleaseCheck endorsing = Check(*outer->endorsement, trustedKeys, false);
        if (!endorsing.release) {
            check.error = "the release record's endorsement does not check out: " + endorsing.error;
            return check;
        }
        if (endorsing.release->nextKey != outer->key) {
            check.error = "the release record's endorsement names another next key";
            return check;
        }
    }
    if (!VerifyMessage(outer->body, outer->signature, outer->key)) {
        check.error = "the release record's signature does not check out";
        return check;
    }
    auto release = ReadBody(outer->body, check.error);
    if (!release) return check;
    release->key = outer->key;
    check.release = std::move(release);
    return check;
}

}  // namespace

std::string WriteReleaseRecord(const Release& release, const std::string& privateKeyHex,
                               const std::optional<std::string>& endorsement) {
    const std::string body = BodyText(release);
    json record = {{"release", body}, {"key", PublicKeyOf(privateKeyHex)}, {"signature", SignMessage(body, privateKeyHex)}};
    if (endorsement) record["endorsement"] = *endorsement;
    return record.dump() + "\n";
}

ReleaseCheck ReadReleaseRecord(std::string_view text, const std::vector<std::string>& trustedKeys) {
    return Check(text, trustedKeys, true);
}

std::optional<Release> PeekReleaseRecord(std::string_view text) {
    std::string error;
    auto outer = ReadOuter(text, error);
    if (!outer) return std::nullopt;
    auto release = ReadBody(outer->body, error);
    if (release) release->key = outer->key;
    return release;
}

}  // namespace hotstart::hotcode
