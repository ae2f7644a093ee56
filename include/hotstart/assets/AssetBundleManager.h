#pragma once
// The owner of every loaded asset bundle: caches with reference counts, the
// dependency manifest and asset map, resident bundles, the web requesters and
// the asynchronous loaders, all stepped by one pass per frame (its Update).
//
//   AssetBundleManager::ManifestBundleName = packageName;     // the launcher, first
//   co_yield AssetBundleManager::Instance()->Initialize();    // manifest, map, residency
//   auto* loader = manager->LoadAssetAsync("ui/bg.png", typeid(engine::Texture2D));
//   co_yield loader;  use(loader->asset());  loader->Dispose();
//   auto* requester = manager->RequestAssetFileAsync("res_version.bytes", true);
//   co_yield requester;  use(requester->text());  requester->Dispose();
//
// States of the manager:
//   Constructed  empty caches, no manifest or map: requests work, bundle
//                loads get no dependencies, asset loads find no paths
//   Initialised  end of Initialize: manifest, map and resident set filled
//                (an empty manifest or map when its bundle did not load)
//   Cleaned      end of Cleanup: caches, counts and resident set empty;
//                manifest and map kept
//
// The per-frame pass, in this order (Update step of every frame):
//   1 running requesters are polled (newest first); a finished bundle request
//     of the manager enters the bundle cache; a finished caller request
//     (noCache) ends steps 1 and 2 for this frame
//   2 queued requesters start while fewer than five run; one whose start
//     fails (a refused path) is retired at once, in the same way as step 1
//   3 bundle loaders are stepped; a finished one drops its reference
//   4 asset loaders are stepped
// An idle pass allocates nothing. Where Engine::Run runs to a frame cap, the
// same pass also runs between frames each time a web request ends (the
// engine's completion hook, PassBetweenFrames), so that what a routine waits
// on ends, and the next request starts, without waiting for a frame.
//
// Reference counts: a bundle request of the manager holds one reference
// until it finishes; a bundle loader holds one on its bundle until it is
// done; a bundle holds one on each of its dependencies while it is loaded or
// being loaded (taken once, however many loaders ask for it). A bundle whose
// count falls to 0 is unloaded (keeping the objects loaded from it) unless
// it is resident. Bundles that two or more others depend on become resident
// in Initialize.
//
// Ownership: the manager owns the bundles in its cache and the assets in its
// asset cache (callers share them and never destroy them). What a holder of
// an asset sees after its bundle is unloaded: the asset stays usable (the
// manager unloads with Unload(false), Cleanup too), unless an unload asked
// for loaded objects (TryUnloadAssetBundle, UnloadUnusedAssetBundles) or
// ClearAssetsCache(key) emptied it. Requesters and loaders belong to their
// pools and are lent to the caller until Dispose.
//
// Names from the manifest and the asset map were confined when those were
// read; request paths are confined by the bundle path helpers (a refused path
// fails its request with "New www failed!!!"). Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "hotstart/assets/Manifest.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/engine/object.h"
#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {
class Engine;
}  // namespace engine

namespace engine {
class AssetBundle;
class Sprite;
}  // namespace engine

namespace AssetBundles {

class ResourceWebRequester;
class BaseAssetBundleAsyncLoader;
class BaseAssetAsyncLoader;
class AssetBundleAsyncLoader;
class AssetAsyncLoader;

struct AssetBundleManagerState;

class HOTSTART_API AssetBundleManager : public SceneSingleton<AssetBundleManager> {
public:
    using SpriteList = std::vector<std::shared_ptr<engine::Sprite>>;

    static constexpr int MAX_ASSETBUNDLE_CREATE_NUM = 5;
    // The sprite families: bundles whose name contains one of these keep a
    // list of their sprites.
    static inline const std::vector<std::string> spritAssetBundleHead{"texture/role", "texture/effect",
                                                                      "texture/skill"};
    // Name of the manifest bundle (the text of "package_name.bytes"); set by
    // the launcher before Initialize.
    static inline std::string ManifestBundleName;

    AssetBundleManager();
    ~AssetBundleManager() override;

    // The per-frame pass.
    void Update() override;
    // The same pass between frames, when a transfer ended (an engine
    // completion hook); true when a requester or loader started or ended.
    bool PassBetweenFrames();

    // [SECTION] start-up and tear-down
    // Loads the manifest and the asset map (a downloaded copy wins over the
    // packaged one) and marks the shared bundles resident. Logs
    // "AssetBundleResident Initialize use {N}ms".
    engine::Routine Initialize();
    // Waits, frame by frame, until no requester is queued or running and no
    // loader is in progress; then empties the caches, counts and resident set.
    engine::Routine Cleanup();

    Manifest* curManifest() const;
    // The resource server base (AOTConst::webUrl).
    static const std::string& DownloadUrl();

    // [SECTION] bundle cache and residency
    // Both outputs cleared; true with both set when the path is in the map.
    bool MapAssetPath(std::string_view assetPath, std::string& assetbundleName, std::string& assetName) const;
    void SetAssetBundleResident(std::string_view assetbundleName, bool resident);
    bool IsAssetBundleResident(std::string_view assebundleName) const;
    bool IsAssetBundleLoaded(std::string_view assetbundleName) const;
    std::shared_ptr<engine::AssetBundle> GetAssetBundleCache(std::string_view assetbundleName) const;

    // The bundle's live sprite list, or a new empty list.
    std::shared_ptr<SpriteList> GetSpritList(std::string_view assetbundleName) const;
    // Empties every list (lists handed out before read empty), then drops them.
    void ClearSpritCache();

    // [SECTION] asset cache
    bool IsAssetLoaded(std::string_view assetName) const;
    // Null also for an asset cached as null.
    std::shared_ptr<engine::Object> GetAssetCache(std::string_view assetName) const;
    std::shared_ptr<engine::Object> GetSpritCache(std::string_view assetName) const { return nullptr; }
    void AddAssetCache(std::string_view assetName, std::shared_ptr<engine::Object> asset);
    // Loads every mapped asset of a loaded, non-resident bundle into the
    // asset cache (null for one the bundle lacks).
    void AddAssetbundleAssetsCache(std::string_view assetbundleName);
    // Drops every entry; the assets stay alive for whoever holds them.
    void ClearAssetsCache();
    // Unloads that one asset from memory (its holders see it emptied), then
    // drops the entry.
    void ClearAssetsCache(std::string_view key);
    // Debug dump of the caches through D::Log.
    void Test() const;

    // [SECTION] unloading
    // Releases the references a bundle holds on its dependencies.
    void UnloadAssetBundleDependencies(std::string_view assetbundleName);
    // Unloads a cached bundle that nobody references, resident or not.
    bool TryUnloadAssetBundle(std::string_view assetbundleName, bool unloadAllLoadedObjects);
    // Unloads every cached bundle that nobody references (resident ones only
    // with unloadResident), again and again while that frees more.
    void UnloadUnusedAssetBundles(bool unloadResident, bool unloadAllLoadedObjects);

    // [SECTION] requests
    // The requester in flight (queued or running) under that key, or null.
    ResourceWebRequester* GetAssetBundleAsyncCreater(std::string_view assetbundleName) const;
    // A file under the bundle roots: the downloaded copy when there is one,
    // the packaged one otherwise (always with streamingAssetsOnly).
    // Throws std::invalid_argument while the path is in flight.
    ResourceWebRequester* RequestAssetFileAsync(std::string filePath, bool streamingAssetsOnly = false);
    // A bundle's bytes, for a caller that keeps the bundle itself; null while
    // that name is in flight.
    ResourceWebRequester* RequestAssetBundleAsync(std::string assetbundleName);
    // A complete address. Throw std::invalid_argument while it is in flight.
    ResourceWebRequester* DownloadAssetFileAsync(std::string filePath);
    ResourceWebRequester* DownloadAssetBundleAsync(std::string filePath);
    ResourceWebRequester* DownloadWebResourceAsync(std::string url);

    // [SECTION] loaders
    // Done once the bundle and all its dependencies are cached.
    BaseAssetBundleAsyncLoader* LoadAssetBundleAsync(std::string_view assetbundleName);
    // Null (logged) when the path is not in the asset map. `assetType` is
    // accepted for callers that name it; the asset cache is untyped.
    BaseAssetAsyncLoader* LoadAssetAsync(std::string_view assetPath,
                                         const std::type_info& assetType = typeid(engine::Object));

    // Read-only views of the pipeline (debug tools, tests).
    std::size_t queuedRequesterCount() const;
    std::size_t runningRequesterCount() const;
    const std::vector<ResourceWebRequester*>& runningRequesters() const;
    std::size_t bundleLoaderCount() const;
    std::size_t assetLoaderCount() const;
    std::size_t assetCacheCount() const;
    std::size_t bundleCacheCount() const;

protected:
    void RemoveAssetBundleCache(std::string_view assetbundleName);
    void AddAssetBundleCache(std::string_view assetbundleName, std::shared_ptr<engine::AssetBundle> assetbundle);
    int GetReferenceCount(std::string_view assetbundleName) const;
    int IncreaseReferenceCount(std::string_view assetbundleName);
    int DecreaseReferenceCount(std::string_view assetbundleName);
    // The release step: drops one reference; when it was the last, unloads a
    // cached bundle (a resident one only with unloadResident). Whether it
    // unloaded.
    bool UnloadAssetBundle(std::string_view assetbundleName, bool unloadResident, bool unloadAllLoadedObjects);
    // Queues the manager's own request for a bundle that is neither cached
    // nor in flight, holding one reference until it finishes.
    bool CreateAssetBundleAsync(std::string_view assetbundleName);

private:
    friend class AssetBundleAsyncLoader;

    void AddSpritCache(std::string_view assetbundleName, std::shared_ptr<engine::Sprite> sp);
    // Steps 3 to 5 of the release step, for a bundle nobody references.
    bool UnloadUnreferenced(std::string_view assetbundleName, bool unloadResident, bool unloadAllLoadedObjects);
    ResourceWebRequester* Enqueue(std::string key, std::string url, bool noCache, bool throwIfInFlight);
    ResourceWebRequester* PopQueued();
    // Whether the manager's request for the name failed in this pass.
    bool FailedThisPass(std::string_view assetbundleName) const;
    void UpdateWebRequesters();
    void StartQueuedRequesters();
    // A requester whose Start got no request: out of the in-flight map at
    // once, never in the running list.
    void RetireFailedStart(ResourceWebRequester* requester);
    void UpdateAssetBundleAsyncLoaders();
    void UpdateAssetAsyncLoaders();
    void FinishManagerRequest(ResourceWebRequester* requester);
    void LoadManifest(ResourceWebRequester* requester);
    void LoadAssetsMap(ResourceWebRequester* requester);
    void MarkResidentBundles();

    // The caches, counts, queues and loader lists: internal, so that a fix
    // inside the manager leaves this class's size and layout (the library's
    // ABI) as they are.
    std::unique_ptr<AssetBundleManagerState> state_;
};

}  // namespace AssetBundles

}  // namespace hotstart
