#pragma once
// The dependency manifest: the asset stored as "AssetBundleManifest" in the
// manifest bundle (format in docs/formats.md, "Dependency manifest").
//
//   auto manifest = engine::AssetBundleManifest::FromJson(entryText);
//   if (!manifest) return;                       // not a manifest; reason logged
//   for (auto& name : manifest->GetAllAssetBundles()) {
//       manifest->GetAssetBundleHash(name).ToString();   // 32 hex digits
//       manifest->GetAllDependencies(name);              // transitive
//   }
//
// A manifest is immutable once made: reading it from several places (or
// threads) needs no lock. It is alive from creation until the bundle that
// loaded it is unloaded with its objects (Unload(true)) or it is destroyed;
// the queries keep answering from the data after that, only the object's
// ObjRef turns false.
//
// What the reader accepts: structural faults (no JSON, wrong field types, an
// empty name, a hash that is not 32 hex digits) make the whole text "not a
// manifest"; a repeated bundle keeps its first entry (one line logged); a
// repeated or self dependency is dropped. Names are kept as written: the
// system confines them before it uses one as a path.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

// Hash of string keys that also takes string_view, so lookups by a view
// need no temporary string (with std::equal_to<>).
struct HOTSTART_API StringKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A 128-bit content hash; all zero means "no hash".
struct Hash128 {
    std::array<std::uint8_t, 16> bytes{};

    // 32 hex digits, either case; nullopt for anything else.
    static std::optional<Hash128> Parse(std::string_view hex);
    // 32 lower-case hex digits.
    std::string ToString() const;
    bool isValid() const;
    bool operator==(const Hash128&) const = default;
};

class HOTSTART_API AssetBundleManifest : public Object {
public:
    struct Bundle {
        std::string name;
        Hash128 hash;
        std::vector<std::string> dependencies;
    };

    // Null (with the reason through Debug::LogError) for text that is not a
    // manifest. Arbitrary bytes are fine.
    static std::shared_ptr<AssetBundleManifest> FromJson(std::string_view json);
    // For a writer that builds a manifest from its own data: the same rules
    // for repeated names as FromJson.
    static std::shared_ptr<AssetBundleManifest> Create(std::vector<Bundle> bundles,
                                                       std::vector<std::string> variants);
    // The canonical text: bundles, their dependencies and the variants sorted
    // by name, so equal content gives equal bytes.
    std::string ToJson() const;

    // In the order of the source.
    const std::vector<std::string>& GetAllAssetBundles() const { return names_; }
    const std::vector<std::string>& GetAllAssetBundlesWithVariant() const { return variants_; }
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // The all-zero hash for a bundle the manifest does not list.
    Hash128 GetAssetBundleHash(std::string_view name) const;
    // Empty for a bundle the manifest does not list.
    std::vector<std::string> GetDirectDependencies(std::string_view name) const;
    // The direct dependencies of GetAllAssetBundles()[index], without a copy.
    const std::vector<std::string>& DirectDependenciesAt(std::size_t index) const {
        return bundles_[index].dependencies;
    }
    // Every bundle reachable through dependencies, breadth first (direct ones
    // first, in their order), each once, never the bundle itself; cycles end
    // where they meet a bundle already listed.
    std::vector<std::string> GetAllDependencies(std::string_view name) const;

    AssetBundleManifest() = default;

private:
    const Bundle* Find(std::string_view name) const;
    void Add(Bundle bundle);

    std::vector<Bundle> bundles_;
    std::vector<std::string> names_;
    std::vector<std::string> variants_;
    std::unordered_map<std::string, std::size_t, StringKeyHash, std::equal_to<>> index_;
};

}  // namespace engine

}  // namespace hotstart
