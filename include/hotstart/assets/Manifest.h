#pragma once
// The dependency manifest as the bundle manager uses it: the engine manifest
// object plus a cache of full dependency lists.
//
//   Manifest manifest(AssetBundleManager::ManifestBundleName);
//   manifest.SetAssetbundleManifest(bundle->LoadAsset(Manifest::assetName, ...));
//   for (auto& dependency : manifest.GetAllDependencies("ui/uiupdate.assetbundle")) ...
//   auto changed = installed.CompareTo(offered);   // bundles to fetch
//
// States:
//   empty   after construction, or after a null manifest object: every query
//           answers with empty results (Length 0, the all-zero hash)
//   loaded  SetAssetbundleManifest gave an object; queries answer from it
// Loading another object drops the cached lists, so no list of the earlier
// manifest is served again. Main thread only.
//
// Bundle names in the manifest come from outside; a name (or dependency)
// that is not a safe relative path (empty, absolute, a backslash, a NUL, a
// "." or ".." or empty segment, a drive prefix) is logged once when the
// manifest is loaded and is treated as absent by every query.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

namespace residency_internal {
class DependencyGraph;
}

class HOTSTART_API Manifest {
public:
    // Name of the manifest object inside the manifest bundle.
    static constexpr const char* assetName = "AssetBundleManifest";

    // The name of the manifest bundle (AssetBundleManager's ManifestBundleName,
    // the text of "package_name.bytes"); an empty one logs
    // "You should set ManifestBundleName first!".
    explicit Manifest(std::string manifestBundleName);

    const std::string& AssetbundleName() const { return AssetbundleName_; }
    // The engine object, or null.
    const std::shared_ptr<engine::AssetBundleManifest>& assetbundleManifest() const { return manifest; }
    // What LoadFromAssetbundle does with the object it found in the bundle
    // (null when the bundle has none).
    void SetAssetbundleManifest(std::shared_ptr<engine::AssetBundleManifest> object);

    int Length() const { return static_cast<int>(names_.size()); }

    // Keeps the raw manifest bundle for SaveToDiskCahce.
    void SaveBytes(std::vector<std::uint8_t> bytes) { manifestBytes = std::move(bytes); }
    // Writes the kept bytes to the persistent bundle root under
    // AssetbundleName (nothing without bytes); failures are logged.
    void SaveToDiskCahce() const;

    engine::Hash128 GetAssetBundleHash(std::string_view name) const;
    const std::vector<std::string>& GetAllAssetBundleNames() const { return names_; }
    const std::vector<std::string>& GetAllAssetBundlesWithVariant() const { return variants_; }
    // Full (transitive) list, walked on the dependency graph once per bundle
    // and then served from the cache: the same vector on every call, valid
    // until the next SetAssetbundleManifest. Without a manifest the shared
    // empty list, not cached.
    const std::vector<std::string>& GetAllDependencies(std::string_view assetbundleName);
    std::vector<std::string> GetDirectDependencies(std::string_view assetbundleName) const;
    // The numbered dependency graph the full lists are walked on
    // (residency_internal.h), made on first use; null without a manifest.
    residency_internal::DependencyGraph* dependencyGraph();

    // The bundles of `other` that this manifest lacks or holds with another
    // hash, in the other's order: what to fetch to go from this to `other`.
    std::vector<std::string> CompareTo(const Manifest& other) const;

private:
    std::shared_ptr<engine::AssetBundleManifest> manifest;
    std::vector<std::uint8_t> manifestBytes;
    const std::vector<std::string> emptyStringArray;
    std::unordered_map<std::string, std::vector<std::string>, engine::StringKeyHash, std::equal_to<>>
        assetBundleAllDependenciesDic;
    std::shared_ptr<residency_internal::DependencyGraph> graph_;
    std::string AssetbundleName_;
    // The manifest's names that passed confinement, in its order.
    std::vector<std::string> names_;
    std::vector<std::string> variants_;
};

}  // namespace AssetBundles

}  // namespace hotstart
