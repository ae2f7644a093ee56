#pragma once
// The asset map: for every asset (by package path) the bundle that holds it.
//
//   AssetsPathMapping map;                   // AssetbundleName() "assetsmap_bytes.assetbundle"
//   map.Initialize(mapText);                 // the text of AssetName() in that bundle
//   std::string bundle, asset;
//   if (map.MapAssetPath("ui/UIUpdate.uipkg", bundle, asset)) { ... }
//   for (auto& name : map.GetAllAssetNames(bundle)) { ... }
//
// States: empty after construction; filled by Initialize (a second call adds
// to what is there). Lookups are exact and case-sensitive. Main thread only.
//
// The text: one entry a line, "bundle name,package path[,ignored...]"; a
// CR LF pair ends a line like LF (a lone CR stays in the line); empty lines
// and lines with fewer than two fields are skipped. Entries come from the
// packed content, so both fields must be safe relative paths (util/PathGuard.h);
// a refused entry is logged and skipped. A package path that was already
// mapped keeps its first line; one line per Initialize reports the repeats.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "hotstart/assets/ResourcesMapItem.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

class HOTSTART_API AssetsPathMapping {
    template <class Value>
    using StringMap = std::unordered_map<std::string, Value, engine::StringKeyHash, std::equal_to<>>;

public:
    using AssetNameSet = std::unordered_set<std::string, engine::StringKeyHash, std::equal_to<>>;

    static constexpr const char* PATTREN = ",";

    AssetsPathMapping();

    // "ResourceNameMap empty!!" for an empty text; the lookups stay as they are.
    void Initialize(std::string_view content);

    // Both outputs are cleared first; true with the bundle name and the
    // package path when the package path is mapped.
    bool MapAssetPath(std::string_view assetPath, std::string& assetbundleName, std::string& assetName) const;
    // The live set of the bundle's package paths, or the shared empty set.
    // The reference stays valid while this map lives.
    const AssetNameSet& GetAllAssetNames(std::string_view assetbundleName) const;
    std::optional<std::string> GetAssetBundleName(std::string_view assetName) const;

    // The bundle that holds the map and the map's asset path in it.
    const std::string& AssetbundleName() const { return mapBundleName_; }
    const std::string& AssetName() const { return mapAssetName_; }

private:
    enum class LineResult { Added, Skipped, Repeated };
    LineResult AddLine(std::string_view line);

    StringMap<ResourcesMapItem> pathLookup;
    StringMap<AssetNameSet> assetsLookup;
    StringMap<std::string> assetbundleLookup;
    const AssetNameSet emptyList;
    std::string mapBundleName_;
    std::string mapAssetName_;
};

}  // namespace AssetBundles

}  // namespace hotstart
