#pragma once
// `hotstart serve` as a process on an empty folder: where the player's
// update reports go, and what it counted of them.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/child_process.h"
#include "support/temp_dir.h"

namespace e2e {

// `hotstart serve` on an empty folder, as a process: where reports go.
class ReportServer {
public:
    explicit ReportServer(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "site");
        const std::filesystem::path portFile = folder / "report-port";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{HOTSTART_TOOL, "serve", "--root", (folder / "site").string(), "--port", "0",
                                     "--port-file", portFile.string()},
            folder / "report-serve.out", folder / "report-serve.err");
        for (int i = 0; i < 500 && !(std::filesystem::exists(portFile) && std::filesystem::file_size(portFile) > 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = std::stoi(ReadWholeFile(portFile));
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }
    std::string Get(const std::string& path) const {
        httplib::Client client("127.0.0.1", port_);
        auto answer = client.Get(path);
        return answer ? answer->body : std::string("(no answer)");
    }
    nlohmann::json Counts() const { return nlohmann::json::parse(Get("/reports.json"), nullptr, false); }
    // The counts once they reach `expected` reports, or after a few seconds.
    nlohmann::json CountsWhen(std::size_t expected) const {
        nlohmann::json counts;
        for (int i = 0; i < 300; ++i) {
            counts = Counts();
            std::size_t total = 0;
            for (const auto& [version, outcomes] : counts.items()) {
                for (const auto& [outcome, count] : outcomes.items()) total += count.get<std::size_t>();
            }
            if (total >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return counts;
    }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace e2e
