/*
 * Holds a loaded engine manifest behind a filter for unsafe names and answers questions about
 * bundles, their hashes and their dependencies. SetAssetbundleManifest is the entry point: it
 * swaps the manifest, drops what was derived from the old one and rebuilds the accepted name
 * lists. The dependency graph and the full dependency lists are built later, on first request, and
 * kept until the next swap. Before a manifest is set, the queries here give empty or null results.
 */
#include "hotstart/assets/Manifest.h"

#include <unordered_set>

#include "assets/AssetBundleUtility.h"
#include "assets/residency_internal.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/util/FileHelp.h"
#include "util/PathGuard.h"

namespace hotstart {

namespace AssetBundles {

namespace {

// Logs each unsafe name once, however many bundles name it.
class RefusalLog {
public:
    bool Accept(std::string_view name) {
        if (PathGuard::IsSafeRelative(name)) return true;
        // emplace reports true only for a name not yet in the set, so CheckRelative, which writes
        // the error line, runs once for it.
        if (logged_.emplace(name).second) PathGuard::CheckRelative(name, "Manifest");
        return false;
    }

private:
    std::unordered_set<std::string> logged_;
};

// Dependencies that were refused when the manifest was loaded.
std::vector<std::string> SafeNames(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return !PathGuard::IsSafeRelative(name); });
    return names;
}

}  // namespace

Manifest::Manifest(std::string manifestBundleName) : AssetbundleName_(std::move(manifestBundleName)) {
    if (AssetbundleName_.empty()) D::LogError("You should set ManifestBundleName first!");
}

void Manifest::SetAssetbundleManifest(std::shared_ptr<engine::AssetBundleManifest> object) {
    manifest = std::move(object);
    // The graph holds views into the old manifest and into names_, so it has to go along with
    // them; the cached lists were computed from it.
    assetBundleAllDependenciesDic.clear();
    graph_.reset();
    names_.clear();
    variants_.clear();
    if (!manifest) return;

    RefusalLog refusals;
    const std::vector<std::string>& bundles = manifest->GetAllAssetBundles();
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        // names_ must keep the manifest's order, because DependencyGraph pairs the two lists with
        // a single forward cursor.
        if (refusals.Accept(bundles[i])) names_.push_back(bundles[i]);
        // Checked here just for the log line; the queries filter dependencies again when asked.
        for (auto& dependency : manifest->DirectDependenciesAt(i)) refusals.Accept(dependency);
    }
    for (auto& name : manifest->GetAllAssetBundlesWithVariant()) {
        if (refusals.Accept(name)) variants_.push_back(name);
    }
}

void Manifest::SaveToDiskCahce() const {
    // Without a name the path would be the bundle root itself (the
    // constructor has already reported the missing name).
    if (manifestBytes.empty() || AssetbundleName_.empty()) return;
    std::string path = AssetBundleUtility::GetPersistentDataPath(AssetbundleName_);
    if (path.empty()) return;  // refused, logged
    FileHelp::SafeWriteAllBytes(path, manifestBytes);
}

engine::Hash128 Manifest::GetAssetBundleHash(std::string_view name) const {
    if (!manifest || !PathGuard::IsSafeRelative(name)) return {};
    return manifest->GetAssetBundleHash(name);
}

residency_internal::DependencyGraph* Manifest::dependencyGraph() {
    if (!manifest) return nullptr;
    if (!graph_) graph_ = std::make_shared<residency_internal::DependencyGraph>(*manifest, names_);
    return graph_.get();
}

const std::vector<std::string>& Manifest::GetAllDependencies(std::string_view assetbundleName) {
    if (auto cached = assetBundleAllDependenciesDic.find(assetbundleName);
        cached != assetBundleAllDependenciesDic.end()) {
        return cached->second;
    }
    if (!manifest) return emptyStringArray;
    // A refused or unknown name is cached too: its answer never changes.
    std::vector<std::string> dependencies;
    residency_internal::DependencyGraph& graph = *dependencyGraph();
    const std::uint32_t node = graph.NodeOf(assetbundleName);
    if (node != residency_internal::DependencyGraph::kNone && graph.IsBundle(node) && graph.IsSafe(node)) {
        std::vector<std::uint32_t> reached;
        graph.Reach(node, reached);
        for (std::uint32_t dependency : reached) {
            // Refused names are dropped from the result, not from the walk. If a depends on a
            // refused bundle x, and x depends on c, the answer for a is c alone.
            if (graph.IsSafe(dependency)) dependencies.emplace_back(graph.NameOf(dependency));
        }
    }
    return assetBundleAllDependenciesDic.emplace(std::string(assetbundleName), std::move(dependencies))
        .first->second;
}

std::vector<std::string> Manifest::GetDirectDependencies(std::string_view assetbundleName) const {
    if (!manifest || !PathGuard::IsSafeRelative(assetbundleName)) return {};
    return SafeNames(manifest->GetDirectDependencies(assetbundleName));
}

// Lists what other has that this manifest lacks or holds with a different hash, in other's order.
// With a:1, b:2 here and a:1, b:3, c:4 there, the result is b, c. Names found only here are not
// reported; without a manifest here, every accepted name of other is.
std::vector<std::string> Manifest::CompareTo(const Manifest& other) const {
    std::vector<std::string> changed;
    if (!other.manifest) return changed;
    for (auto& name : other.names_) {
        // Names are unique within a manifest, so the first equal name is the
        // only one. `name` passed the other's confinement, which is ours too.
        bool known = manifest && manifest->Contains(name);
        if (!known || manifest->GetAssetBundleHash(name) != other.manifest->GetAssetBundleHash(name)) {
            changed.push_back(name);
        }
    }
    return changed;
}

}  // namespace AssetBundles

}  // namespace hotstart
