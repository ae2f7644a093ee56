#pragma once
// The resource facade: loads bundles, assets, sprite lists, UI packages and
// packaged text files by package path, with a completion callback, hiding
// bundle names, dependencies, requesters and loaders.
//
//   ResMgr::Instance()->LoadAssetPackageAsync("sound/click.wav", [] {
//       auto clip = ResMgr::Instance()->GetAssetCache<engine::AudioClip>("sound/click.wav", true);
//   });
//   ResMgr::Instance()->DownloadLocalFile("res_version.bytes", [](const std::string& text) { ... });
//   co_yield ResMgr::Instance()->IE_LoadAssetAsync("ui/bg.png", nullptr);   // inside a routine
//
// Each routine operation X starts IE_X on this component and returns at
// once; its callback runs on the frame the awaited loader or requester ends
// (the manager's pass finishes it in the Update step, the routine resumes in
// the routine step of the same frame), or between frames once its transfer
// ended, where Engine::Run runs to a frame cap (the manager's pass and the
// routine's resumption then run there). Routines end with this component.
//
// Creating ResMgr attaches the AssetBundleManager to the same object (unless
// one exists already). Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

namespace uikit {
class UIPackage;
}

class HOTSTART_API ResMgr : public SceneSingleton<ResMgr> {
public:
    using Callback = std::function<void()>;
    using TextCallback = std::function<void(const std::string& text)>;
    using PackageCallback = std::function<void(std::shared_ptr<uikit::UIPackage> package)>;

    void Awake() override;

    // The asset of type T by package path, synchronously, or null: from the
    // asset cache, else loaded from its bundle when that bundle is cached
    // (resident bundles); a sprite is asked for by its file name without
    // extension. With addCache the result, null too, is cached.
    template <class T>
    std::shared_ptr<T> GetAssetCache(std::string_view name, bool addCache);

    // Makes sure the asset's bundle has been loaded, then calls end_func:
    // inside this call when nothing has to load, else once the bundle
    // loader has finished.
    void LoadAssetPackageAsync(std::string path, Callback end_func);

    void LoadAssetBundleAsync(std::string assetbundleName, Callback end_func);
    engine::Routine IE_LoadAssetBundleAsync(std::string assetbundleName, Callback end_func);

    // end_func also runs (at once) for a path that is not in the asset map.
    void LoadAssetAsync(std::string path, Callback end_func);
    engine::Routine IE_LoadAssetAsync(std::string path, Callback end_func);

    // The packaged copy of a file under the packaged bundle root, never a
    // downloaded one; ac gets its text exactly once (the failed request's
    // body when it cannot be read).
    void DownloadLocalFile(std::string path, TextCallback ac);
    engine::Routine IE_DownloadLocalFile(std::string path, TextCallback ac);

    // A bundle added to the UI toolkit as a package (a downloaded copy
    // wins). end_func gets the package, or null with "AddPackage error:" +
    // name when the bundle holds none; it is not called at all when a
    // request for the name is still in flight.
    void LoadUIAssetBundleAsync(std::string assetbundleName, PackageCallback end_func);
    engine::Routine IE_LoadUIAssetBundleAsync(std::string assetbundleName, PackageCallback end_func);

    // Nothing for a path that is not in the asset map.
    void SetAssetBundleResident(std::string_view path, bool resident);
    // The live sprite list of the path's bundle, or a new empty list.
    std::shared_ptr<AssetBundles::AssetBundleManager::SpriteList> GetSpritList(std::string_view path);
    // Whether a downloaded copy of the relative path exists.
    bool CheckHasObj(std::string_view path);

private:
    // The cached bundle that the asset map names for the path, or null.
    std::shared_ptr<engine::AssetBundle> CachedBundleOf(std::string_view name) const;
    // The name to ask the bundle for: the asset path, or for a sprite its
    // file name without extension.
    static std::string NameInBundle(std::string_view name, bool sprite);
};

template <class T>
std::shared_ptr<T> ResMgr::GetAssetCache(std::string_view name, bool addCache) {
    auto* manager = AssetBundles::AssetBundleManager::Instance();
    if (manager->IsAssetLoaded(name)) return std::dynamic_pointer_cast<T>(manager->GetAssetCache(name));
    std::shared_ptr<engine::AssetBundle> bundle = CachedBundleOf(name);
    if (!bundle) return nullptr;
    std::shared_ptr<T> asset = bundle->LoadAsset<T>(NameInBundle(name, std::is_same_v<T, engine::Sprite>));
    if (addCache) manager->AddAssetCache(name, asset);
    return asset;
}

}  // namespace hotstart
