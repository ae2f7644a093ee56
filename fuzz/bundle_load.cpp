// Arbitrary bytes as an asset bundle: listed, every asset loaded (also as a
// sprite by its short name), every object template instantiated, then
// unloaded with its objects. Besides not crashing or leaking, what a bundle
// lists must be loadable by that name.
//
// Mutated archive bytes mostly fail their entries' checksums, which would
// keep the decoders out of reach; so an input whose first byte has the high
// bit set is instead wrapped, as the content of one entry of the type that
// byte picks, into a well-formed archive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <zip.h>

#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

using namespace hotstart;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Takes every field a template offers, so field values are exercised too.
class FuzzComponent : public engine::Component {
public:
    void ApplyField(std::string_view name, std::string_view jsonValue) override { taken += name.size() + jsonValue.size(); }
    std::size_t taken = 0;
};

engine::Engine& TheEngine() {
    static engine::Engine* engine = [] {
        engine::Debug::ClearSinks();
        engine::ComponentRegistry::Register<FuzzComponent>("FuzzComponent");
        return new engine::Engine();
    }();
    return *engine;
}

// The archive of one entry, or empty when libzip refuses to write it.
std::string WrapAsEntry(std::uint8_t selector, std::span<const std::uint8_t> content) {
    static const char* const kNames[] = {
        "Assets/AssetsPackage/a.txt",   "Assets/AssetsPackage/ui/a.png", "Assets/AssetsPackage/ui/a.jpg",
        "Assets/AssetsPackage/s/a.wav", "Assets/AssetsPackage/a.prefab", "Assets/AssetsPackage/ui/a.uipkg",
        "Assets/AssetsPackage/f/a.ttf", "AssetBundleManifest",
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    Require(buffer != nullptr);
    zip_source_keep(buffer);
    std::string out;
    if (zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error)) {
        zip_source_t* entry = zip_source_buffer(zip, content.data(), content.size(), 0);
        if (entry && zip_file_add(zip, kNames[selector & 7], entry, 0) < 0) zip_source_free(entry);
        if (zip_close(zip) != 0) zip_discard(zip);
    }
    if (zip_source_open(buffer) == 0) {
        zip_source_seek(buffer, 0, SEEK_END);
        zip_int64_t size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        out.resize(std::size_t(size > 0 ? size : 0));
        if (!out.empty() && zip_source_read(buffer, out.data(), out.size()) != zip_int64_t(out.size())) out.clear();
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

void InstantiateAll(engine::AssetBundle& bundle) {
    for (auto& prefab : bundle.LoadAllAssets<engine::ObjectTemplate>()) {
        engine::SceneObject* root = prefab->Instantiate();
        Require(root != nullptr);
        engine::Object::DestroyImmediate(root);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine::Engine& engine = TheEngine();
    std::span<const std::uint8_t> input(data, size);
    auto bundle = size > 0 && (data[0] & 0x80) ? engine::AssetBundle::LoadFromMemory(WrapAsEntry(data[0], input.subspan(1)))
                                               : engine::AssetBundle::LoadFromMemory(input);
    if (!bundle) return 0;

    for (const auto& name : bundle->GetAllAssetNames()) {
        Require(bundle->Contains(name));
        auto asset = bundle->LoadAsset(name);
        // Asked again, a loaded asset is the same object.
        Require(bundle->LoadAsset(name) == asset);
        bundle->LoadAsset(engine::AssetNameOf(name), typeid(engine::Sprite));
    }
    for (auto& asset : bundle->LoadAllAssets()) Require(asset != nullptr && asset->IsAlive());
    InstantiateAll(*bundle);

    auto kept = bundle->LoadAllAssets();
    bundle->Unload(true);
    for (auto& asset : kept) Require(!asset->IsAlive());
    // Destroyed objects are released at the end of a frame.
    engine.Tick(0);
    return 0;
}
