// Update reports: the version-check answer names a report address, and after
// each update attempt the player sends one report there, which `hotstart
// serve` counts by version and outcome. A report address that does not
// answer holds up nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/report_server.h"
#include "e2e/update_fixture.h"
#include "support/temp_dir.h"

using namespace hotstart;

namespace e2e {
namespace {

class UpdateReports : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        reports_ = std::make_unique<ReportServer>(temp.path());
    }
    void AnswerWithReport(const std::string& address) {
        web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"(","report":")" + address + R"("})");
    }
    std::unique_ptr<ReportServer> reports_;
};

TEST_F(UpdateReports, ASuccessAndAFailureAreCountedByVersionAndOutcome) {
    AnswerWithReport(reports_->address());
    Publish(DemoResources(3), 7);
    PlayerRun updated = RunPlayer();
    ASSERT_TRUE(HasVersion(7)) << updated.Transcript();
    EXPECT_TRUE(updated.Logs("update report sent: updated from 5 to 7")) << updated.Transcript();
    EXPECT_EQ(reports_->CountsWhen(1), nlohmann::json::parse(R"({"7":{"updated":1}})"));

    // Version 8 cannot be fetched: the retry panel twice, then the stop.
    Publish(DemoResources(1), 8);
    web->InjectFault("/8/diffJson.json", Fault::NotFound);
    RunOptions options;
    options.stopAt = {};
    PlayerRun failed = RunPlayer(options);
    EXPECT_TRUE(failed.status.Exited(2)) << failed.Transcript();
    const auto counts = reports_->CountsWhen(4);
    EXPECT_EQ(counts["7"], nlohmann::json::parse(R"({"updated":1})"));
    ASSERT_TRUE(counts.contains("8")) << counts.dump();
    EXPECT_EQ(counts["8"]["failed"], 3) << counts.dump();

    EXPECT_NE(reports_->Get("/reports").find("version 8 failed 3\n"), std::string::npos);
    const std::string metrics = reports_->Get("/metrics");
    EXPECT_NE(metrics.find("# TYPE hotstart_update_reports_total counter\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("hotstart_update_reports_total{to=\"7\",outcome=\"updated\"} 1\n"), std::string::npos)
        << metrics;
}

TEST_F(UpdateReports, WithoutAReportAddressNothingIsSent) {
    Publish(DemoResources(3), 7);
    PlayerRun run = RunPlayer();
    ASSERT_TRUE(HasVersion(7)) << run.Transcript();
    EXPECT_FALSE(run.Logs("update report sent")) << run.Transcript();
    EXPECT_EQ(reports_->Counts(), nlohmann::json::object());
}

TEST_F(UpdateReports, AReportAddressThatDoesNotAnswerHoldsUpNeitherTheStartNorTheGame) {
    // A port that takes connections and never answers.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    AnswerWithReport("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/report");
    Publish(DemoResources(3), 7);

    // From the report to the game's first frame, by the player's own clock.
    std::optional<std::chrono::steady_clock::time_point> sent, running;
    RunOptions options;
    options.stopAt = {};
    options.stopWhen = [&] {
        const std::string log = ReadWholeFile(data / "player.log");
        if (!sent && log.find("update report sent: updated") != std::string::npos) sent = std::chrono::steady_clock::now();
        if (log.find("[info] game version 3") != std::string::npos) running = std::chrono::steady_clock::now();
        return running.has_value();
    };
    PlayerRun run = RunPlayer(options);
    close(listener);
    ASSERT_TRUE(sent && running) << run.Transcript();
    // The report's own limit is 2 s; the game is up long before.
    EXPECT_LT(std::chrono::duration<double>(*running - *sent).count(), 1.0) << run.Transcript();
    EXPECT_TRUE(HasVersion(7));
}

}  // namespace
}  // namespace e2e
