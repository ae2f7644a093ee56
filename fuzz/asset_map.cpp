// Arbitrary bytes as the asset map text and as the dependency manifest JSON.
// Besides not crashing, what is read must answer its own lookups and a
// manifest must survive its own writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hotstart/assets/AssetsPathMapping.h"
#include "hotstart/assets/Manifest.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/engine/log.h"
#include "util/PathGuard.h"

using namespace hotstart;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckAssetMap(std::string_view text) {
    AssetBundles::AssetsPathMapping map;
    map.Initialize(text);
    // Every line's second field that was mapped must be found again, exactly.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view asset = line.substr(comma + 1);
        asset = asset.substr(0, asset.find(','));
        if (asset.ends_with('\r')) asset.remove_suffix(1);
        std::string bundle, found;
        if (!map.MapAssetPath(asset, bundle, found)) continue;
        Require(found == asset);
        Require(PathGuard::IsSafeRelative(bundle) && PathGuard::IsSafeRelative(found));
        Require(map.GetAssetBundleName(asset) == bundle);
        Require(map.GetAllAssetNames(bundle).contains(asset));
    }
}

void CheckManifest(std::string_view json) {
    auto object = engine::AssetBundleManifest::FromJson(json);
    if (!object) return;
    auto again = engine::AssetBundleManifest::FromJson(object->ToJson());
    Require(again && again->ToJson() == object->ToJson());

    AssetBundles::Manifest manifest("Fuzz");
    manifest.SetAssetbundleManifest(object);
    for (const auto& name : manifest.GetAllAssetBundleNames()) {
        Require(PathGuard::IsSafeRelative(name));
        for (const auto& dependency : manifest.GetAllDependencies(name)) {
            Require(dependency != name && PathGuard::IsSafeRelative(dependency));
        }
    }
    Require(manifest.CompareTo(manifest).empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusal lines are expected by the thousand; printing them only slows the run.
    engine::Debug::ClearSinks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckAssetMap(text);
    CheckManifest(text);
    return 0;
}
