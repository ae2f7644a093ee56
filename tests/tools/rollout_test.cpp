// Percentage rollouts of `hotstart serve --rules`: the share is a stable
// hash of the installation id, the same as nginx's split_clients (checked
// against a real nginx by scripts/check-rollout).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tools/serve_rules.h"

using namespace hotstart::tool;

namespace {

std::string RandomId(std::mt19937& random) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) id += kHex[random() & 0x0F];
    return id;
}

TEST(Rollout, RaisingTheShareKeepsEveryInstallationItHeld) {
    std::mt19937 random(26);
    int at30 = 0, at60 = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = RandomId(random);
        const bool staged30 = InRolloutShare(id, 30), staged60 = InRolloutShare(id, 60);
        EXPECT_TRUE(!staged30 || staged60) << id;
        EXPECT_FALSE(InRolloutShare(id, 0)) << id;
        EXPECT_TRUE(InRolloutShare(id, 100)) << id;
        at30 += staged30;
        at60 += staged60;
    }
    EXPECT_NEAR(at30, 600, 90);
    EXPECT_NEAR(at60, 1200, 90);
}

TEST(Rollout, ARuleWithAShareSendsOnlyItsInstallationsToTheStagedVersion) {
    const AnswerRules rules = AnswerRules::Parse(R"({"rules": [{"percent": 30, "version": 8}]})");
    const std::string current = R"({"url":"http://cdn"})";
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        const std::string id = RandomId(random);
        const std::string answer = rules.AnswerFor({{"chid", "demo"}, {"installId", id}}, current, "http://self");
        EXPECT_EQ(answer == R"({"url":"http://cdn/v/8"})", InRolloutShare(id, 30)) << id << " " << answer;
    }
    // No id: the current version.
    EXPECT_EQ(rules.AnswerFor({{"chid", "demo"}}, current, "http://self"), current);
}

}  // namespace
