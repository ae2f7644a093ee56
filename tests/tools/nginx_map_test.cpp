// `hotstart nginx-map`: the version check's number comparisons as regular
// expressions, and what the renderer refuses. scripts/check-deploy runs the
// rendered map in nginx against `hotstart serve --rules`.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/nginx_map.h"
#include "tools/serve.h"

namespace {

using hotstart::tool::AnswerRules;
using Compare = AnswerRules::Compare;

// The plain integer comparison is the yardstick the generated patterns are measured against.
bool Holds(Compare compare, long long value, long long bound) {
    switch (compare) {
        case Compare::Equal: return value == bound;
        case Compare::Below: return value < bound;
        case Compare::AtMost: return value <= bound;
        case Compare::Above: return value > bound;
        case Compare::AtLeast: return value >= bound;
    }
    return false;
}

// Every number a player may send, against every kind of bound: the pattern
// admits exactly the numbers the comparison holds for.
TEST(NginxMap, NumberPatternsAdmitWhatTheComparisonHoldsFor) {
    const Compare kinds[] = {Compare::Equal, Compare::Below, Compare::AtMost, Compare::Above, Compare::AtLeast};
    // Printed in failure messages only; the entries must stay in the order of kinds, as both are
    // read with the same index k.
    const char* names[] = {"=", "<", "<=", ">", ">="};
    // The bounds cluster where a digit-by-digit pattern has to change shape: at a new digit count
    // (9, 10, 11 and 99, 100, 101) and at a carry (19, 20).
    for (long long bound : {0LL, 1LL, 9LL, 10LL, 11LL, 19LL, 20LL, 99LL, 100LL, 101LL, 190LL, 555LL, 1000LL, 1009LL}) {
        for (int k = 0; k < 5; ++k) {
            const std::string pattern = hotstart::tool::NumberPattern(kinds[k], bound);
            const std::regex admits("(?:" + pattern + ")");
            // Negative numbers belong to the range: for "< 0" the pattern must admit -25 to -1 and
            // reject 0. The upper end lies beyond the largest bound, 1009.
            for (long long value = -25; value <= 2100; ++value) {
                ASSERT_EQ(std::regex_match(std::to_string(value), admits), Holds(kinds[k], value, bound))
                    << names[k] << bound << " and " << value << ": " << pattern;
            }
            EXPECT_FALSE(std::regex_match("0" + std::to_string(bound), admits)) << "no leading zero: " << pattern;
        }
    }
}

TEST(NginxMap, RefusesWhatNginxCannotSayAsTheRulesMean) {
    // Gives the refusal's text, or "" when the map is rendered, so refusals and the accepted rules
    // at the end are checked through the same helper.
    auto refusal = [](const std::string& rules, const std::string& answer) -> std::string {
        try {
            hotstart::tool::RenderNginxMap(AnswerRules::Parse(rules), answer);
            return "";
        } catch (const hotstart::tool::ServeError& error) {
            return error.what();
        }
    };
    EXPECT_NE(refusal(R"({"rules": [{"chid": "a", "answer": {"state": "$pay"}}]})", R"({"url": "https://c.example"})")
                  .find("holds a \"$\""),
              std::string::npos);
    EXPECT_NE(refusal(R"({"rules": [{"chid": "a", "version": 3}]})", R"({"update": true})").find("no \"url\""),
              std::string::npos);
    EXPECT_NE(refusal(R"({"rules": [{"resversion": "<-2", "answer": {"a": 1}}]})", R"({"url": "https://c.example"})")
                  .find("below 0"),
              std::string::npos);
    // The counterpart to the refusals: a space or a dot in a chid can be rendered.
    EXPECT_EQ(refusal(R"({"rules": [{"chid": ["a b", "c.d"], "version": 3}]})", R"({"url": "https://c.example"})"), "");
}

}  // namespace
