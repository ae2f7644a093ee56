#pragma once
// `hotstart pack`: the bundles, the asset map bundle, the dependency
// manifest bundle and package_name.bytes, built from a content folder and a
// rules file (format in docs/pack.md).
//
//   PackRules rules = PackRules::Load("content/pack.json");  // throws PackError
//   PackOptions options;
//   options.content = "content";
//   options.out = "build/AssetBundles";
//   PackResult result = Pack(rules, options);                 // throws PackError
//   for (auto& bundle : result.bundles) use(bundle.name, bundle.hash);
//
// A pack goes through these steps, each finished before the next starts:
//   load     the rules text is read and checked field by field (PackRules)
//   plan     the rules are resolved against the content folder: every asset,
//            bundle name, dependency and output path is known and checked
//            (PlanPack); nothing is written
//   write    the bundles, the map bundle, the manifest bundle,
//            package_name.bytes and the loose files go into a staging folder
//            beside `out`
//   publish  the staging folder is renamed to `out`
// Bad rules are found in load and plan, so they never touch the output, and
// a failed write leaves `out` as it was.
//
// The output is deterministic: the same content and rules give the same
// bytes (bundle_writer.h says what is fixed), whatever the order in which
// the content's files were made, their times or modes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/bundle_writer.h"
#include "tools/tool_error.h"

namespace hotstart::tool {

// The exit code of `hotstart pack` for each kind of failure.
enum class PackFailure : int {
    Failure = 1,            // reading the content or writing the output failed
    Usage = 2,              // bad command line or folders (missing, overlapping)
    BadRules = 3,           // not JSON, a wrong field, two bundles or outputs with one name
    UnknownPath = 4,        // a rule names a file, folder or bundle that does not exist
    AssetInTwoBundles = 5,  // rules put one asset (or map path) into two bundles
    DependencyCycle = 6,    // bundles that depend on each other in a ring
    UnsafePath = 7,         // absolute, "..", a backslash, text the asset map cannot hold, a link leaving the content
    OutputNotEmpty = 8,     // `out` holds files, and no clean was asked for or it is no pack output
    SpecialFile = 9,        // a link that leads nowhere or to a folder, a FIFO, a socket or a device
};

using PackError = ToolError<PackFailure>;

// [SECTION] rules

// Where a rule stands in the rules file ("bundles[2]"); messages name it.
struct BundleRule {
    std::string where;
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::vector<std::string> files;
    bool perFile = false;
    std::vector<std::string> dependencies;
};

struct AliasRule {
    std::string where;
    std::string alias;  // the extra package path written to the asset map
    std::string asset;  // the package path of a packed asset
};

struct LooseRule {
    std::string where;
    std::string path;               // a file or folder of the content
    std::optional<std::string> to;  // its path under the output; `path` when absent
};

struct PackRules {
    std::optional<std::string> packageName;
    Compression compression = Compression::Deflate;
    std::vector<BundleRule> bundles;
    std::vector<AliasRule> aliases;
    std::vector<LooseRule> loose;

    // Checks every field on its own (types, names, unsafe paths); what needs
    // the content folder is checked by PlanPack.
    static PackRules Parse(std::string_view json);
    static PackRules Load(const std::filesystem::path& file);
};

// [SECTION] plan

struct PlannedBundle {
    std::string name;
    std::vector<std::string> assets;        // package paths, sorted
    std::vector<std::string> dependencies;  // bundle names, sorted, once each
};

struct PlannedLooseFile {
    std::string source;  // under the content folder
    std::string target;  // under the output folder
};

struct PackPlan {
    std::string packageName;
    Compression compression = Compression::Deflate;
    std::vector<PlannedBundle> bundles;  // sorted by name; the map bundle is not among them
    std::vector<std::pair<std::string, std::string>> mapLines;  // bundle name, package path; aliases included
    std::vector<PlannedLooseFile> loose;                        // sorted by target
    std::size_t assetCount = 0;

    // The text of AssetsMap.bytes: "bundle,package path" lines ending in a
    // line feed, sorted by bundle name, then package path.
    std::string MapText() const;
};

// `packageName` wins over the one in the rules.
PackPlan PlanPack(const PackRules& rules, const std::filesystem::path& content,
                  const std::optional<std::string>& packageName = std::nullopt);

// [SECTION] pack

struct PackProgress {
    std::size_t bundlesDone = 0;
    std::size_t bundlesTotal = 0;
    std::size_t assetsDone = 0;
    std::size_t assetsTotal = 0;
    std::string_view bundle;  // the bundle just written; empty in the first report
};

struct PackOptions {
    std::filesystem::path content;
    std::filesystem::path out;
    std::optional<std::string> packageName;
    // Replace what an earlier pack wrote to `out` (a folder that holds
    // package_name.bytes); without it a non-empty `out` is refused.
    bool clean = false;
    // Called once before the first bundle and after each bundle.
    std::function<void(const PackProgress&)> progress;
};

struct PackedBundle {
    std::string name;
    std::string hash;  // MD5 of the file, 32 lower-case hex digits
    std::uintmax_t size = 0;
};

struct PackResult {
    std::vector<PackedBundle> bundles;  // sorted by name; the map bundle among them
    std::string manifestBundle;         // the package name
    std::size_t assetCount = 0;
    std::size_t looseCount = 0;
};

// The name of the bundle that holds the asset map, and of the map inside it.
const std::string& MapBundleName();
const std::string& MapAssetPath();
inline constexpr const char* kPackageNameFile = "package_name.bytes";
inline constexpr const char* kRulesFileName = "pack.json";

PackResult Pack(const PackRules& rules, const PackOptions& options);

// Throws PackError (Usage) unless `content` is a folder; the command checks
// it before it reads the rules file, which by default lies in it.
void CheckContentFolder(const std::filesystem::path& content);

}  // namespace hotstart::tool
