// The signed release: the remote version's record, fetched after the
// version file and checked before the decision, and the manifest's match.
#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "hotcode/ReleaseRecord.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/download/DownLoadMgr.h"
#include "hotstart/ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/Digest.h"

namespace hotstart {

using namespace update_internal;

namespace {

constexpr const char* kReleaseRecordName = "release.json";
constexpr const char* kReleaseRefusedMessage = "版本签名校验失败";

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// Why the checked record does not vouch for this version file; none when it does.
std::optional<std::string> RecordProblem(const hotcode::Release& release, int version, const std::string& versionText) {
    if (release.version != version) {
        return fmt::format("it is the record of version {}, the version file names {}", release.version, version);
    }
    if (Trimmed(release.versionFile) != Trimmed(versionText)) {
        return "the version file is not the one the record names (\"" + ForLog(versionText) + "\")";
    }
    if (release.expires && *release.expires < std::int64_t(std::time(nullptr))) {
        return fmt::format("it expired at {} (seconds since 1970); the release must be published anew", *release.expires);
    }
    return std::nullopt;
}

}  // namespace

bool UpdateMgr::CheckReleaseFirst(const std::string& versionText) {
    release_.reset();
    auto key = AOTConst::Setting("releasePublicKey");
    if (!key || key->empty()) return false;
    LoadReleaseRecordFrom(0, versionText);
    return true;
}

void UpdateMgr::LoadReleaseRecordFrom(std::size_t host, const std::string& versionText) {
    const std::vector<std::string> hosts = ResourceHosts();
    const std::string address = JoinUrl({hosts[host], std::to_string(realRemoteVersion), kReleaseRecordName}) + "?" +
                                std::to_string(GetTimeStamp());
    DownLoadMgr::Instance()->DownLoadTxt(
        address,
        [this, address, host, versionText, more = host + 1 < hosts.size()](const std::string& text,
                                                                          const std::optional<std::string>& error) {
            if (error && more) {
                D::LogError(fmt::format("the release record failed on resource host {}, trying host {}: {}", host + 1,
                                        host + 2, ForLog(*error)));
                LoadReleaseRecordFrom(host + 1, versionText);
                return;
            }
            auto refuse = [&](const std::string& why) {
                // Nothing was planned or stored: the start ends on the message.
                D::LogError("the release record of version " + std::to_string(realRemoteVersion) +
                            " is refused: " + why + " (" + ForLog(address) + ")");
                UIUpdate::Instance()->ShowExit(kReleaseRefusedMessage);
            };
            if (error) return refuse("it could not be fetched: " + ForLog(*error));
            std::string key = *AOTConst::Setting("releasePublicKey");
            for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto check = hotcode::ReadReleaseRecord(text, {key});
            if (!check.release) return refuse(check.error);
            if (auto problem = RecordProblem(*check.release, realRemoteVersion, versionText)) return refuse(*problem);
            if (GetGrayVersion() != "0") D::LogError("gray.txt is ignored: the release is signed");
            remoteVersion = realRemoteVersion;
            D::LogError(fmt::format("the release record of version {} checks out (key {})", check.release->version,
                                    check.release->key.substr(0, 16)));
            release_ = std::make_shared<const hotcode::Release>(std::move(*check.release));
            CheckUpdateInfo();
        },
        kMaxTextBytes);
}

std::optional<std::string> UpdateMgr::ManifestMismatch(const std::string& text) const {
    if (!release_) return std::nullopt;
    if (std::int64_t(text.size()) != release_->manifestLength) {
        return fmt::format("{} bytes where the release record names {}", text.size(), release_->manifestLength);
    }
    const std::string sha = Digest::Sha256Hex(text);
    if (sha != release_->manifestSha256) return "SHA-256 " + sha + " where the release record names " + ForLog(release_->manifestSha256);
    return std::nullopt;
}

}  // namespace hotstart
