/*
 * Tracks an image loader through its states as the url changes, and makes loaders through an
 * optional creator. set_url enters Loading before it calls LoadExternal, and the two result
 * callbacks act only in that state. LoadExternal here has no image source and fails at once.
 */
#include "hotstart/uikit/GLoader.h"

#include "hotstart/engine/log.h"

namespace hotstart {

namespace uikit {

namespace {
UIObjectFactory::LoaderCreator& LoaderExtension() {
    static UIObjectFactory::LoaderCreator creator;
    return creator;
}
}  // namespace

void GLoader::set_url(std::string url) {
    if (url == url_) return;
    url_ = std::move(url);
    texture_.reset();
    MarkViewChanged();
    if (url_.empty()) {
        state_ = State::Empty;
        return;
    }
    // Set before LoadExternal, which may report back during the call.
    state_ = State::Loading;
    LoadExternal();
}

void GLoader::LoadExternal() {
    engine::Debug::LogWarning("GLoader: no image source for " + url_);
    onExternalLoadFailed();
}

void GLoader::onExternalLoadSuccess(std::shared_ptr<NTexture> texture) {
    if (state_ != State::Loading) return;
    texture_ = std::move(texture);
    // A null texture counts as a failure.
    state_ = texture_ ? State::Loaded : State::Failed;
    MarkViewChanged();
}

void GLoader::onExternalLoadFailed() {
    if (state_ != State::Loading) return;
    state_ = State::Failed;
    MarkViewChanged();
}

void UIObjectFactory::SetLoaderExtension(LoaderCreator creator) { LoaderExtension() = std::move(creator); }

std::shared_ptr<GLoader> UIObjectFactory::NewLoader() {
    // Without a creator, or when it returns null, the plain loader is used.
    if (auto& creator = LoaderExtension()) {
        if (auto loader = creator()) return loader;
    }
    return std::make_shared<GLoader>();
}

}  // namespace uikit

}  // namespace hotstart
