/*
 * Offers load calls that take an asset path or a bundle name and report through a callback, with
 * AssetBundleManager doing the real work. Asset paths are first mapped to the bundle that holds
 * them. The coroutines yield the manager's loader or requester until it is finished, take what
 * they need, dispose of it and then run the callback. Awake has to come first, because it adds the
 * manager that the loads fetch with Instance if there is none yet.
 */
#include "hotstart/assets/ResMgr.h"

#include <cassert>
#include <filesystem>

#include "hotstart/assets/AssetAsyncLoader.h"
#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/uikit/UIPackage.h"

namespace hotstart {

using AssetBundles::AssetBundleManager;

void ResMgr::Awake() {
    if (!AwakeSingleton()) return;
    // A second manager would destroy the object it is attached to, and so
    // this one.
    if (!AssetBundleManager::HasInstance()) sceneObject()->AddComponent<AssetBundleManager>();
}

std::shared_ptr<engine::AssetBundle> ResMgr::CachedBundleOf(std::string_view name) const {
    auto* manager = AssetBundleManager::Instance();
    std::string assetbundleName, assetName;
    if (!manager->MapAssetPath(name, assetbundleName, assetName)) return nullptr;
    return manager->GetAssetBundleCache(assetbundleName);
}

// "ui/icons/hero.png" gives "Assets/AssetsPackage/ui/icons/hero.png" for an ordinary asset, and
// "hero" for a sprite, which loses folder and extension.
std::string ResMgr::NameInBundle(std::string_view name, bool sprite) {
    std::string assetPath = AssetBundles::AssetBundleUtility::PackagePathToAssetsPath(name);
    if (!sprite) return assetPath;
    return std::filesystem::path(assetPath).stem().string();
}

void ResMgr::LoadAssetPackageAsync(std::string path, Callback end_func) {
    auto* manager = AssetBundleManager::Instance();
    std::string assetbundleName, assetName;
    // The order matters: MapAssetPath fills assetbundleName, which the last test reads. An
    // unmapped path also runs the callback, before this method returns, so the callback alone does
    // not prove that a bundle is loaded.
    if (manager->IsAssetLoaded(path) || !manager->MapAssetPath(path, assetbundleName, assetName) ||
        manager->IsAssetBundleLoaded(assetbundleName)) {
        if (end_func) end_func();
        return;
    }
    StartCoroutine(IE_LoadAssetBundleAsync(std::move(assetbundleName), std::move(end_func)));
}

void ResMgr::LoadAssetBundleAsync(std::string assetbundleName, Callback end_func) {
    StartCoroutine(IE_LoadAssetBundleAsync(std::move(assetbundleName), std::move(end_func)));
}

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the caller has returned.
engine::Routine ResMgr::IE_LoadAssetBundleAsync(std::string assetbundleName, Callback end_func) {
    auto* loader = AssetBundleManager::Instance()->LoadAssetBundleAsync(assetbundleName);
    co_yield loader;
    loader->Dispose();
    if (end_func) end_func();
}

void ResMgr::LoadAssetAsync(std::string path, Callback end_func) {
    StartCoroutine(IE_LoadAssetAsync(std::move(path), std::move(end_func)));
}

engine::Routine ResMgr::IE_LoadAssetAsync(std::string path, Callback end_func) {
    // Null for a path that is not in the map (logged by the manager): there
    // is nothing to wait for or dispose.
    if (auto* loader = AssetBundleManager::Instance()->LoadAssetAsync(path)) {
        co_yield loader;
        loader->Dispose();
    }
    if (end_func) end_func();
}

void ResMgr::DownloadLocalFile(std::string path, TextCallback ac) {
    StartCoroutine(IE_DownloadLocalFile(std::move(path), std::move(ac)));
}

engine::Routine ResMgr::IE_DownloadLocalFile(std::string path, TextCallback ac) {
    assert(ac && "DownloadLocalFile needs a callback");
    auto* requester = AssetBundleManager::Instance()->RequestAssetFileAsync(path, true);
    co_yield requester;
    // A copy, because text() refers to the request's own buffer and Dispose drops that request.
    std::string text = requester->text();
    requester->Dispose();
    ac(text);
}

void ResMgr::LoadUIAssetBundleAsync(std::string assetbundleName, PackageCallback end_func) {
    StartCoroutine(IE_LoadUIAssetBundleAsync(std::move(assetbundleName), std::move(end_func)));
}

engine::Routine ResMgr::IE_LoadUIAssetBundleAsync(std::string assetbundleName, PackageCallback end_func) {
    assert(end_func && "LoadUIAssetBundleAsync needs a callback");
    auto* requester = AssetBundleManager::Instance()->RequestAssetBundleAsync(assetbundleName);
    if (!requester) co_return;
    co_yield requester;
    std::shared_ptr<uikit::UIPackage> package;
    // The package has to be made before Dispose: afterwards the requester has no request left and
    // assetbundle() returns null.
    try {
        package = uikit::UIPackage::AddPackage(requester->assetbundle());
    } catch (...) {
        // Whatever the toolkit throws, the caller gets its callback.
        package = nullptr;
    }
    if (!package) D::LogError("AddPackage error:" + assetbundleName);
    requester->Dispose();
    end_func(package);
}

// Takes the path of one asset but acts on its whole bundle, so the other assets in it are affected
// too. An unmapped path changes nothing.
void ResMgr::SetAssetBundleResident(std::string_view path, bool resident) {
    auto* manager = AssetBundleManager::Instance();
    std::string assetbundleName, assetName;
    if (manager->MapAssetPath(path, assetbundleName, assetName)) {
        manager->SetAssetBundleResident(assetbundleName, resident);
    }
}

std::shared_ptr<AssetBundleManager::SpriteList> ResMgr::GetSpritList(std::string_view path) {
    auto* manager = AssetBundleManager::Instance();
    std::string assetbundleName, assetName;
    if (!manager->MapAssetPath(path, assetbundleName, assetName)) {
        // A fresh empty list, so that an unmapped path needs no null test in the caller.
        return std::make_shared<AssetBundleManager::SpriteList>();
    }
    return manager->GetSpritList(assetbundleName);
}

// Looks only for a downloaded copy under the persistent root: an asset that is just in the package
// gives false, and the asset map is not consulted.
bool ResMgr::CheckHasObj(std::string_view path) {
    return AssetBundles::AssetBundleUtility::CheckPersistentFileExsits(path);
}

}  // namespace hotstart
