#pragma once
// The rules of `hotstart serve` for the version-check answer: which answer a
// client gets, by its form fields "chid", "pfid" and "resversion" (format in
// docs/tools.md).
//
//   AnswerRules rules = AnswerRules::Parse(text);           // throws ServeError (Usage)
//   std::string answer = rules.AnswerFor(fields, defaultAnswer, server.url());
//
// The first rule whose conditions all hold gives the answer: its "answer"
// object laid over the default answer, and with "version": N the address
// "<url>/v/N" (and each of "urls", the fallback hosts, the same way), a base
// whose version file names N (the server answers
// /v/N/res_version.bytes with N's own version file and every other
// /v/N/PATH with PATH). No rule holds: the default answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hotstart::tool {

// The stable hash of an installation id that rollouts split by: nginx's
// MurmurHash2, so `split_clients "$id"` in nginx sends the same share.
std::uint32_t RolloutHash(std::string_view id);
// Whether the id falls in the first `percent` (0 to 100, two decimals) of
// the hash range, as nginx's split_clients computes it: raising the share
// keeps every installation it held.
bool InRolloutShare(std::string_view id, double percent);

// The prefix of a base that sends clients to version N: "/v/N".
inline constexpr std::string_view kVersionBasePrefix = "/v/";

class AnswerRules {
public:
    static AnswerRules Parse(std::string_view text);

    // `fields`: the request's form fields; `defaultAnswer`: a JSON object;
    // `serverUrl`: the base a "version" rule extends when the answer has no "url".
    std::string AnswerFor(const std::map<std::string, std::string>& fields, const std::string& defaultAnswer,
                          const std::string& serverUrl) const;
    std::size_t size() const { return rules_.size(); }

    enum class Compare { Equal, Below, AtMost, Above, AtLeast };
    struct VersionCondition {
        Compare compare = Compare::Equal;
        std::int64_t value = 0;
    };
    struct Rule {
        std::optional<std::vector<std::string>> chid;
        std::optional<std::vector<std::string>> pfid;
        std::optional<VersionCondition> resversion;
        std::optional<double> percent;  // of the installations, by RolloutBucket of "installId"
        std::optional<std::int32_t> version;
        nlohmann::json answer = nlohmann::json::object();
    };

    // In order, for a renderer of the same rules (tools/nginx_map.h).
    const std::vector<Rule>& rules() const { return rules_; }
    // The answer a client gets from `rule`, as AnswerFor gives it.
    static std::string AnswerOf(const Rule& rule, const std::string& defaultAnswer, const std::string& serverUrl);

private:
    static VersionCondition ReadCondition(const nlohmann::json& value, const std::string& where);
    static bool Holds(const Rule& rule, const std::map<std::string, std::string>& fields);

    std::vector<Rule> rules_;
};

}  // namespace hotstart::tool
