#pragma once
// Asset loaders: wait for the bundle loader of an asset's bundle, then take
// the asset from the bundle manager's asset cache.
//
//   auto* loader = AssetBundleManager::Instance()->LoadAssetAsync("ui/bg.png", typeid(engine::Texture2D));
//   if (!loader) return;                      // the path is not in the asset map (logged)
//   co_yield loader;
//   auto asset = loader->asset();             // null when the bundle failed or lacks it
//   loader->Dispose();                        // once, after it is done
//
// States of AssetAsyncLoader, and the frame of each change:
//   Idle      in the pool
//   Done      at Init for an asset already cached (it stays in the manager's
//             list until the next pass, which drops it even if its owner has
//             disposed it meanwhile: a disposed asset loader reports done)
//   Waiting   Init with a bundle loader; Progress is that loader's
//   Done      the manager pass in which its bundle loader becomes done (the
//             asset loader step runs after the bundle loader step); it then
//             disposes its bundle loader
//   Idle      Dispose by its owner; an idle loader reports done
// Dispose while Waiting is a misuse: it logs an error naming the asset, and
// the loader is recycled by the manager's pass in which it becomes done
// (until then it stays Waiting, and its owner must not touch it again).
//
// The editor loader holds an asset given at creation: done from the start,
// progress 1. The load operations never create it.

#include <memory>
#include <string>

#include "hotstart/assets/PooledHandle.h"
#include "hotstart/assets/ResourceAsyncOperation.h"
#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

class AssetBundleManager;
class BaseAssetBundleAsyncLoader;

class HOTSTART_API BaseAssetAsyncLoader : public ResourceAsyncOperation {
public:
    const std::shared_ptr<engine::Object>& asset() const { return asset_; }

    void Dispose() override { asset_.reset(); }

protected:
    std::shared_ptr<engine::Object> asset_;
};

class HOTSTART_API AssetAsyncLoader final : public BaseAssetAsyncLoader, public PooledHandle<AssetAsyncLoader> {
public:
    enum class State { Idle, Waiting, Done };

    // An asset that is cached already (the cached object may be null).
    void Init(std::string assetName, std::shared_ptr<engine::Object> asset);
    // An asset whose bundle loader must finish first; the asset loader owns
    // `loader` from here and disposes it.
    void Init(std::string assetName, BaseAssetBundleAsyncLoader* loader);

    void Update() override;
    bool IsDone() const override { return state_ != State::Waiting; }
    float Progress() const override;
    void Dispose() override;

    State state() const { return state_; }
    const std::string& AssetName() const { return AssetName_; }
    BaseAssetBundleAsyncLoader* assetbundleLoader() const { return assetbundleLoader_; }

private:
    friend class PooledHandle<AssetAsyncLoader>;
    friend class AssetBundleManager;  // recycles a loader disposed too early
    AssetAsyncLoader() = default;

    State state_ = State::Idle;
    bool disposeWhenDone_ = false;
    BaseAssetBundleAsyncLoader* assetbundleLoader_ = nullptr;
    std::string AssetName_;
    engine::ObjRef<AssetBundleManager> manager_;
};

class HOTSTART_API EditorAssetAsyncLoader final : public BaseAssetAsyncLoader {
public:
    explicit EditorAssetAsyncLoader(std::shared_ptr<engine::Object> asset) { asset_ = std::move(asset); }
    void Update() override {}
    bool IsDone() const override { return true; }
    float Progress() const override { return 1.0f; }
};

}  // namespace AssetBundles

}  // namespace hotstart
