// Versions: the three copies of res_version.bytes, gray.txt, the time stamp
// and the remote version fetch.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/ResMgr.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/download/DownLoadMgr.h"
#include "hotstart/engine/application.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/update/UpdateControl.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/NoFollow.h"

namespace hotstart {

namespace update_internal {

// The whole text has to be one number once blanks at both ends and a leading plus are gone: "
// +12\r\n" gives 12, while "", "12a" and 2147483648 (one past the int range) give nullopt.
std::optional<int> ParseInt32(std::string_view text) {
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    // from_chars takes a minus sign but no plus, so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is not a digit, so the end
    // pointer is compared too; a value out of range is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string JoinUrl(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out;
}

std::optional<std::string> ReadPersistentText(std::string_view relative) {
    bool tooLarge = false;
    auto text = NoFollow::ReadFile(engine::Application::persistentDataPath(), BundleRootRelative(relative),
                                   kMaxTextBytes, &tooLarge);
    if (tooLarge) D::LogError(fmt::format("{} is larger than {} bytes and is not read", relative, kMaxTextBytes));
    return text;
}

}  // namespace update_internal

using namespace update_internal;

void UpdateMgr::Awake() {
    if (!AwakeSingleton()) return;
    WatchPanels();
    // The update switch is a launch setting as well as the server's answer.
    if (auto setting = AOTConst::Setting("isOpenUpdate")) isOpenUpdate = *setting != "false" && *setting != "0";
}

int UpdateMgr::ParseVersion(const std::string& txt, int& forceVersion, std::string& url) {
    // Reset before any return, because LoadRemoteVersionFrom passes members here and values of an
    // earlier answer must not survive.
    forceVersion = -999;
    url.clear();
    std::vector<std::string_view> pieces;
    std::string_view rest(txt);
    for (;;) {
        auto bar = rest.find('|');
        // Without a further bar, the npos length takes all the rest, so even an empty text yields
        // one piece and pieces[0] exists. The pieces are views into txt.
        pieces.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    auto version = ParseInt32(pieces[0]);
    if (!version) {
        D::LogError("Version fail:" + ForLog(txt));
        return -1;
    }
    if (pieces.size() == 1) return *version;
    if (auto force = ParseInt32(pieces[1])) {
        forceVersion = *force;
        if (pieces.size() > 2) url = std::string(pieces[2]);
    } else {
        D::LogError("Version fail:" + ForLog(txt));
    }
    return *version;
}

// A missing, empty or unreadable version file gives -1, which loses to any package version of 0 or
// more when loadLocalAndAppVersion takes the larger.
int UpdateMgr::GetLocalVersion() {
    auto text = ReadPersistentText(resVersionName);
    if (!text || text->empty()) return -1;
    int force = 0;
    std::string url;
    return ParseVersion(*text, force, url);
}

// "0" stands for no override: LoadRemoteVersionFrom leaves the server's version alone on zero.
std::string UpdateMgr::GetGrayVersion() {
    auto text = ReadPersistentText("gray.txt");
    if (!text || text->empty()) return "0";
    return *text;
}

// Counts seconds from year one on the local clock: now = 0 at UTC+8 gives 62135596800 + 28800 =
// 62135625600.
std::int64_t UpdateMgr::GetTimeStamp(std::time_t now) {
    // Seconds from 0001-01-01 to 1970-01-01, plus the local clock's offset.
    constexpr std::int64_t kEpochFromYearOne = 62135596800LL;
    std::tm local{};
    localtime_r(&now, &local);
    return kEpochFromYearOne + std::int64_t(now) + std::int64_t(local.tm_gmtoff);
}

std::int64_t UpdateMgr::GetTimeStamp() { return GetTimeStamp(std::time(nullptr)); }

void UpdateMgr::Begin() { loadLocalAndAppVersion(); }

// The order matters: localVersion is set before the callback compares it, and curVersion before
// SendPostRequest, which sends it as "resversion".
void UpdateMgr::loadLocalAndAppVersion() {
    ReportStage(UpdateStage::CheckingVersion);
    localVersion = GetLocalVersion();
    ResMgr::Instance()->DownloadLocalFile(resVersionName, [this](const std::string& text) {
        int force = 0;
        std::string url;
        appInsideVersion = ParseVersion(text, force, url);
        curVersion = std::max(localVersion, appInsideVersion);
        StartCoroutine(SendPostRequest());
    });
}

void UpdateMgr::BeginRemote() {
    curChannelWebUrl = AOTConst::webUrl;
    UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCheckVersion, 50, 0,
                                      false);
    LoadRemoteVersion();
}

// The main address comes first, so the list is never empty and index 0 is valid; the fallbacks
// follow in the server's order, without repeats.
std::vector<std::string> UpdateMgr::ResourceHosts() const {
    std::vector<std::string> hosts = {curChannelWebUrl};
    for (const auto& host : resourceHosts_) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    return hosts;
}

void UpdateMgr::LoadRemoteVersion() {
    // Only the main address is checked here; OnServerAnswer already checked the fallbacks when it
    // collected them.
    if (auto scheme = RefusedScheme(curChannelWebUrl)) {
        D::LogError("LoadRemoteVersion: the resource address scheme \"" + ForLog(*scheme) + "\" is refused");
        UIUpdate::Instance()->ShowExit("访问远端版本号失败");
        return;
    }
    LoadRemoteVersionFrom(0);
}

// Asks one host per call and calls itself with the next index when the fetch fails, so the hosts
// are tried one after another. The index must be below the size of ResourceHosts().
void UpdateMgr::LoadRemoteVersionFrom(std::size_t host) {
    const std::vector<std::string> hosts = ResourceHosts();
    // The time stamp changes the address every second, so a cache keyed by the full address does
    // not answer with an older version file.
    std::string address = hosts[host] + "/res_version.bytes?" + std::to_string(GetTimeStamp());
    DownLoadMgr::Instance()->DownLoadTxt(
        address,
        [this, address, host, more = host + 1 < hosts.size()](const std::string& text,
                                                              const std::optional<std::string>& error) {
            // Any failed fetch stops here, not only a 404: deciding with an
            // unknown remote version would delete downloaded data (the
            // package would look newest) or start the game as if current.
            if (error && more) {
                D::LogError(fmt::format("LoadRemoteVersion failed on resource host {}, trying host {}: {}", host + 1,
                                        host + 2, ForLog(*error)));
                LoadRemoteVersionFrom(host + 1);
                return;
            }
            if (error) {
                D::LogError("LoadRemoteVersion failed: " + ForLog(*error) + " (" + ForLog(address) + ")");
                UIUpdate::Instance()->ShowExit("访问远端版本号失败");
                return;
            }
            // Both start as the server's number; gray.txt may change remoteVersion below, while
            // realRemoteVersion keeps what the server said.
            realRemoteVersion = remoteVersion = ParseVersion(text, forceUpdateAppVersion, forceUpdateAppUrl);
            // A fetched text without a usable version ends here with the exit panel; the next host
            // is asked only after a failed fetch.
            if (realRemoteVersion < 0) {
                D::LogError("LoadRemoteVersion: the server's res_version.bytes holds no version (" + ForLog(address) +
                            ")");
                UIUpdate::Instance()->ShowExit("访问远端版本号失败");
                return;
            }
            // A signed release is the version file's: gray.txt cannot send it elsewhere.
            if (CheckReleaseFirst(text)) return;
            std::string gray = GetGrayVersion();
            // With 120 from the server and "118\n" in gray.txt, remoteVersion becomes 118. Text
            // that is not a number is logged and the server's version stays.
            if (auto grayVersion = ParseInt32(gray)) {
                if (*grayVersion != 0) remoteVersion = *grayVersion;
            } else {
                D::LogError("gray.txt is not a number and is ignored: " + ForLog(gray));
            }
            CheckUpdateInfo();
        },
        kMaxTextBytes);
}

}  // namespace hotstart
