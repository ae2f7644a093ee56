// The report counts of `hotstart serve`: by version and outcome, bounded
// whatever the clients send.
#include <gtest/gtest.h>

#include <string>

#include "tools/reports.h"

using namespace hotstart::tool;

namespace {

TEST(ReportCounts, CountByVersionAndOutcomeAndRefuseWhatIsNoVersion) {
    ReportCounts counts;
    EXPECT_TRUE(counts.Add("5", "7", "updated"));
    EXPECT_TRUE(counts.Add("5", "7", "updated"));
    EXPECT_TRUE(counts.Add("7", "5", "fallback"));  // under the version it left
    EXPECT_TRUE(counts.Add("5", "8", "exploded"));  // an unknown outcome
    EXPECT_FALSE(counts.Add("5", "", "updated"));
    EXPECT_FALSE(counts.Add("5", "7x", "updated"));
    EXPECT_EQ(counts.Text(), "version 7 fallback 1\nversion 7 updated 2\nversion 8 other 1\n");
    EXPECT_EQ(counts.Json(), "{\"7\":{\"fallback\":1,\"updated\":2},\"8\":{\"other\":1}}\n");
    EXPECT_NE(counts.Prometheus().find("hotstart_update_reports_total{to=\"7\",outcome=\"updated\"} 2\n"),
              std::string::npos);
}

TEST(ReportCounts, KeepAThousandPairsAndCountTheRestAsOverflow) {
    ReportCounts counts;
    for (int version = 0; version < 1005; ++version) counts.Add("1", std::to_string(version), "updated");
    EXPECT_TRUE(counts.Add("1", "0", "updated"));  // a kept pair still counts
    EXPECT_NE(counts.Text().find("version 0 updated 2\n"), std::string::npos);
    EXPECT_NE(counts.Text().find("overflow 5\n"), std::string::npos);
    EXPECT_EQ(counts.Text().find("version 1004 "), std::string::npos);
}

}  // namespace
