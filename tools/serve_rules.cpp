#include "tools/serve_rules.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "tools/serve.h"

namespace hotstart::tool {

namespace {

using Json = nlohmann::json;

// Being noreturn, it can end a function that returns a value, as in ReadNames, and code after a
// check can rely on what was checked.
template <typename... Args>
[[noreturn]] void Fail(fmt::format_string<Args...> format, Args&&... args) {
    throw ServeError(ServeFailure::Usage, "rules: " + fmt::format(format, std::forward<Args>(args)...));
}

// A lone string becomes a list of one, so Holds deals with lists only. An empty list is refused
// like a wrong type; in Holds it would match no client.
std::vector<std::string> ReadNames(const Json& value, const std::string& where) {
    if (value.is_string()) return {value.get<std::string>()};
    std::vector<std::string> names;
    if (value.is_array() && !value.empty()) {
        for (const auto& name : value) {
            if (!name.is_string()) Fail("{}: must be a string or a list of strings", where);
            names.push_back(name.get<std::string>());
        }
        return names;
    }
    Fail("{}: must be a string or a list of strings", where);
}

// The whole text must be one decimal int64. from_chars stops at the first character it cannot use,
// so "7a" yields 7 but leaves `end` short of the end and gives nullopt. A leading "+" or space and
// a number out of range give nullopt too; "-1" is accepted.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::uint32_t RolloutHash(std::string_view id) {
    auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(id[i])); };
    constexpr std::uint32_t m = 0x5bd1e995;
    std::uint32_t h = std::uint32_t(id.size());
    std::size_t i = 0;
    for (; id.size() - i >= 4; i += 4) {
        std::uint32_t k = byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    switch (id.size() - i) {
        case 3: h ^= byte(i + 2) << 16; [[fallthrough]];
        case 2: h ^= byte(i + 1) << 8; [[fallthrough]];
        case 1:
            h ^= byte(i);
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

bool InRolloutShare(std::string_view id, double percent) {
    const auto hundredths = std::uint64_t(percent * 100 + 0.5);
    if (hundredths >= 10000) return true;
    return RolloutHash(id) < hundredths * std::uint64_t(0xffffffff) / 10000;
}

AnswerRules AnswerRules::Parse(std::string_view text) {
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) Fail("not a JSON object");
    for (const auto& [key, value] : json.items()) {
        if (key != "rules") Fail("unknown field \"{}\"", key);
    }
    if (!json.contains("rules") || !json["rules"].is_array()) Fail("\"rules\" must be a list");
    AnswerRules rules;
    for (std::size_t i = 0; i < json["rules"].size(); ++i) {
        const Json& object = json["rules"][i];
        std::string where = fmt::format("rules[{}]", i);
        if (!object.is_object()) Fail("{}: must be an object", where);
        Rule rule;
        for (const auto& [key, value] : object.items()) {
            std::string field = where + "." + key;
            if (key == "chid") {
                rule.chid = ReadNames(value, field);
            } else if (key == "pfid") {
                rule.pfid = ReadNames(value, field);
            } else if (key == "resversion") {
                rule.resversion = ReadCondition(value, field);
            } else if (key == "percent") {
                if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 100) {
                    Fail("{}: must be a share from 0 to 100", field);
                }
                rule.percent = value.get<double>();
            } else if (key == "version") {
                if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                    value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                    Fail("{}: must be a version number, 0 or more", field);
                }
                rule.version = value.get<std::int32_t>();
            } else if (key == "answer") {
                if (!value.is_object()) Fail("{}: must be a JSON object", field);
                rule.answer = value;
            } else {
                Fail("{}: unknown field \"{}\"", where, key);
            }
        }
        if (!rule.version && rule.answer.empty()) Fail("{}: needs \"version\" or \"answer\"", where);
        rules.rules_.push_back(std::move(rule));
    }
    return rules;
}

// Equality needs no operator: 7, "7" and "=7" all give the same condition.
AnswerRules::VersionCondition AnswerRules::ReadCondition(const Json& value, const std::string& where) {
    if (value.is_number_integer()) return {Compare::Equal, value.get<std::int64_t>()};
    if (!value.is_string()) Fail("{}: must be a number or a comparison such as \"<7\"", where);
    std::string_view text = value.get_ref<const std::string&>();
    // The two-character operators must come first. If "<" were tried before "<=", "<=7" would
    // leave "=7", which ParseNumber rejects.
    static constexpr std::pair<std::string_view, Compare> kOperators[] = {
        {"<=", Compare::AtMost}, {">=", Compare::AtLeast}, {"<", Compare::Below}, {">", Compare::Above}, {"=", Compare::Equal}};
    Compare compare = Compare::Equal;
    for (const auto& [prefix, kind] : kOperators) {
        if (text.starts_with(prefix)) {
            compare = kind;
            text.remove_prefix(prefix.size());
            break;
        }
    }
    auto number = ParseNumber(text);
    if (!number) Fail("{}: must be a number or a comparison such as \"<7\"", where);
    return {compare, *number};
}

bool AnswerRules::Holds(const Rule& rule, const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* name) {
        auto found = fields.find(name);
        return found == fields.end() ? std::optional<std::string>() : found->second;
    };
    auto among = [&](const std::optional<std::vector<std::string>>& names, const char* name) {
        if (!names) return true;
        auto value = field(name);
        return value && std::find(names->begin(), names->end(), *value) != names->end();
    };
    if (!among(rule.chid, "chid") || !among(rule.pfid, "pfid")) return false;
    if (rule.percent) {
        auto id = field("installId");
        if (!id || !InRolloutShare(*id, *rule.percent)) return false;
    }
    if (!rule.resversion) return true;
    auto text = field("resversion");
    auto version = text ? ParseNumber(*text) : std::nullopt;
    if (!version) return false;
    std::int64_t bound = rule.resversion->value;
    switch (rule.resversion->compare) {
        case Compare::Equal: return *version == bound;
        case Compare::Below: return *version < bound;
        case Compare::AtMost: return *version <= bound;
        case Compare::Above: return *version > bound;
        case Compare::AtLeast: return *version >= bound;
    }
    return false;
}

std::string AnswerRules::AnswerFor(const std::map<std::string, std::string>& fields, const std::string& defaultAnswer,
                                   const std::string& serverUrl) const {
    auto rule = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return Holds(r, fields); });
    if (rule == rules_.end()) return defaultAnswer;
    return AnswerOf(*rule, defaultAnswer, serverUrl);
}

std::string AnswerRules::AnswerOf(const Rule& rule, const std::string& defaultAnswer, const std::string& serverUrl) {
    Json answer = Json::parse(defaultAnswer);
    answer.update(rule.answer);
    if (rule.version) {
        std::string base = answer.contains("url") && answer["url"].is_string() ? answer["url"].get<std::string>() : serverUrl;
        while (base.ends_with('/')) base.pop_back();
        answer["url"] = fmt::format("{}{}{}", base, kVersionBasePrefix, *rule.version);
        // The fallback hosts serve the same folders, so each gets the same base.
        if (answer.contains("urls") && answer["urls"].is_array()) {
            for (auto& host : answer["urls"]) {
                if (!host.is_string()) continue;
                std::string text = host.get<std::string>();
                while (text.ends_with('/')) text.pop_back();
                host = fmt::format("{}{}{}", text, kVersionBasePrefix, *rule.version);
            }
        }
    }
    return answer.dump();
}

}  // namespace hotstart::tool
