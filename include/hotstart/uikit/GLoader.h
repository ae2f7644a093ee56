#pragma once
// The image loader widget: shows the picture at its address.
//
//   class MyLoader : public uikit::GLoader {
//       void LoadExternal() override {          // called by set_url
//           ... later, on the main thread:
//           onExternalLoadSuccess(std::make_shared<uikit::NTexture>(texture));
//           // or onExternalLoadFailed();
//       }
//   };
//   uikit::UIObjectFactory::SetLoaderExtension([] { return std::make_shared<MyLoader>(); });
//
// States (State):
//   Empty    no address
//   Loading  set_url gave an address; LoadExternal ran and has not reported
//   Loaded   onExternalLoadSuccess: texture() holds the picture
//   Failed   onExternalLoadFailed, or the default LoadExternal
// A report that arrives when the loader is not Loading (the address was
// changed or cleared meanwhile) is ignored. The texture is only held, never
// destroyed: whoever made it owns it.

#include <functional>
#include <memory>
#include <string>

#include "hotstart/export.h"
#include "hotstart/uikit/GObject.h"

namespace hotstart {

namespace engine {
class Texture2D;
}

namespace uikit {

// The toolkit's handle of an engine texture.
class HOTSTART_API NTexture {
public:
    explicit NTexture(std::shared_ptr<engine::Texture2D> texture) : texture_(std::move(texture)) {}
    const std::shared_ptr<engine::Texture2D>& nativeTexture() const { return texture_; }

private:
    std::shared_ptr<engine::Texture2D> texture_;
};

class HOTSTART_API GLoader : public GObject {
public:
    enum class State { Empty, Loading, Loaded, Failed };

    GLoader() : GObject(ObjectKind::Loader) {}
    const std::string& url() const { return url_; }
    // A new address starts a load; the same address again does nothing.
    void set_url(std::string url);
    State state() const { return state_; }
    const std::shared_ptr<NTexture>& texture() const { return texture_; }

protected:
    // Loads the picture at url(); reports with one of the two calls below,
    // at once or on a later frame. The default knows no external source.
    virtual void LoadExternal();
    void onExternalLoadSuccess(std::shared_ptr<NTexture> texture);
    void onExternalLoadFailed();

private:
    std::string url_;
    State state_ = State::Empty;
    std::shared_ptr<NTexture> texture_;
};

// Which class the packages' loaders are made of.
class HOTSTART_API UIObjectFactory {
public:
    using LoaderCreator = std::function<std::shared_ptr<GLoader>()>;
    // An empty creator restores the toolkit's own loader.
    static void SetLoaderExtension(LoaderCreator creator);
    static std::shared_ptr<GLoader> NewLoader();
};

}  // namespace uikit

}  // namespace hotstart
