#pragma once
// Helpers shared by the update manager's steps.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotstart {

struct ServerJson;
struct UpdateProgress;
enum class UpdateStage;
enum class UpdateOutcome;

namespace update_internal {

// The version-check answer read into its record; nullopt when the text is
// not a JSON object.
std::optional<ServerJson> ReadServerJson(const std::string& text);

// The standard decimal parse: blanks around, an optional sign, 32 bits.
std::optional<int> ParseInt32(std::string_view text);
// Path parts joined with '/', none added after a part that ends with one.
std::string JoinUrl(std::initializer_list<std::string_view> parts);
// The small texts of the update (version files, gray.txt, the version-check
// answer) are a few bytes; anything past this is not one of them.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
// A text of the persistent bundle root, read without following a link; none
// when missing or larger than kMaxTextBytes (logged).
std::optional<std::string> ReadPersistentText(std::string_view relative);
// fsync of each file and then of their folders; false with the first failure.
bool FlushFiles(const std::vector<std::string>& paths, std::string& error);

// The message of a failed fetch; its confirm button tries again.
inline constexpr const char* kNetworkRetryMessage = "更新失败，请检查网络后重试";

// A path of the persistent bundle root relative to the persistent data
// folder, for the operations that never follow links (util/NoFollow.h).
std::string BundleRootRelative(std::string_view path);
// Everything written or deleted in the folder's file system reaches the disk.
void SyncFileSystem(const std::string& folder);

// [probation] Probation.cpp; all of it does nothing unless the setting
// "probation" is on.
bool ProbationOn();
// After a commit: the version's first starts are on probation.
void BeginProbation(int version);
// The stored version is gone or healthy: no probation.
void EndProbation();
// A version that was left on probation: no update fetches it again.
bool IsBadVersion(int version);

// This installation's id: 32 random hex digits, made at the first start and
// kept in the preferences.
std::string InstallationId();

// [reports] Reports.cpp. What the next update report says; the steps fill it in.
struct ReportFacts {
    std::string address;  // from the version-check answer; empty: no reports
    int from = -1;
    int to = -1;
    std::int64_t bytes = 0;  // of the plan
    float started = -1;      // realtimeSinceStartup when the decision began
    std::string probation;   // the probation's part in this start, if any
};
ReportFacts& CurrentReportFacts();
// The answer's "report" (empty: none); one that is not http(s) is refused.
void SetReportAddress(const std::string& address);
// One report, best effort: nothing waits for it.
void SendReport(const std::string& outcome, const std::string& reason);
// The outcome of an attempt; a start without one sends nothing.
void ReportAttempt(UpdateOutcome outcome, const std::string& reason);
// At the process's end: reports still on their way get a second at most.
void FinishReports();
// Stopping panels count as failed attempts, observer or not.
void WatchPanels();

// [the host's view] Reports to the observer of UpdateControl (main thread).
void ReportStage(UpdateStage stage);
void ReportProgress(const UpdateProgress& progress);
void ReportOutcome(UpdateOutcome outcome, const std::string& reason);
// Whether the host asked to cancel since the last call (the request is taken).
bool TakeCancel();

// The scheme of an address that is neither http nor https ("file", "ftp",
// or "" when it has none); nullopt for an http(s) address. Every address the
// update builds from a server's answer or the channel's configuration must
// pass: a server must never point the client at its own disk.
std::optional<std::string> RefusedScheme(std::string_view url);

// Server text for a log line: at most `maxChars` characters, control
// characters written as escapes, so that an answer cannot forge log lines.
std::string ForLog(std::string_view text, std::size_t maxChars = 300);

// What a downloaded file must be to replace anything.
struct Expected {
    std::int64_t length = 0;
    std::string md5;                           // lower-case hex
    std::string sha256;                        // lower-case hex, where the manifest gives one: checked too
    std::shared_ptr<const std::string> exact;  // instead of the md5: the whole text
    std::optional<std::string> unusable;       // no file can match: the reason
};
// Why the open file `fd` is not what `expected` says, or nullopt; reads it
// from the start with `buffer` (kept by the caller between files).
std::optional<std::string> CheckFile(int fd, const Expected& expected, std::vector<char>& buffer);

}  // namespace update_internal

}  // namespace hotstart
