#include <cstddef>
#include <unordered_map>

#include "assets/residency_internal.h"

namespace AssetBundles::residency_internal {

namespace {
struct Dependents {
    int count = 0;
    // The last bundle counted, so that a name listed twice in one list
    // counts that bundle once.
    std::size_t lastDependent = static_cast<std::size_t>(-1);
};
}  // namespace

std::vector<const std::string*> SharedBundles(Manifest& manifest) {
    const std::vector<std::string>& names = manifest.GetAllAssetBundleNames();
    // Only the manifest's own names can become resident.
    std::unordered_map<std::string_view, Dependents> dependents;
    dependents.reserve(names.size());
    for (const std::string& name : names) {
        if (!name.empty()) dependents.emplace(name, Dependents{});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& dependent = names[i];
        if (dependent.empty()) continue;
        for (const std::string& dependency : manifest.GetAllDependencies(dependent)) {
            if (dependency.empty() || dependency == dependent) continue;
            auto found = dependents.find(dependency);
            if (found == dependents.end() || found->second.lastDependent == i) continue;
            found->second.lastDependent = i;
            ++found->second.count;
        }
    }
    std::vector<const std::string*> shared;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (dependents.find(name)->second.count >= 2) shared.push_back(&name);
    }
    return shared;
}

}  // namespace AssetBundles::residency_internal
