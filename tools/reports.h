#pragma once
// The update reports `hotstart serve` takes in: POST /report (the form a
// client sends after each update attempt: from, to, outcome, bytes,
// seconds, reason, probation), counted by the version it went to (a
// fallback: the version it left) and its outcome, and shown as text (GET /reports), JSON (GET /reports.json) and
// Prometheus' text format (GET /metrics).
//
//   ReportCounts counts;
//   AddReportRoutes(server, counts);   // before the server's catch-all GET
//
// A report is at most 4 KiB; its version must be a number and its outcome
// one of updated, failed, cancelled, fallback (anything else counts as
// "other"); at most 1000 pairs of version and outcome are kept, the rest
// counted as one "overflow" line, so no client can grow the table.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace httplib {
class Server;
}

namespace hotstart::tool {

class ReportCounts {
public:
    // Counted under `to`, a fallback under `from` (the version it left).
    // False when the report is refused (the caller answers 400).
    bool Add(const std::string& from, const std::string& to, const std::string& outcome);
    std::string Text() const;
    std::string Json() const;
    std::string Prometheus() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> counts_;
    std::uint64_t overflow_ = 0;
};

void AddReportRoutes(httplib::Server& server, ReportCounts& counts);

}  // namespace hotstart::tool
