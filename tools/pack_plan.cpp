// Resolving the rules against the content folder: which assets go into which
// bundle, under which names, with which dependencies, and where every output
// file lands. Each conflict is found here, before anything is written.
//
// [SECTION] content listing
// [SECTION] bundles
// [SECTION] dependencies
// [SECTION] aliases and the map
// [SECTION] loose files and output paths

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/AssetsPathMapping.h"
#include "tools/pack_internal.h"
#include "tools/tool_files.h"

namespace hotstart::tool {

using namespace pack_detail;
namespace fs = std::filesystem;
using AssetBundles::AssetBundleUtility;

// Turns parsed rules into a PackPlan by looking at the content folder, without writing anything.
// PlanPack settles the root and the package name, then Planner works in a fixed order: make all
// bundles, resolve dependencies, look for cycles, build the map lines, expand the loose files and
// check that no two outputs meet. The steps share lookup tables that AddBundle fills, so none of
// the later steps may run before all bundles exist. A conflict ends the run with a PackError.
// Sorting keeps the plan independent of the order in which the disk lists files.
const std::string& MapBundleName() {
    static const std::string name = AssetBundles::AssetsPathMapping().AssetbundleName();
    return name;
}

// Asked from the mapping class and not spelled out here, so the two cannot drift apart. The static
// is built on first use, and the returned reference stays valid for the rest of the run.
const std::string& MapAssetPath() {
    static const std::string path = AssetBundles::AssetsPathMapping().AssetName();
    return path;
}

// Each pair becomes "bundle,path" with a newline, the last one included. Nothing is escaped; a
// comma or newline inside a field would shift the columns or split the line. That is why
// everything that ends up in mapLines goes through CheckPath with PathUse::MapField first.
std::string PackPlan::MapText() const {
    std::string text;
    for (const auto& [bundle, path] : mapLines) {
        text += bundle;
        text += ',';
        text += path;
        text += '\n';
    }
    return text;
}

namespace {

// [SECTION] content listing

bool IsHidden(const fs::path& name) { return name.native().starts_with('.'); }

enum class Kind { Missing, File, Folder };

// Words for an error message. Inspect calls it after ruling out regular files and folders, so the
// default covers whatever is left.
const char* SpecialKind(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block: return "a block device";
        case fs::file_type::character: return "a character device";
        default: return "not a regular file";
    }
}

// What a path of the content folder is, with its links checked. A link is
// packed as the file it leads to only when that file lies in the content
// folder: a link is how a secret from elsewhere (a signing key) would slip
// into a bundle. Everything else that is not a file or a folder fails the
// pack; nothing is left out without a word.
Kind Inspect(const fs::path& root, const std::string& relative, std::string_view where) {
    fs::path path = root / relative;
    std::error_code error;
    // Looks at the entry itself and not at what it points to. A dangling link therefore counts as
    // existing and gets its own message below, while an absent path returns Missing and the caller
    // words the error.
    fs::file_status own = fs::symlink_status(path, error);
    if (!fs::exists(own)) return Kind::Missing;
    // Resolves links in the parent folders as well as in the last name, so a file reached through
    // a linked folder is judged by where it really lies.
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        Fail(PackFailure::SpecialFile, "{}: {} is a link that leads nowhere ({})", where, Quoted(relative),
             Quoted(fs::read_symlink(path, error).string()));
    }
    if (!Within(root, resolved)) {
        Fail(PackFailure::UnsafePath, "{}: {} is a link to {}, outside the content folder; pack takes nothing from "
             "outside it", where, Quoted(relative), Quoted(resolved.string()));
    }
    fs::file_status status = fs::status(resolved, error);
    if (fs::is_regular_file(status)) return Kind::File;
    if (fs::is_directory(status)) {
        // Uses own because status describes the target of the link. The recursive iterator in
        // ListFiles does not enter linked folders by default, so accepting one here would drop its
        // files silently.
        if (fs::is_symlink(own)) {
            Fail(PackFailure::SpecialFile, "{}: {} is a link to a folder; pack follows links to files only", where,
                 Quoted(relative));
        }
        return Kind::Folder;
    }
    Fail(PackFailure::SpecialFile, "{}: {} is {}; pack packs regular files only", where, Quoted(relative),
         SpecialKind(status));
}

// Files below a content folder as "/"-separated paths relative to the
// content root, sorted. Hidden files and folders (".git", ".DS_Store") are
// left out; every other entry is inspected.
std::vector<std::string> ListFiles(const fs::path& content, const std::string& folder) {
    std::vector<std::string> files;
    fs::path base = content / folder;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        if (IsHidden(it->path().filename())) {
            // Without this the walk would still enter the hidden folder and pick up the visible
            // names below it, such as ".git/config".
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Made from names only, with no link resolved, so a linked file is packed under its own
        // name and not under that of its target. With folder "ui", the entry "menu/a.png" below it
        // becomes "ui/menu/a.png".
        std::string relative = folder + "/" + it->path().lexically_relative(base).generic_string();
        if (Inspect(content, relative, "content file") == Kind::File) files.push_back(std::move(relative));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Output paths compared without letter case: a server or disk that folds
// case would otherwise lose one of two files silently.
class OutputPaths {
public:
    // Fails when two outputs share a folded path, or when one is a file where the other needs a
    // folder. After "ui/Menu.assetbundle", adding "ui/menu.assetbundle" clashes as the same file,
    // and adding "UI" clashes with the folder "ui".
    void Add(const std::string& path, const std::string& what) {
        std::string folded = FoldCase(path);
        if (auto found = files_.find(folded); found != files_.end()) Clash(path, found->second, what);
        if (auto found = folders_.find(folded); found != folders_.end()) Clash(path, found->second, what);
        // Visits each parent folder but not the full path: for "a/b/c" these are "a" and "a/b".
        // emplace keeps the first output seen below a folder, which is the one a later clash
        // names.
        for (auto slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
            std::string folder = folded.substr(0, slash);
            if (auto found = files_.find(folder); found != files_.end()) Clash(path.substr(0, slash), found->second, what);
            folders_.emplace(folder, what);
        }
        files_.emplace(std::move(folded), what);
    }

private:
    [[noreturn]] static void Clash(const std::string& path, const std::string& first, const std::string& second) {
        Fail(PackFailure::BadRules, "two outputs at {}: {} and {}", Quoted(path), first, second);
    }

    std::unordered_map<std::string, std::string> files_;
    std::unordered_map<std::string, std::string> folders_;  // folded folder -> first output below it
};

// Holds the lookups of a single planning run. The rules and the content path are kept as
// references and must outlive it. Run moves the bundles out at its end, so it is good for one
// call.
class Planner {
public:
    Planner(const PackRules& rules, const fs::path& content) : rules_(rules), content_(content) {}

    PackPlan Run(std::string packageName) {
        std::vector<std::vector<std::string>> made;
        // All bundles are made before any dependency is resolved, so a rule may depend on a bundle
        // of a later rule. made[i] keeps the names that rule i produced for the second loop.
        for (const auto& rule : rules_.bundles) made.push_back(AddBundles(rule));
        for (std::size_t i = 0; i < made.size(); ++i) AddDependencies(rules_.bundles[i], made[i]);
        CheckCycles();
        PackPlan plan;
        plan.packageName = std::move(packageName);
        plan.compression = rules_.compression;
        plan.mapLines = MapLines();
        plan.loose = LooseFiles();
        CheckOutputs(plan);
        // This comes last because it empties the planned bundles, which the steps above still
        // read. The assets are counted before their bundle is moved, and the map's order leaves
        // plan.bundles sorted by name.
        for (auto& [name, bundle] : bundles_) {
            plan.assetCount += bundle.assets.size();
            plan.bundles.push_back(std::move(bundle));
        }
        return plan;
    }

private:
    // [SECTION] bundles

    std::vector<std::string> RuleFiles(const BundleRule& rule) const {
        if (rule.folder) {
            std::string where = rule.where + ".folder";
            switch (Inspect(content_, *rule.folder, where)) {
                case Kind::Folder: break;
                case Kind::Missing:
                    Fail(PackFailure::UnknownPath, "{}: unknown path {}: no such folder in the content folder", where,
                         Quoted(*rule.folder));
                case Kind::File:
                    Fail(PackFailure::BadRules, "{}: {} is not a folder; list it in \"files\"", where, Quoted(*rule.folder));
            }
            auto files = ListFiles(content_, *rule.folder);
            // Hidden files do not count, so a folder with nothing but ".DS_Store" fails here too.
            if (files.empty()) {
                Fail(PackFailure::UnknownPath, "{}: folder {} holds no file to pack", where, Quoted(*rule.folder));
            }
            // Paths written in the rules were checked when they were read, but names found on disk
            // were not: a file called "a,b.png" would break its line of the asset map.
            for (const auto& file : files) CheckPath(file, "content file", PathUse::MapField);
            return files;
        }
        for (std::size_t i = 0; i < rule.files.size(); ++i) {
            std::string where = fmt::format("{}.files[{}]", rule.where, i);
            switch (Inspect(content_, rule.files[i], where)) {
                case Kind::File: break;
                case Kind::Missing:
                    Fail(PackFailure::UnknownPath, "{}: unknown path {}: no such file in the content folder", where,
                         Quoted(rule.files[i]));
                case Kind::Folder:
                    Fail(PackFailure::BadRules, "{}: {} is not a file; use \"folder\"", where, Quoted(rule.files[i]));
            }
        }
        auto files = rule.files;
        std::sort(files.begin(), files.end());
        // unique removes neighbours only, so the sort has to come first. A file listed twice in
        // one rule is packed once; AddBundle would take the second mention for a conflict.
        files.erase(std::unique(files.begin(), files.end()), files.end());
        return files;
    }

    // The bundle-naming rule of the runtime, applied to the asset path.
    static std::string RuleName(const std::string& packagePath, const std::string& where) {
        auto name = AssetBundleUtility::AssetBundlePathToAssetBundleName(
            AssetBundleUtility::PackagePathToAssetsPath(packagePath));
        // A path that gets no name goes on as an empty string and through the same check as a made
        // name. The check is needed because the result becomes both an output path and a field of
        // the asset map.
        std::string made = name.value_or("");
        CheckPath(made, fmt::format("{} (the bundle name made from {})", where, Quoted(packagePath)), PathUse::MapField);
        return made;
    }

    // The names of the bundles the rule makes.
    std::vector<std::string> AddBundles(const BundleRule& rule) {
        auto files = RuleFiles(rule);
        std::vector<std::string> names;
        // Each file gets a bundle of its own, named after that file. In the other two cases the
        // rule makes a single bundle that holds all the files.
        if (rule.perFile) {
            for (const auto& file : files) names.push_back(AddBundle(RuleName(file, rule.where), {file}, rule.where));
        } else if (rule.name) {
            names.push_back(AddBundle(*rule.name, std::move(files), rule.where));
        } else {
            // Without a name the bundle is called after its folder or its only file; ReadBundle
            // refuses a list of several files without a name, so front() is no arbitrary pick. The
            // name source is copied before files is moved away.
            std::string source = rule.folder ? *rule.folder : files.front();
            names.push_back(AddBundle(RuleName(source, rule.where), std::move(files), rule.where));
        }
        return names;
    }

    // Registers one bundle in all the lookups, after checking that neither its name nor any of its
    // assets is taken. The assets must hold no duplicates, which RuleFiles sees to: a repeat would
    // look like a clash with a bundle that ruleOf_ does not know yet.
    std::string AddBundle(const std::string& name, std::vector<std::string> assets, const std::string& where) {
        std::string folded = FoldCase(name);
        if (auto found = foldedNames_.find(folded); found != foldedNames_.end()) {
            const std::string& other = found->second;
            if (other == name) {
                Fail(PackFailure::BadRules, "{}: bundle {} is also made by {}", where, Quoted(name), ruleOf_.at(other));
            }
            Fail(PackFailure::BadRules, "{}: bundle {} and {} of {} differ only in letter case", where, Quoted(name),
                 Quoted(other), ruleOf_.at(other));
        }
        for (const auto& asset : assets) {
            // emplace leaves an existing entry alone, so on a clash found points at the bundle
            // that took the asset first and the message can name both.
            auto [found, added] = bundleOf_.emplace(asset, name);
            if (!added) {
                Fail(PackFailure::AssetInTwoBundles, "asset {} is in two bundles: {} ({}) and {} ({})", Quoted(asset),
                     Quoted(found->second), ruleOf_.at(found->second), Quoted(name), where);
            }
        }
        foldedNames_.emplace(folded, name);
        ruleOf_.emplace(name, where);
        bundles_.emplace(name, PlannedBundle{name, std::move(assets), {}});
        return name;
    }

    // [SECTION] dependencies

    void AddDependencies(const BundleRule& rule, const std::vector<std::string>& made) {
        if (rule.dependencies.empty()) return;
        // The set sorts the names and drops repeats, so the order in the rules has no effect on
        // the plan.
        std::set<std::string> direct;
        for (std::size_t i = 0; i < rule.dependencies.size(); ++i) {
            const std::string& dependency = rule.dependencies[i];
            // The match is exact, letter case included, and covers only bundles made by the rules.
            if (!bundles_.contains(dependency)) {
                Fail(PackFailure::UnknownPath, "{}.dependencies[{}]: unknown bundle {}", rule.where, i, Quoted(dependency));
            }
            direct.insert(dependency);
        }
        // Each bundle of a perFile rule gets the same list. If that list names one of these
        // bundles, the bundle depends on itself and CheckCycles reports "a -> a".
        for (const auto& name : made) {
            bundles_[name].dependencies.assign(direct.begin(), direct.end());
        }
    }

    // New has to stay first: state[name] creates a missing entry with the value zero. Open marks a
    // bundle on the current path, Done one whose dependencies have all been searched without
    // meeting a cycle.
    enum class Visit { New, Open, Done };

    void CheckCycles() {
        std::unordered_map<std::string, Visit> state;
        std::vector<std::string> path;
        // Starts from each bundle, since a cycle need not be reachable from the first one. Bundles
        // already Done return at once, so none is expanded twice.
        for (const auto& [name, bundle] : bundles_) Walk(name, state, path);
    }

    // Depth first, in name order, so the cycle reported is the same on
    // every run.
    void Walk(const std::string& name, std::unordered_map<std::string, Visit>& state, std::vector<std::string>& path) {
        Visit& visit = state[name];
        if (visit == Visit::Done) return;
        if (visit == Visit::Open) {
            // The path can hold bundles that lead to the cycle without being part of it. With path
            // a, b, c and c depending on b, the ring starts at b and reads "b -> c -> b".
            auto start = std::find(path.begin(), path.end(), name);
            std::string ring;
            for (auto it = start; it != path.end(); ++it) ring += *it + " -> ";
            Fail(PackFailure::DependencyCycle, "dependency cycle: {}{}", ring, name);
        }
        visit = Visit::Open;
        path.push_back(name);
        // AddDependencies has checked that each name is a known bundle, so [] adds no entry to the
        // map while CheckCycles is looping over it.
        for (const auto& dependency : bundles_[name].dependencies) Walk(dependency, state, path);
        path.pop_back();
        state[name] = Visit::Done;
    }

    // [SECTION] aliases and the map

    std::vector<std::pair<std::string, std::string>> MapLines() const {
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto& [name, bundle] : bundles_) {
            for (const auto& asset : bundle.assets) lines.emplace_back(name, asset);
        }
        std::set<std::string> aliases;
        for (const auto& rule : rules_.aliases) {
            // Only packed assets are looked up, so an alias cannot point at another alias.
            auto target = bundleOf_.find(rule.asset);
            if (target == bundleOf_.end()) {
                Fail(PackFailure::UnknownPath, "{}: unknown asset {}: no bundle packs it", rule.where, Quoted(rule.asset));
            }
            if (auto asset = bundleOf_.find(rule.alias); asset != bundleOf_.end()) {
                Fail(PackFailure::AssetInTwoBundles, "{}: {} is already in the asset map as an asset of {}", rule.where,
                     Quoted(rule.alias), Quoted(asset->second));
            }
            if (!aliases.insert(rule.alias).second) {
                Fail(PackFailure::AssetInTwoBundles, "{}: alias {} is given twice", rule.where, Quoted(rule.alias));
            }
            // The alias gets a line of its own next to that of its asset: "ui.assetbundle,menu"
            // beside "ui.assetbundle,ui/menu.png".
            lines.emplace_back(target->second, rule.alias);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // [SECTION] loose files and output paths

    std::vector<PlannedLooseFile> LooseFiles() const {
        std::vector<PlannedLooseFile> files;
        for (const auto& rule : rules_.loose) {
            std::string target = rule.to.value_or(rule.path);
            switch (Inspect(content_, rule.path, rule.where)) {
                case Kind::File: files.push_back({rule.path, target}); break;
                case Kind::Folder:
                    // A folder without visible files adds nothing here, unlike the folder of a
                    // bundle, which must hold at least one.
                    for (const auto& file : ListFiles(content_, rule.path)) {
                        // Keeps the leading slash: with path "video", target "media" and file
                        // "video/intro.mp4" this is "/intro.mp4", and the output becomes
                        // "media/intro.mp4".
                        std::string below = file.substr(rule.path.size());
                        // The names below the folder come from the disk and have not been checked
                        // yet. Loose files do not stand in the asset map, so a comma is allowed.
                        CheckPath(target + below, rule.where, PathUse::File);
                        files.push_back({file, target + below});
                    }
                    break;
                case Kind::Missing:
                    Fail(PackFailure::UnknownPath, "{}: unknown path {}: no such file or folder in the content folder",
                         rule.where, Quoted(rule.path));
            }
        }
        // Two files with the same target both stay in the list; CheckOutputs refuses them.
        std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.target < b.target; });
        return files;
    }

    // Bundles, loose files and the fixed outputs share one folder tree, so all go into the same
    // OutputPaths. A package name "ui" clashes with a bundle "ui/menu.assetbundle", because "ui"
    // cannot be both a file and a folder.
    void CheckOutputs(const PackPlan& plan) const {
        OutputPaths outputs;
        outputs.Add(kPackageNameFile, fmt::format("the package name file {}", Quoted(kPackageNameFile)));
        outputs.Add(MapBundleName(), fmt::format("the asset map bundle {}", Quoted(MapBundleName())));
        outputs.Add(plan.packageName, fmt::format("the manifest bundle {} (the package name)", Quoted(plan.packageName)));
        for (const auto& [name, bundle] : bundles_) {
            outputs.Add(name, fmt::format("bundle {} ({})", Quoted(name), ruleOf_.at(name)));
        }
        for (const auto& file : plan.loose) {
            outputs.Add(file.target, fmt::format("loose file {}", Quoted(file.source)));
        }
    }

    const PackRules& rules_;
    const fs::path& content_;
    // Ordered by name on purpose: the cycle search and the order of the planned bundles follow
    // from it.
    std::map<std::string, PlannedBundle> bundles_;
    std::unordered_map<std::string, std::string> bundleOf_;     // package path -> bundle name
    std::unordered_map<std::string, std::string> foldedNames_;  // folded bundle name -> bundle name
    std::unordered_map<std::string, std::string> ruleOf_;       // bundle name -> rule's place
};

}  // namespace

// The overloads with an error code return false where the others would throw, so a folder that
// cannot be examined ends in a Usage failure as well.
void CheckContentFolder(const fs::path& content) {
    std::error_code error;
    if (!fs::exists(content, error)) Fail(PackFailure::Usage, "the content folder {} does not exist", content.string());
    if (!fs::is_directory(content, error)) Fail(PackFailure::Usage, "the content folder {} is not a folder", content.string());
}

PackPlan PlanPack(const PackRules& rules, const fs::path& content, const std::optional<std::string>& packageName) {
    CheckContentFolder(content);
    // Inspect compares fully resolved paths with this root. If the content folder were itself
    // reached through a link and left unresolved, its own files would seem to lie outside it.
    fs::path root = fs::canonical(content);
    // Only the name from the command line needs a check here; Parse has already checked the one
    // from the rules.
    if (packageName) CheckPath(*packageName, "--package-name", PathUse::File);
    auto name = packageName ? packageName : rules.packageName;
    if (!name) Fail(PackFailure::BadRules, "no package name: give \"packageName\" in the rules or --package-name");
    // The directory walk and some path calls report errors by throwing filesystem_error. It is
    // turned into a PackError here, so callers have one kind of failure to handle.
    try {
        return Planner(rules, root).Run(*name);
    } catch (const fs::filesystem_error& error) {
        Fail(PackFailure::Failure, "cannot list the content folder: {}", error.what());
    }
}

}  // namespace hotstart::tool
