/*
 * Turns a manifest's dependency lists into a graph of numbered nodes and uses it to find the
 * bundles that several others need. The constructor numbers the bundles first and dependency-only
 * names after them, and stores the edges in one flat array. SharedBundles runs Reach once for each
 * listed bundle and counts how often each listed name turns up. Reach writes its marks into the
 * graph, so two walks of one graph must not overlap.
 */
#include <algorithm>
#include <cstddef>

#include "assets/residency_internal.h"
#include "util/PathGuard.h"

namespace hotstart {

namespace AssetBundles::residency_internal {

DependencyGraph::DependencyGraph(const engine::AssetBundleManifest& manifest, const std::vector<std::string>& listed) {
    const std::vector<std::string>& bundles = manifest.GetAllAssetBundles();
    bundleCount_ = static_cast<std::uint32_t>(bundles.size());
    names_.reserve(bundles.size());
    nodes_.reserve(bundles.size() * 2);
    std::size_t nextListed = 0;
    auto addNode = [&](std::string_view name, std::uint32_t listedPosition) {
        const auto node = static_cast<std::uint32_t>(names_.size());
        names_.push_back(name);
        safe_.push_back(PathGuard::IsSafeRelative(name) ? 1 : 0);
        listed_.push_back(listedPosition);
        nodes_.emplace(name, node);
        return node;
    };
    for (const std::string& name : bundles) {
        // Manifest lists the safe bundles in this order.
        std::uint32_t position = kNone;
        // One forward cursor is enough because the listed names are the bundles with some left
        // out: with bundles a, x, b and listed a, b, the positions are 0, kNone, 1.
        if (nextListed < listed.size() && listed[nextListed] == name) position = static_cast<std::uint32_t>(nextListed++);
        addNode(name, position);
    }
    firstEdge_.reserve(bundles.size() + 1);
    for (std::size_t bundle = 0; bundle < bundles.size(); ++bundle) {
        firstEdge_.push_back(static_cast<std::uint32_t>(edges_.size()));
        for (const std::string& dependency : manifest.DirectDependenciesAt(bundle)) {
            auto found = nodes_.find(dependency);
            // A name first met here gets a number of at least bundleCount_, which is how IsBundle
            // tells that it has no edges of its own.
            edges_.push_back(found != nodes_.end() ? found->second : addNode(dependency, kNone));
        }
    }
    firstEdge_.push_back(static_cast<std::uint32_t>(edges_.size()));
    // Sized only now, because the edge loop may have added nodes.
    reachedInPass_.assign(names_.size(), 0);
}

std::uint32_t DependencyGraph::NodeOf(std::string_view name) const {
    auto found = nodes_.find(name);
    return found == nodes_.end() ? kNone : found->second;
}

void DependencyGraph::Reach(std::uint32_t node, std::vector<std::uint32_t>& out) {
    out.clear();
    // Fresh marks are 0, so 0 cannot serve as a pass number. When the counter wraps, the marks are
    // cleared and counting resumes at 1; old marks would otherwise look current.
    if (++pass_ == 0) {
        std::fill(reachedInPass_.begin(), reachedInPass_.end(), 0);
        pass_ = 1;
    }
    // Marking the start keeps it out of its own list when dependencies form a cycle.
    reachedInPass_[node] = pass_;
    // `out` doubles as the breadth-first queue.
    auto visit = [&](std::uint32_t from) {
        if (!IsBundle(from)) return;
        for (std::uint32_t e = firstEdge_[from]; e < firstEdge_[from + 1]; ++e) {
            const std::uint32_t to = edges_[e];
            if (reachedInPass_[to] == pass_) continue;
            reachedInPass_[to] = pass_;
            out.push_back(to);
        }
    };
    visit(node);
    for (std::size_t next = 0; next < out.size(); ++next) visit(out[next]);
}

std::vector<const std::string*> SharedBundles(Manifest& manifest) {
    const std::vector<std::string>& names = manifest.GetAllAssetBundleNames();
    std::vector<const std::string*> shared;
    DependencyGraph* graph = manifest.dependencyGraph();
    if (!graph) return shared;
    // Only the manifest's own (listed) names can become resident; each list
    // holds a name once.
    std::vector<int> dependents(names.size(), 0);
    std::vector<std::uint32_t> reached;
    for (std::uint32_t bundle = 0; graph->IsBundle(bundle); ++bundle) {
        if (graph->ListedPosition(bundle) == DependencyGraph::kNone) continue;
        graph->Reach(bundle, reached);
        for (std::uint32_t node : reached) {
            if (std::uint32_t position = graph->ListedPosition(node); position != DependencyGraph::kNone) {
                ++dependents[position];
            }
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With a depending on b and b on c, c is counted from both a and b and is shared, while b
        // is counted once and is not.
        if (dependents[i] >= 2) shared.push_back(&names[i]);
    }
    return shared;
}

}  // namespace AssetBundles::residency_internal

}  // namespace hotstart
