#pragma once
// Bundle loaders: wait until a bundle and all its dependencies are in the
// bundle manager's cache.
//
//   auto* loader = AssetBundleManager::Instance()->LoadAssetBundleAsync("ui/uiupdate.assetbundle");
//   co_yield loader;
//   auto bundle = loader->assetbundle();       // null when a bundle failed to load
//   loader->Dispose();                         // once, after it is done
//
// States of AssetBundleAsyncLoader, and the frame of each change:
//   Idle      in the pool
//   Waiting   Init by LoadAssetBundleAsync; in the manager's loader list.
//             Progress: the share of its bundles cached so far plus the
//             progress of the requests still fetching the others
//   Done      the first manager pass (Update step of the frame) that finds
//             every awaited bundle cached, or one of them failed; that pass
//             also copies the bundle's assets into the asset cache and drops
//             the loader from the list. Never in the frame of Init, even when
//             everything is cached already.
//   Idle      Dispose by its owner (the caller, or the asset loader that
//             waited for it); an idle loader reports done
// A loader whose bundle (or a dependency) cannot be loaded ends Done with a
// null bundle: it never waits forever. The failure is logged once by the
// manager, naming the bundle.
// Dispose while Waiting is a misuse: it logs an error naming the bundle, and
// the loader is recycled by the manager's pass in which it becomes done
// (its references are released then, as for any loader that ends).
//
// The editor loader stands for loading straight from project files: done
// from the start, progress 1. The load operations never create it.

#include <memory>
#include <string>
#include <vector>

#include "hotstart/assets/PooledHandle.h"
#include "hotstart/assets/ResourceAsyncOperation.h"
#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {
class AssetBundle;
}

namespace AssetBundles {

class AssetBundleManager;

class HOTSTART_API BaseAssetBundleAsyncLoader : public ResourceAsyncOperation {
public:
    const std::string& assetbundleName() const { return assetbundleName_; }
    const std::shared_ptr<engine::AssetBundle>& assetbundle() const { return assetbundle_; }

    void Dispose() override {
        assetbundleName_.clear();
        assetbundle_.reset();
    }

protected:
    std::string assetbundleName_;
    std::shared_ptr<engine::AssetBundle> assetbundle_;
};

class HOTSTART_API AssetBundleAsyncLoader final : public BaseAssetBundleAsyncLoader,
                                     public PooledHandle<AssetBundleAsyncLoader> {
public:
    enum class State { Idle, Waiting, Done };

    // The loader waits for `name` unless it is cached, and for each entry of
    // `dependances` (may be null) that is not cached.
    void Init(std::string name, const std::vector<std::string>* dependances);

    void Update() override;
    bool IsDone() const override { return state_ != State::Waiting; }
    float Progress() const override;
    void Dispose() override;

    State state() const { return state_; }
    // Whether it ended because a bundle it waited for failed.
    bool failed() const { return failed_; }
    const std::vector<std::string>& waitingList() const { return waitingList_; }
    int waitingCount() const { return waitingCount_; }

private:
    friend class PooledHandle<AssetBundleAsyncLoader>;
    friend class AssetBundleManager;  // recycles a loader disposed too early
    AssetBundleAsyncLoader() = default;

    // Kept at capacity across reuse: a pooled loader allocates no list.
    std::vector<std::string> waitingList_;
    int waitingCount_ = 0;
    State state_ = State::Idle;
    bool failed_ = false;
    bool disposeWhenDone_ = false;
    engine::ObjRef<AssetBundleManager> manager_;
};

class HOTSTART_API EditorAssetBundleAsyncLoader final : public BaseAssetBundleAsyncLoader {
public:
    explicit EditorAssetBundleAsyncLoader(std::string assetbundleName) {
        assetbundleName_ = std::move(assetbundleName);
    }
    void Update() override {}
    bool IsDone() const override { return true; }
    float Progress() const override { return 1.0f; }
    void Dispose() override {}
};

}  // namespace AssetBundles

}  // namespace hotstart
