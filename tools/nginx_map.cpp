// The version-check rules rendered as an nginx map.

#include "tools/nginx_map.h"

#include <fmt/format.h>

#include <cctype>

#include "tools/serve.h"

namespace hotstart::tool {

namespace {

template <typename... Args>
[[noreturn]] void Fail(fmt::format_string<Args...> format, Args&&... args) {
    throw ServeError(ServeFailure::Usage, "nginx map: " + fmt::format(format, std::forward<Args>(args)...));
}

// A value as the player's form encoding writes it, then escaped for a
// regular expression ("." is the only metacharacter the encoding keeps).
std::string FormPattern(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            out += char(c);
        } else if (c == '.') {
            out += "\\.";
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// "(?=(?:.*&)?NAME=(?:A|B)(?:&|$))": the field is there with one of the values.
std::string FieldHolds(const std::string& name, const std::string& alternatives) {
    return fmt::format("(?=(?:.*&)?{}=(?:{})(?:&|$))", name, alternatives);
}

std::string Names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : "|") + FormPattern(name);
    return out;
}

// The numbers of `low`'s length (no leading zero) from `low` on.
std::string AtLeastOfLength(const std::string& low) {
    std::vector<std::string> parts{low};
    for (std::size_t i = 0; i < low.size(); ++i) {
        if (low[i] == '9') continue;
        const std::size_t rest = low.size() - i - 1;
        parts.push_back(fmt::format("{}[{}-9]{}", low.substr(0, i), char(low[i] + 1),
                                    rest ? fmt::format("[0-9]{{{}}}", rest) : ""));
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "|") + part;
    return out;
}

// The numbers of `high`'s length (no leading zero) up to `high`.
std::string AtMostOfLength(const std::string& high) {
    std::vector<std::string> parts{high};
    for (std::size_t i = 0; i < high.size(); ++i) {
        const char lowest = (i == 0 && high.size() > 1) ? '1' : '0';
        if (high[i] == lowest) continue;
        const std::size_t rest = high.size() - i - 1;
        parts.push_back(fmt::format("{}[{}-{}]{}", high.substr(0, i), lowest, char(high[i] - 1),
                                    rest ? fmt::format("[0-9]{{{}}}", rest) : ""));
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "|") + part;
    return out;
}

std::string AtLeast(std::int64_t bound) {
    const std::string low = std::to_string(bound);
    return fmt::format("{}|[1-9][0-9]{{{},}}", AtLeastOfLength(low), low.size());
}

// Negative numbers are below every bound of 0 or more.
std::string AtMost(std::int64_t bound) {
    const std::string high = std::to_string(bound);
    std::string out = "-[1-9][0-9]*|" + AtMostOfLength(high);
    if (high.size() > 1) out += "|[0-9]";
    if (high.size() > 2) out += fmt::format("|[1-9][0-9]{{1,{}}}", high.size() - 2);
    return out;
}

// A map value: single-quoted, with the quote and the backslash escaped.
std::string Quoted(const std::string& answer) {
    if (answer.find('$') != std::string::npos) Fail("the answer {} holds a \"$\", which nginx reads as a variable", answer);
    std::string out = "'";
    for (char c : answer) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string NumberPattern(AnswerRules::Compare compare, std::int64_t bound) {
    if (bound < 0) Fail("a resversion bound below 0 ({}) cannot be rendered", bound);
    switch (compare) {
        case AnswerRules::Compare::Equal: return std::to_string(bound);
        case AnswerRules::Compare::AtLeast: return AtLeast(bound);
        case AnswerRules::Compare::Above: return AtLeast(bound + 1);
        case AnswerRules::Compare::AtMost: return AtMost(bound);
        case AnswerRules::Compare::Below: return bound == 0 ? "-[1-9][0-9]*" : AtMost(bound - 1);
    }
    return "";
}

std::string RenderNginxMap(const AnswerRules& rules, const std::string& defaultAnswer) {
    std::string out =
        "# The version-check answers, rendered by `hotstart nginx-map` from a rules file:\n"
        "# the first rule whose fields all match the form body gives the answer.\n"
        "map $request_body $hotstart_answer {\n";
    out += fmt::format("    default {};\n", Quoted(defaultAnswer));
    for (std::size_t i = 0; i < rules.rules().size(); ++i) {
        const auto& rule = rules.rules()[i];
        std::string pattern = "~^";
        if (rule.chid) pattern += FieldHolds("chid", Names(*rule.chid));
        if (rule.pfid) pattern += FieldHolds("pfid", Names(*rule.pfid));
        if (rule.resversion) {
            pattern += FieldHolds("resversion", NumberPattern(rule.resversion->compare, rule.resversion->value));
        }
        // The rule's answer with the base of the default answer: nginx has no address of its own.
        const std::string answer = AnswerRules::AnswerOf(rule, defaultAnswer, "");
        if (rule.version && answer.find("\"url\":\"/v/") != std::string::npos) {
            Fail("rules[{}] sends clients to version {}, but the default answer has no \"url\" to put /v/{} after",
                 i, *rule.version, *rule.version);
        }
        out += fmt::format("    \"{}\" {};  # rules[{}]\n", pattern, Quoted(answer), i);
    }
    return out + "}\n";
}

}  // namespace hotstart::tool
