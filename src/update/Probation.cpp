// A bad release heals itself: the first starts of a version an update stored
// are on probation until the game says it is healthy (UpdateControl::
// ReportHealthy, or the setting probationSeconds of running). A version that
// ends probationStarts starts in a row without that report is left: its
// files are removed as for a newer package, the packaged version runs, and
// the version is remembered as bad so that no update fetches it again.
//
// The marker lives in the preferences (one committed transaction a set) and
// is written before the game's code is entered, so a crash, a kill or a hang
// the host ends still counts the start. Off unless the setting "probation"
// is true.
#include <fmt/format.h>

#include <charconv>
#include <sstream>

#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/preferences.h"
#include "hotstart/engine/engine.h"
#include "hotstart/update/UpdateControl.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"

namespace hotstart {

using namespace update_internal;

namespace {

constexpr const char* kProbationVersion = "hotstart.probation.version";
constexpr const char* kProbationStarts = "hotstart.probation.starts";
constexpr const char* kBadVersions = "hotstart.badVersions";
constexpr int kDefaultProbationStarts = 2;
constexpr int kDefaultProbationSeconds = 30;

int PositiveSetting(const char* key, int fallback) {
    auto text = AOTConst::Setting(key);
    if (!text) return fallback;
    auto value = ParseInt32(*text);
    if (!value || *value < 1) {
        D::LogError(fmt::format("setting {} is not a number above zero: {}; {} is used", key, ForLog(*text), fallback));
        return fallback;
    }
    return *value;
}

}  // namespace

namespace update_internal {

bool ProbationOn() {
    auto setting = AOTConst::Setting("probation");
    return setting && (*setting == "true" || *setting == "1");
}

void BeginProbation(int version) {
    if (!ProbationOn()) return;
    engine::Preferences::SetInt(kProbationStarts, 0);
    engine::Preferences::SetInt(kProbationVersion, version);
    D::LogError(fmt::format("version {} is on probation until the game reports that it is healthy", version));
}

std::optional<int> ProbationVersion() {
    if (!engine::Preferences::HasKey(kProbationVersion)) return std::nullopt;
    return engine::Preferences::GetInt(kProbationVersion, -1);
}

void EndProbation() {
    if (!engine::Preferences::HasKey(kProbationVersion)) return;
    engine::Preferences::DeleteKey(kProbationVersion);
    engine::Preferences::DeleteKey(kProbationStarts);
}

std::vector<int> BadVersions() {
    std::vector<int> versions;
    std::istringstream list(engine::Preferences::GetString(kBadVersions));
    for (std::string item; std::getline(list, item, ',');) {
        if (auto version = ParseInt32(item)) versions.push_back(*version);
    }
    return versions;
}

bool IsBadVersion(int version) {
    for (int bad : BadVersions()) {
        if (bad == version) return true;
    }
    return false;
}

}  // namespace update_internal

void UpdateControl::ReportHealthy() {
    auto version = ProbationVersion();
    if (!version) return;
    EndProbation();
    D::LogError(fmt::format("version {} reported healthy: its probation ends", *version));
}

std::optional<int> UpdateMgr::VersionToLeave() {
    if (!ProbationOn()) return std::nullopt;
    auto version = ProbationVersion();
    if (!version) return std::nullopt;
    const int stored = GetLocalVersion();
    if (*version != stored) {
        // The version on probation is no longer stored (a newer package, an update).
        EndProbation();
        return std::nullopt;
    }
    const int starts = engine::Preferences::GetInt(kProbationStarts, 0);
    if (starts < PositiveSetting("probationStarts", kDefaultProbationStarts)) return std::nullopt;
    return *version;
}

bool UpdateMgr::LeaveBadVersion() {
    auto bad = VersionToLeave();
    if (!bad) return false;
    const int starts = engine::Preferences::GetInt(kProbationStarts, 0);
    D::LogError(fmt::format("version {} ended {} starts in a row on probation without reporting that it is healthy: "
                            "its files are removed, the packaged version runs and version {} is not fetched again",
                            *bad, starts, *bad));
    if (!IsBadVersion(*bad)) {
        std::string list = engine::Preferences::GetString(kBadVersions);
        engine::Preferences::SetString(kBadVersions, list.empty() ? std::to_string(*bad) : list + "," + std::to_string(*bad));
    }
    leftVersion_ = *bad;
    // The marker stays until the files are gone (DropStoredData ends it):
    // a stop before that leaves the version again at the next start.
    localVersion = GetLocalVersion();
    const bool thenPlan = isOpenUpdate && remoteVersion > appInsideVersion && !IsBadVersion(remoteVersion);
    newVersion = thenPlan ? remoteVersion : appInsideVersion;
    auto& report = CurrentReportFacts();
    report.from = *bad;
    report.to = newVersion;
    report.probation = fmt::format("left after {} starts", starts);
    SendReport("fallback", fmt::format("version {} did not report that it is healthy", *bad));
    // What this start then does starts from the package.
    report.from = appInsideVersion;
    StartCoroutine(DropStoredData(thenPlan));
    return true;
}

void UpdateMgr::MarkProbationStart() {
    if (!ProbationOn()) return;
    auto version = ProbationVersion();
    if (!version || *version != GetLocalVersion()) return;
    const int starts = engine::Preferences::GetInt(kProbationStarts, 0) + 1;
    engine::Preferences::SetInt(kProbationStarts, starts);
    const int limit = PositiveSetting("probationStarts", kDefaultProbationStarts);
    D::LogError(fmt::format("version {} starts on probation ({} of {})", *version, starts, limit));
    CurrentReportFacts().probation = fmt::format("start {} of {}", starts, limit);
    StartCoroutine(ProbationClock(*version));
}

engine::Routine UpdateMgr::ProbationClock(int version) {
    const float end = engine::Time::realtimeSinceStartup() + float(PositiveSetting("probationSeconds", kDefaultProbationSeconds));
    while (engine::Time::realtimeSinceStartup() < end) co_yield nullptr;
    if (ProbationVersion() != version) co_return;
    EndProbation();
    D::LogError(fmt::format("version {} ran for {} s: its probation ends", version,
                            PositiveSetting("probationSeconds", kDefaultProbationSeconds)));
}

}  // namespace hotstart
