#pragma once
// The asset bundle manager's state, out of its public header: the manager
// holds it behind a pointer, so a fix inside changes no exported layout.
// The manager's sources and its bundle loader (which waits on the manager's
// requests) read it; nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/AssetsPathMapping.h"
#include "hotstart/assets/Manifest.h"
#include "hotstart/engine/object.h"

namespace hotstart {

namespace engine {
class Engine;
}  // namespace engine

namespace AssetBundles {

struct AssetBundleManagerState {
    template <class Value>
    using StringMap = std::unordered_map<std::string, Value, engine::StringKeyHash, std::equal_to<>>;
    using StringSet = std::unordered_set<std::string, engine::StringKeyHash, std::equal_to<>>;
    using SpriteList = AssetBundleManager::SpriteList;

    std::unique_ptr<Manifest> manifest;
    std::unique_ptr<AssetsPathMapping> assetsPathMapping;
    StringSet assetbundleResident;
    StringMap<std::shared_ptr<engine::AssetBundle>> assetbundlesCaching;
    StringMap<int> assetbundleRefCount;
    StringMap<std::shared_ptr<engine::Object>> assetsCaching;
    StringMap<ResourceWebRequester*> webRequesting;
    // A first-in first-out queue over a vector: the head index moves on, and
    // the storage is reused once the queue runs empty.
    std::vector<ResourceWebRequester*> webRequesterQueue;
    std::size_t webRequesterQueueHead_ = 0;
    std::vector<ResourceWebRequester*> prosessingWebRequester;
    std::vector<AssetBundleAsyncLoader*> prosessingAssetBundleAsyncLoader;
    std::vector<AssetAsyncLoader*> prosessingAssetAsyncLoader;
    StringMap<std::shared_ptr<SpriteList>> spritCacheDic;
    // Bundles that hold references on their dependencies, with the
    // dependencies each one took (each once).
    StringMap<std::vector<std::string>> dependencyHolders_;
    // Bundles whose manager request ended without a bundle in this pass; the
    // loaders waiting for them end in the same pass.
    StringSet failedThisPass_;
    // The engine the between-frames pass is registered with, and its id.
    engine::Engine* hookEngine_ = nullptr;
    std::uint64_t completionHook_ = 0;
};

}  // namespace AssetBundles

}  // namespace hotstart
