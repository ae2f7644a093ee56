// Reading the rules file: every field on its own. What needs the content
// folder (does a path exist, do two rules meet) is the plan's work.

#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/pack_internal.h"
#include "tools/tool_files.h"
#include "util/PathGuard.h"

namespace hotstart::tool {

using namespace pack_detail;
using Json = nlohmann::json;

// [SECTION] shared checks

namespace pack_detail {

// Turns the text of a rules file into PackRules and throws a PackError at the first thing wrong.
// Load reads the file and hands its text to Parse, which goes through the top-level fields and
// calls a reader for each bundle and loose entry. The readers pass a place such as
// "bundles[2].files[0]" down to the shared checks, so a message can point at the exact value. The
// planner uses Quoted, CheckPath and FoldCase too, for names found on disk and names it makes
// itself.
std::string Quoted(std::string_view text) { return "\"" + Printable(text) + "\""; }

namespace {

// By the rule the manifest's JSON writer applies, so every name that passes
// here can be written there.
bool IsUtf8(std::string_view text) {
    // dump() throws type_error on invalid UTF-8 by default. Its output is dropped; only the
    // success or failure counts.
    try {
        (void)Json(std::string(text)).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

}  // namespace

void CheckPath(std::string_view path, std::string_view where, PathUse use) {
    // The manifest is JSON and zip entry names are marked UTF-8.
    if (!IsUtf8(path)) Fail(PackFailure::UnsafePath, "{}: unsafe path {}: it is not UTF-8", where, Quoted(path));
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
        // count as less than 0x20. Bytes from 0x80 up pass, as parts of longer characters.
        if (byte < 0x20 || byte == 0x7f) {
            Fail(PackFailure::UnsafePath, "{}: unsafe path {}: it holds a control character", where, Quoted(path));
        }
    }
    if (!PathGuard::IsSafeRelative(path)) {
        Fail(PackFailure::UnsafePath,
             "{}: unsafe path {}: paths are relative, with \"/\" between names and no \"..\", \".\", "
             "empty names or backslashes",
             where, Quoted(path));
    }
    // Depends on the use: "a,b.txt" is fine as a loose file but not as an asset, an alias or a
    // bundle name.
    if (use == PathUse::MapField && path.find(',') != std::string_view::npos) {
        Fail(PackFailure::UnsafePath, "{}: unsafe path {}: the asset map cannot hold \",\"", where, Quoted(path));
    }
}

// Changes A to Z only and ignores the locale, so the bytes of longer UTF-8 characters stay as they
// are: "UI/É.png" becomes "ui/É.png".
std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (auto& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

}  // namespace pack_detail

// [SECTION] field readers

namespace {

// Also makes sure that the value is an object, so it has to run before any field is looked up.
// Unknown fields fail because a misspelt one would otherwise be ignored and its setting lost.
void OnlyFields(const Json& object, const std::string& where, std::initializer_list<std::string_view> known) {
    if (!object.is_object()) Fail(PackFailure::BadRules, "{}: must be an object", where);
    for (const auto& [key, value] : object.items()) {
        bool isKnown = false;
        for (auto name : known) isKnown = isKnown || key == name;
        if (!isKnown) Fail(PackFailure::BadRules, "{}: unknown field {}", where, Quoted(key));
    }
}

std::string Field(const std::string& where, std::string_view name) { return fmt::format("{}.{}", where, name); }

std::string ReadString(const Json& value, const std::string& where) {
    if (!value.is_string()) Fail(PackFailure::BadRules, "{}: must be a string", where);
    return value.get<std::string>();
}

// An empty list is accepted; a caller that needs an entry has to check for it.
std::vector<std::string> ReadStrings(const Json& value, const std::string& where) {
    if (!value.is_array()) Fail(PackFailure::BadRules, "{}: must be a list of strings", where);
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < value.size(); ++i) {
        strings.push_back(ReadString(value[i], fmt::format("{}[{}]", where, i)));
    }
    return strings;
}

// An absent field gives nullopt, but a field set to null is present and fails as not being a
// string. The contains check must come first, because [] on a const Json has no defined result for
// a missing key.
std::optional<std::string> ReadPath(const Json& object, const std::string& where, std::string_view name, PathUse use) {
    if (!object.contains(name)) return std::nullopt;
    std::string field = Field(where, name);
    std::string path = ReadString(object[name], field);
    CheckPath(path, field, use);
    return path;
}

// [SECTION] rules

BundleRule ReadBundle(const Json& object, const std::string& where) {
    OnlyFields(object, where, {"name", "folder", "files", "perFile", "dependencies"});
    BundleRule rule;
    rule.where = where;
    rule.name = ReadPath(object, where, "name", PathUse::MapField);
    // The folder becomes the front of each asset path below it, so the comma rule of the asset map
    // applies to it as well.
    rule.folder = ReadPath(object, where, "folder", PathUse::MapField);
    if (object.contains("files")) {
        std::string field = Field(where, "files");
        rule.files = ReadStrings(object["files"], field);
        for (std::size_t i = 0; i < rule.files.size(); ++i) {
            CheckPath(rule.files[i], fmt::format("{}[{}]", field, i), PathUse::MapField);
        }
        // The planner takes files.front() when a rule has neither a name nor a folder, which needs
        // at least one entry.
        if (rule.files.empty()) Fail(PackFailure::BadRules, "{}: must list at least one file", field);
    }
    if (object.contains("perFile")) {
        if (!object["perFile"].is_boolean()) Fail(PackFailure::BadRules, "{}: must be true or false", Field(where, "perFile"));
        rule.perFile = object["perFile"].get<bool>();
    }
    if (object.contains("dependencies")) {
        std::string field = Field(where, "dependencies");
        rule.dependencies = ReadStrings(object["dependencies"], field);
        for (std::size_t i = 0; i < rule.dependencies.size(); ++i) {
            CheckPath(rule.dependencies[i], fmt::format("{}[{}]", field, i), PathUse::MapField);
        }
    }

    // From here on the fields are checked against each other. What reaches the planner has either
    // a folder or files, and its bundle name comes from "name", from each file under perFile, or
    // from the one folder or file given.
    bool hasFiles = object.contains("files");
    if (!rule.folder && !hasFiles) Fail(PackFailure::BadRules, "{}: needs \"folder\" or \"files\"", where);
    if (rule.folder && hasFiles) {
        Fail(PackFailure::BadRules, "{}: has both \"folder\" and \"files\"; use two bundles", where);
    }
    if (rule.perFile && rule.name) {
        Fail(PackFailure::BadRules, "{}: \"perFile\" bundles are named by the naming rule; drop \"name\"", where);
    }
    // A folder may hold many files without a name, since the bundle is then called after the
    // folder. The list is counted with its repeats, so one file listed twice needs a name too.
    if (!rule.perFile && !rule.name && rule.files.size() > 1) {
        Fail(PackFailure::BadRules, "{}: a bundle of several files needs a \"name\"", where);
    }
    if (rule.name && !rule.name->ends_with(".assetbundle")) {
        Fail(PackFailure::BadRules, "{}: bundle name {} must end in \".assetbundle\"", Field(where, "name"),
             Quoted(*rule.name));
    }
    return rule;
}

LooseRule ReadLoose(const Json& value, const std::string& where) {
    LooseRule rule;
    rule.where = where;
    // The short form, a bare string, gives the path alone. to stays unset, and the planner then
    // uses the path as the target.
    if (value.is_string()) {
        rule.path = value.get<std::string>();
        CheckPath(rule.path, where, PathUse::File);
        return rule;
    }
    OnlyFields(value, where, {"path", "to"});
    auto path = ReadPath(value, where, "path", PathUse::File);
    if (!path) Fail(PackFailure::BadRules, "{}: needs \"path\"", where);
    rule.path = *path;
    rule.to = ReadPath(value, where, "to", PathUse::File);
    return rule;
}

// The match is exact, so "Deflate" is refused. Fail does not return, which is why no return
// follows it.
Compression ReadCompression(const Json& value) {
    std::string name = ReadString(value, "compression");
    if (name == "deflate") return Compression::Deflate;
    if (name == "store") return Compression::Store;
    Fail(PackFailure::BadRules, "compression: {} is neither \"deflate\" nor \"store\"", Quoted(name));
}

}  // namespace

// Each top-level field may be absent, so "{}" is accepted here. A missing package name is left to
// PlanPack, because the command line may supply it.
PackRules PackRules::Parse(std::string_view text) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& error) {
        Fail(PackFailure::BadRules, "rules: not JSON: {}", error.what());
    }
    OnlyFields(root, "rules", {"packageName", "compression", "bundles", "aliases", "loose"});

    PackRules rules;
    if (root.contains("packageName")) {
        rules.packageName = ReadString(root["packageName"], "packageName");
        CheckPath(*rules.packageName, "packageName", PathUse::File);
    }
    if (root.contains("compression")) rules.compression = ReadCompression(root["compression"]);
    if (root.contains("bundles")) {
        const Json& bundles = root["bundles"];
        if (!bundles.is_array()) Fail(PackFailure::BadRules, "bundles: must be a list");
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            rules.bundles.push_back(ReadBundle(bundles[i], fmt::format("bundles[{}]", i)));
        }
    }
    if (root.contains("aliases")) {
        const Json& aliases = root["aliases"];
        if (!aliases.is_object()) Fail(PackFailure::BadRules, "aliases: must be an object");
        // The key is the alias and the value the asset it stands for, as in "menu": "ui/menu.png".
        // Json goes through the keys in sorted order, so the first error reported need not be the
        // first in the file.
        for (const auto& [alias, asset] : aliases.items()) {
            std::string where = fmt::format("aliases[{}]", Quoted(alias));
            CheckPath(alias, "aliases", PathUse::MapField);
            std::string target = ReadString(asset, where);
            CheckPath(target, where, PathUse::MapField);
            rules.aliases.push_back({where, alias, target});
        }
    }
    if (root.contains("loose")) {
        const Json& loose = root["loose"];
        if (!loose.is_array()) Fail(PackFailure::BadRules, "loose: must be a list");
        for (std::size_t i = 0; i < loose.size(); ++i) {
            rules.loose.push_back(ReadLoose(loose[i], fmt::format("loose[{}]", i)));
        }
    }
    return rules;
}

PackRules PackRules::Load(const std::filesystem::path& file) {
    // Binary mode hands the bytes to the parser unchanged on each platform.
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail(PackFailure::Usage, "cannot read the rules file {}", file.string());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return Parse(text.str());
    } catch (const PackError& error) {
        // Puts the file in front of the message, as in "content/pack.json: bundles[0]: must be an
        // object". The failure kind is carried over, since the exit code of the command depends on
        // it.
        throw PackError(error.failure(), fmt::format("{}: {}", file.string(), error.what()));
    }
}

}  // namespace hotstart::tool
