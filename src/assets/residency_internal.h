#pragma once
// The residency scan of AssetBundleManager::Initialize and the dependency
// graph it walks, apart so that tests and benchmarks can run them on a
// manifest of their own.
//
//   for (const std::string* name : residency_internal::SharedBundles(manifest))
//       manager->SetAssetBundleResident(*name, true);
//
// A bundle is shared when two or more other bundles list it in their full
// dependency lists. One pass over every list counts the dependents of each
// name, so the scan takes time linear in the number of dependency entries
// (asking every bundle about every other would be quadratic in the bundles).
//
// The graph numbers every name of a loaded manifest once (its bundles in the
// manifest's order, then names that only appear as dependencies), checks each
// with PathGuard once, and keeps each bundle's direct dependencies as
// numbers. A full list is then a breadth-first walk that marks the names it
// reached in one array (no set per list) and builds no text; the scan counts
// on numbers alone, and the manifest's cache of full lists is filled only by
// the bundles that are asked for.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotstart/assets/Manifest.h"

namespace hotstart {

namespace AssetBundles::residency_internal {

class DependencyGraph {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // `listed`: the names of `manifest` that passed confinement, in its
    // order (Manifest's name list). The graph points into both; it is
    // dropped with them.
    DependencyGraph(const engine::AssetBundleManifest& manifest, const std::vector<std::string>& listed);

    std::uint32_t NodeOf(std::string_view name) const;
    bool IsBundle(std::uint32_t node) const { return node < bundleCount_; }
    bool IsSafe(std::uint32_t node) const { return safe_[node] != 0; }
    std::string_view NameOf(std::uint32_t node) const { return names_[node]; }
    // The node's place in the listed names, or kNone (unsafe, or no bundle).
    std::uint32_t ListedPosition(std::uint32_t node) const { return listed_[node]; }

    // Every node reachable from `node` through dependencies, breadth first
    // (direct ones first, in their order), each once, never `node` itself:
    // the engine manifest's full list, by number. Main thread only.
    void Reach(std::uint32_t node, std::vector<std::uint32_t>& out);

private:
    std::uint32_t bundleCount_ = 0;
    std::vector<std::string_view> names_;
    std::vector<std::uint8_t> safe_;
    std::vector<std::uint32_t> listed_;
    // The direct dependencies of bundle b are edges_[firstEdge_[b] .. firstEdge_[b + 1]).
    std::vector<std::uint32_t> firstEdge_;
    std::vector<std::uint32_t> edges_;
    std::unordered_map<std::string_view, std::uint32_t> nodes_;
    // Reach marks a node with its pass number instead of clearing a set.
    std::vector<std::uint32_t> reachedInPass_;
    std::uint32_t pass_ = 0;
};

// The shared bundles, in the manifest's order. The pointers point into the
// manifest's name list and stay valid until it is loaded again.
std::vector<const std::string*> SharedBundles(Manifest& manifest);

}  // namespace AssetBundles::residency_internal

}  // namespace hotstart
