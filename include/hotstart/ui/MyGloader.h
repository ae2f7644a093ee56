#pragma once
// The image loader whose external pictures come through ResMgr: the address
// is a package path ("ui/art/logo.png"), loaded with its bundle.
//
//   uikit::UIObjectFactory::SetLoaderExtension([] { return std::make_shared<MyGloader>(); });
//   ... every loader of a package built from then on is a MyGloader:
//   loader->set_url("ui/art/logo.png");
//
// States are those of uikit::GLoader: Loading from set_url until the bundle
// is loaded (at once when it is already), then Loaded with the texture of
// the asset cache, or Failed when the path yields no texture. A loader that
// is gone, or that was given another address meanwhile, ignores the answer.
// The texture stays owned by the asset cache; the loader never destroys it.

#include "hotstart/export.h"
#include "hotstart/uikit/GLoader.h"

namespace hotstart {

class HOTSTART_API MyGloader : public uikit::GLoader {
protected:
    void LoadExternal() override;

private:
    void OnBundleReady(const std::string& path);
};

}  // namespace hotstart
