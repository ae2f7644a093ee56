#include "tools/reports.h"

#include <charconv>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace hotstart::tool {

namespace {
constexpr std::size_t kMaxReportBytes = 4096;
constexpr std::size_t kMaxPairs = 1000;

std::string KnownOutcome(const std::string& outcome) {
    for (const char* known : {"updated", "failed", "cancelled", "fallback"}) {
        if (outcome == known) return outcome;
    }
    return "other";
}
}  // namespace

bool ReportCounts::Add(const std::string& from, const std::string& to, const std::string& outcome) {
    const std::string& text = outcome == "fallback" ? from : to;
    std::int64_t version = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(version, KnownOutcome(outcome));
    auto it = counts_.find(key);
    if (it != counts_.end()) {
        ++it->second;
    } else if (counts_.size() < kMaxPairs) {
        counts_.emplace(key, 1);
    } else {
        ++overflow_;
    }
    return true;
}

std::string ReportCounts::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [key, count] : counts_) out += fmt::format("version {} {} {}\n", key.first, key.second, count);
    if (overflow_ > 0) out += fmt::format("overflow {}\n", overflow_);
    return out;
}

std::string ReportCounts::Json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, count] : counts_) out[std::to_string(key.first)][key.second] = count;
    if (overflow_ > 0) out["overflow"] = overflow_;
    return out.dump() + "\n";
}

std::string ReportCounts::Prometheus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out =
        "# HELP hotstart_update_reports_total Update reports by the version they went to and their outcome.\n"
        "# TYPE hotstart_update_reports_total counter\n";
    for (const auto& [key, count] : counts_) {
        out += fmt::format("hotstart_update_reports_total{{to=\"{}\",outcome=\"{}\"}} {}\n", key.first, key.second, count);
    }
    if (overflow_ > 0) out += fmt::format("hotstart_update_reports_overflow_total {}\n", overflow_);
    return out;
}

void AddReportRoutes(httplib::Server& server, ReportCounts& counts) {
    server.Post("/report", [&counts](const httplib::Request& request, httplib::Response& response) {
        if (request.body.size() > kMaxReportBytes ||
            !counts.Add(request.get_param_value("from"), request.get_param_value("to"),
                        request.get_param_value("outcome"))) {
            response.status = request.body.size() > kMaxReportBytes ? 413 : 400;
            response.set_content("refused\n", "text/plain");
            return;
        }
        response.status = 204;
    });
    server.Get("/reports", [&counts](const httplib::Request&, httplib::Response& response) {
        response.set_content(counts.Text(), "text/plain");
    });
    server.Get("/reports.json", [&counts](const httplib::Request&, httplib::Response& response) {
        response.set_content(counts.Json(), "application/json");
    });
    server.Get("/metrics", [&counts](const httplib::Request&, httplib::Response& response) {
        response.set_content(counts.Prometheus(), "text/plain; version=0.0.4");
    });
}

}  // namespace hotstart::tool
