#include "hotstart/assets/AssetAsyncLoader.h"

#include <cassert>

#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/AssetBundleManager.h"

namespace hotstart {

namespace AssetBundles {

void AssetAsyncLoader::Init(std::string assetName, std::shared_ptr<engine::Object> asset) {
    AssetName_ = std::move(assetName);
    asset_ = std::move(asset);
    assetbundleLoader_ = nullptr;
    manager_.reset();
    state_ = State::Done;
}

void AssetAsyncLoader::Init(std::string assetName, BaseAssetBundleAsyncLoader* loader) {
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
    assert(state_ != State::Waiting && "Dispose of an asset loader that is still waiting");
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
