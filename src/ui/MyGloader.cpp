/*
 * Fills an image loader from an asset package. LoadExternal requests the package for the current
 * url, and OnBundleReady wraps the cached texture or reports failure. The callback holds a weak
 * pointer, so a pending load does not keep the loader alive.
 */
#include "hotstart/ui/MyGloader.h"

#include "hotstart/assets/ResMgr.h"
#include "hotstart/engine/assets.h"

namespace hotstart {

void MyGloader::LoadExternal() {
    std::string path = url();
    std::weak_ptr<uikit::GObject> weak = weak_from_this();
    ResMgr::Instance()->LoadAssetPackageAsync(path, [weak, path] {
        if (auto self = std::static_pointer_cast<MyGloader>(weak.lock())) self->OnBundleReady(path);
    });
}

void MyGloader::OnBundleReady(const std::string& path) {
    // A later address has its own load under way.
    if (url() != path) return;
    auto texture = ResMgr::Instance()->GetAssetCache<engine::Texture2D>(path, true);
    if (texture) {
        onExternalLoadSuccess(std::make_shared<uikit::NTexture>(texture));
    } else {
        onExternalLoadFailed();
    }
}

}  // namespace hotstart
