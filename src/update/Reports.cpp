// Update reports: after each update attempt one small POST to the report
// address the version-check answer named ("report"), best effort and
// bounded: short time limits, a capped answer, a few reports a process at
// most, and nothing waits for it but the process's end (at most a second).
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/web_request.h"
#include "hotstart/update/UpdateControl.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/LogText.h"

namespace hotstart {

namespace update_internal {

namespace {

constexpr std::size_t kMaxReports = 4;
constexpr double kReportLimitSeconds = 2;
constexpr std::uint64_t kMaxReportAnswerBytes = 4096;
constexpr auto kExitGrace = std::chrono::seconds(1);

struct Reports {
    ReportFacts facts;
    std::vector<std::shared_ptr<engine::WebRequest>> sent;
};

Reports& State() {
    static Reports reports;
    return reports;
}

const char* OutcomeName(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::Current: return "current";
        case UpdateOutcome::Updated: return "updated";
        case UpdateOutcome::Failed: return "failed";
        case UpdateOutcome::Cancelled: return "cancelled";
    }
    return "unknown";
}

}  // namespace

ReportFacts& CurrentReportFacts() { return State().facts; }

void SetReportAddress(const std::string& address) {
    auto& facts = State().facts;
    facts.address.clear();
    if (address.empty()) return;
    if (RefusedScheme(address) || HasControlCharacter(address)) {
        D::LogError("the report address \"" + ForLog(address) + "\" is refused: reports go to http(s) addresses only");
        return;
    }
    facts.address = address;
}

void SendReport(const std::string& outcome, const std::string& reason) {
    auto& state = State();
    const ReportFacts& facts = state.facts;
    if (facts.address.empty()) return;
    if (state.sent.size() == kMaxReports) {
        D::LogError("the update report is not sent: this start sent " + std::to_string(kMaxReports) + " already");
        return;
    }
    const float now = engine::Time::realtimeSinceStartup();
    engine::WebRequest::FormFields fields = {
        {"from", std::to_string(facts.from)},
        {"to", std::to_string(facts.to)},
        {"outcome", outcome},
        {"bytes", std::to_string(facts.bytes)},
        {"seconds", fmt::format("{:.1f}", facts.started < 0 ? 0.0f : now - facts.started)},
        {"reason", EscapeForLog(reason, 200)},
        {"probation", facts.probation},
    };
    engine::WebRequest::Options options;
    options.connectTimeoutSeconds = kReportLimitSeconds;
    options.stallSeconds = kReportLimitSeconds;
    options.maxBytes = kMaxReportAnswerBytes;
    state.sent.push_back(engine::WebRequest::PostForm(facts.address, fields, options));
    D::LogError(fmt::format("update report sent: {} from {} to {}", outcome, facts.from, facts.to));
}

void ReportAttempt(UpdateOutcome outcome, const std::string& reason) {
    // A start that updated nothing is no attempt.
    if (outcome == UpdateOutcome::Current) return;
    SendReport(OutcomeName(outcome), reason);
}

void FinishReports() {
    auto& sent = State().sent;
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
        bool pending = false;
        for (const auto& request : sent) pending = pending || !request->isDone();
        if (!pending || std::chrono::steady_clock::now() >= deadline) break;
        engine::WebRequest::WaitForCompletion(engine::WebRequest::CompletionCount(), std::chrono::milliseconds(50));
    }
    for (const auto& request : sent) request->Dispose();
    sent.clear();
}

}  // namespace update_internal

void UpdateMgr::OnDestroy() { update_internal::FinishReports(); }

}  // namespace hotstart
