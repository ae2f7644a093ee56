#include "hotstart/assets/AssetBundleAsyncLoader.h"

#include <fmt/format.h>

#include <algorithm>

#include "hotstart/assets/AssetBundleManager.h"
#include "assets/AssetBundleManagerState.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "hotstart/diagnostics/D.h"

namespace hotstart {

namespace AssetBundles {

void AssetBundleAsyncLoader::Init(std::string name, const std::vector<std::string>* dependances) {
    manager_ = AssetBundleManager::Instance();
    AssetBundleManager& manager = *manager_;
    disposeWhenDone_ = false;
    state_ = State::Waiting;
    failed_ = false;
    assetbundleName_ = std::move(name);
    waitingList_.clear();
    assetbundle_ = manager.GetAssetBundleCache(assetbundleName_);
    if (!assetbundle_) waitingList_.push_back(assetbundleName_);
    if (dependances) {
        for (const std::string& dependency : *dependances) {
            if (!manager.IsAssetBundleLoaded(dependency)) waitingList_.push_back(dependency);
        }
    }
    waitingCount_ = static_cast<int>(waitingList_.size());
}

void AssetBundleAsyncLoader::Update() {
    if (IsDone()) return;
    // Stepped only by the manager's pass, which keeps the manager alive.
    AssetBundleManager& manager = *manager_;
    for (std::size_t i = waitingList_.size(); i-- > 0;) {
        const std::string& name = waitingList_[i];
        if (manager.IsAssetBundleLoaded(name)) {
            if (name == assetbundleName_) assetbundle_ = manager.GetAssetBundleCache(name);
        } else if (manager.FailedThisPass(name)) {
            failed_ = true;
        } else {
            // Nobody fetches it for the manager (a caller's request of the
            // same name held the key when this loader asked, and has ended
            // without caching): ask now, or the loader would wait forever.
            if (!manager.state_->webRequesting.contains(name)) manager.CreateAssetBundleAsync(name);
            continue;
        }
        waitingList_.erase(waitingList_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!waitingList_.empty()) return;
    state_ = State::Done;
    if (failed_) {
        // A bundle with a missing dependency is not handed out.
        assetbundle_.reset();
        return;
    }
    manager.AddAssetbundleAssetsCache(assetbundleName_);
}

float AssetBundleAsyncLoader::Progress() const {
    if (IsDone()) return 1.0f;
    // Everything was cached at Init: only the pass that ends it is left.
    if (waitingCount_ <= 0) return 1.0f;
    const AssetBundleManager* manager = manager_.get();
    float finished = static_cast<float>(waitingCount_) - static_cast<float>(waitingList_.size());
    for (const std::string& name : waitingList_) {
        if (!manager) break;
        if (manager->IsAssetBundleLoaded(name)) {
            finished += 1.0f;
        } else if (const ResourceWebRequester* requester = manager->GetAssetBundleAsyncCreater(name)) {
            finished += requester->Progress();
        }
    }
    return std::clamp(finished / static_cast<float>(waitingCount_), 0.0f, 1.0f);
}

void AssetBundleAsyncLoader::Dispose() {
    if (state_ == State::Waiting) {
        if (!disposeWhenDone_) {
            D::LogError(fmt::format("Dispose of a bundle loader that is still waiting ({}): it is recycled once it is done",
                                    assetbundleName_));
        }
        disposeWhenDone_ = true;
        return;
    }
    disposeWhenDone_ = false;
    waitingList_.clear();
    waitingCount_ = 0;
    BaseAssetBundleAsyncLoader::Dispose();
    manager_.reset();
    state_ = State::Idle;
    Recycle(this);
}

}  // namespace AssetBundles

}  // namespace hotstart
