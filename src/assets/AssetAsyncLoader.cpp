#include "hotstart/assets/AssetAsyncLoader.h"

#include <fmt/format.h>

#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/diagnostics/D.h"

namespace hotstart {

namespace AssetBundles {

void AssetAsyncLoader::Init(std::string assetName, std::shared_ptr<engine::Object> asset) {
    disposeWhenDone_ = false;
    AssetName_ = std::move(assetName);
    asset_ = std::move(asset);
    assetbundleLoader_ = nullptr;
    manager_.reset();
    state_ = State::Done;
}

void AssetAsyncLoader::Init(std::string assetName, BaseAssetBundleAsyncLoader* loader) {
    disposeWhenDone_ = false;
    AssetName_ = std::move(assetName);
    asset_.reset();
    assetbundleLoader_ = loader;
    manager_ = AssetBundleManager::Instance();
    state_ = loader ? State::Waiting : State::Done;
}

void AssetAsyncLoader::Update() {
    if (IsDone() || !assetbundleLoader_->IsDone()) return;
    state_ = State::Done;
    if (manager_) asset_ = manager_->GetAssetCache(AssetName_);
    assetbundleLoader_->Dispose();
    assetbundleLoader_ = nullptr;
}

float AssetAsyncLoader::Progress() const {
    if (IsDone()) return 1.0f;
    return assetbundleLoader_->Progress();
}

void AssetAsyncLoader::Dispose() {
    if (state_ == State::Waiting) {
        // Recycled now, it would be handed out again while the manager still
        // steps it; left alone, its references would stay for good.
        if (!disposeWhenDone_) {
            D::LogError(fmt::format("Dispose of an asset loader that is still waiting ({}): it is recycled once it is done",
                                    AssetName_));
        }
        disposeWhenDone_ = true;
        return;
    }
    disposeWhenDone_ = false;
    AssetName_.clear();
    BaseAssetAsyncLoader::Dispose();
    manager_.reset();
    // NOTE: a loader done from the start may still be in the manager's list
    // when its owner disposes it; reporting done lets the next pass drop it.
    state_ = State::Idle;
    Recycle(this);
}

}  // namespace AssetBundles

}  // namespace hotstart
