// The bundle manager.
//
// [SECTION] construction
// [SECTION] start-up and tear-down
// [SECTION] bundle cache, sprites and residency
// [SECTION] asset cache
// [SECTION] reference counts and unloading
// [SECTION] requests
// [SECTION] loaders
// [SECTION] per-frame pass

#include "hotstart/assets/AssetBundleManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "assets/AssetBundleManagerState.h"
#include "assets/AssetBundleUtility.h"
#include "assets/residency_internal.h"
#include "hotstart/assets/AssetAsyncLoader.h"
#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "util/LogText.h"
#include "hotstart/engine/engine.h"

namespace hotstart {

namespace AssetBundles {

// [SECTION] construction

AssetBundleManager::AssetBundleManager() : state_(std::make_unique<AssetBundleManagerState>()) {
    // The pass and the requests run without allocating once these hold the
    // usual working set.
    state_->prosessingWebRequester.reserve(MAX_ASSETBUNDLE_CREATE_NUM);
    state_->webRequesterQueue.reserve(16);
    if (engine::Engine::HasCurrent()) {
        state_->hookEngine_ = &engine::Engine::Current();
        state_->completionHook_ = state_->hookEngine_->AddCompletionHook([this] { return PassBetweenFrames(); });
    }
}

AssetBundleManager::~AssetBundleManager() {
    if (state_->hookEngine_) state_->hookEngine_->RemoveCompletionHook(state_->completionHook_);
}

Manifest* AssetBundleManager::curManifest() const { return state_->manifest.get(); }

std::size_t AssetBundleManager::queuedRequesterCount() const {
    return state_->webRequesterQueue.size() - state_->webRequesterQueueHead_;
}
std::size_t AssetBundleManager::runningRequesterCount() const { return state_->prosessingWebRequester.size(); }
const std::vector<ResourceWebRequester*>& AssetBundleManager::runningRequesters() const {
    return state_->prosessingWebRequester;
}
std::size_t AssetBundleManager::bundleLoaderCount() const { return state_->prosessingAssetBundleAsyncLoader.size(); }
std::size_t AssetBundleManager::assetLoaderCount() const { return state_->prosessingAssetAsyncLoader.size(); }
std::size_t AssetBundleManager::assetCacheCount() const { return state_->assetsCaching.size(); }
std::size_t AssetBundleManager::bundleCacheCount() const { return state_->assetbundlesCaching.size(); }

// [SECTION] start-up and tear-down

engine::Routine AssetBundleManager::Initialize() {
    engine::ObjRef<AssetBundleManager> self(this);
    state_->manifest = std::make_unique<Manifest>(ManifestBundleName);
    state_->assetsPathMapping = std::make_unique<AssetsPathMapping>();
    // Both are queued before either is awaited, so they fetch side by side.
    // Without a name (reported by Manifest) there is no manifest bundle to ask for.
    ResourceWebRequester* manifestRequest = state_->manifest->AssetbundleName().empty()
                                                ? nullptr
                                                : RequestAssetBundleAsync(state_->manifest->AssetbundleName());
    ResourceWebRequester* mapRequest = RequestAssetBundleAsync(state_->assetsPathMapping->AssetbundleName());

    if (manifestRequest) co_yield manifestRequest;
    if (!self) co_return;
    LoadManifest(manifestRequest);

    if (mapRequest) co_yield mapRequest;
    if (!self) co_return;
    LoadAssetsMap(mapRequest);

    auto started = std::chrono::steady_clock::now();
    MarkResidentBundles();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    D::Log([&] { return fmt::format("AssetBundleResident Initialize use {}ms", elapsed.count()); });
}

void AssetBundleManager::LoadManifest(ResourceWebRequester* requester) {
    std::shared_ptr<engine::AssetBundle> bundle = requester ? requester->assetbundle() : nullptr;
    if (!bundle) {
        D::LogError("Manifest LoadFromAssetbundle assetbundle null!");
    } else {
        state_->manifest->SetAssetbundleManifest(bundle->LoadAsset<engine::AssetBundleManifest>(Manifest::assetName));
        // The manifest object stays usable: only the bundle goes.
        bundle->Unload(false);
    }
    if (requester) requester->Dispose();
}

void AssetBundleManager::LoadAssetsMap(ResourceWebRequester* requester) {
    std::shared_ptr<engine::AssetBundle> bundle = requester ? requester->assetbundle() : nullptr;
    if (bundle) {
        if (auto text = bundle->LoadAsset<engine::TextAsset>(state_->assetsPathMapping->AssetName())) {
            state_->assetsPathMapping->Initialize(text->text());
        }
        bundle->Unload(true);
    }
    if (requester) requester->Dispose();
}

void AssetBundleManager::MarkResidentBundles() {
    for (const std::string* name : residency_internal::SharedBundles(*state_->manifest))
        SetAssetBundleResident(*name, true);
}

engine::Routine AssetBundleManager::Cleanup() {
    engine::ObjRef<AssetBundleManager> self(this);
    // Queued requesters count too: a pass that ended early leaves some
    // queued with nothing running.
    while (self && (runningRequesterCount() > 0 || queuedRequesterCount() > 0)) co_yield nullptr;
    while (self && !state_->prosessingAssetBundleAsyncLoader.empty()) co_yield nullptr;
    while (self && !state_->prosessingAssetAsyncLoader.empty()) co_yield nullptr;
    if (!self) co_return;

    ClearAssetsCache();
    ClearSpritCache();
    for (auto& [name, bundle] : state_->assetbundlesCaching) {
        if (bundle) bundle->Unload(false);
    }
    state_->assetbundlesCaching.clear();
    state_->assetbundleRefCount.clear();
    state_->assetbundleResident.clear();
    state_->dependencyHolders_.clear();
}

const std::string& AssetBundleManager::DownloadUrl() { return AOTConst::webUrl; }

// [SECTION] bundle cache, sprites and residency

bool AssetBundleManager::MapAssetPath(std::string_view assetPath, std::string& assetbundleName,
                                      std::string& assetName) const {
    if (!state_->assetsPathMapping) {
        assetbundleName.clear();
        assetName.clear();
        return false;
    }
    return state_->assetsPathMapping->MapAssetPath(assetPath, assetbundleName, assetName);
}

void AssetBundleManager::SetAssetBundleResident(std::string_view assetbundleName, bool resident) {
    D::Log([&] { return fmt::format("SetAssetBundleResident : {}, {}", assetbundleName, resident ? "True" : "False"); });
    if (resident) {
        if (!state_->assetbundleResident.contains(assetbundleName))
            state_->assetbundleResident.emplace(assetbundleName);
    } else if (auto found = state_->assetbundleResident.find(assetbundleName);
               found != state_->assetbundleResident.end()) {
        state_->assetbundleResident.erase(found);
    }
}

bool AssetBundleManager::IsAssetBundleResident(std::string_view assebundleName) const {
    return state_->assetbundleResident.contains(assebundleName);
}

bool AssetBundleManager::IsAssetBundleLoaded(std::string_view assetbundleName) const {
    return state_->assetbundlesCaching.contains(assetbundleName);
}

std::shared_ptr<engine::AssetBundle> AssetBundleManager::GetAssetBundleCache(std::string_view assetbundleName) const {
    auto found = state_->assetbundlesCaching.find(assetbundleName);
    return found == state_->assetbundlesCaching.end() ? nullptr : found->second;
}

void AssetBundleManager::RemoveAssetBundleCache(std::string_view assetbundleName) {
    if (auto found = state_->assetbundlesCaching.find(assetbundleName); found != state_->assetbundlesCaching.end()) {
        state_->assetbundlesCaching.erase(found);
    }
}

void AssetBundleManager::AddAssetBundleCache(std::string_view assetbundleName,
                                             std::shared_ptr<engine::AssetBundle> assetbundle) {
    if (!assetbundle) return;
    // A name of two families is filled twice, once per family it contains.
    for (const std::string& family : spritAssetBundleHead) {
        if (assetbundleName.find(family) == std::string_view::npos) continue;
        for (auto& asset : assetbundle->LoadAllAssets()) {
            if (auto sprite = std::dynamic_pointer_cast<engine::Sprite>(asset)) AddSpritCache(assetbundleName, sprite);
        }
    }
    auto found = state_->assetbundlesCaching.find(assetbundleName);
    if (found == state_->assetbundlesCaching.end()) {
        state_->assetbundlesCaching.emplace(assetbundleName, std::move(assetbundle));
    } else {
        found->second = std::move(assetbundle);
    }
}

void AssetBundleManager::AddSpritCache(std::string_view assetbundleName, std::shared_ptr<engine::Sprite> sp) {
    auto found = state_->spritCacheDic.find(assetbundleName);
    if (found == state_->spritCacheDic.end()) {
        found = state_->spritCacheDic.emplace(assetbundleName, std::make_shared<SpriteList>()).first;
    }
    found->second->push_back(std::move(sp));
}

std::shared_ptr<AssetBundleManager::SpriteList> AssetBundleManager::GetSpritList(
    std::string_view assetbundleName) const {
    auto found = state_->spritCacheDic.find(assetbundleName);
    return found == state_->spritCacheDic.end() ? std::make_shared<SpriteList>() : found->second;
}

void AssetBundleManager::ClearSpritCache() {
    for (auto& [name, list] : state_->spritCacheDic) list->clear();
    state_->spritCacheDic.clear();
}

// [SECTION] asset cache

bool AssetBundleManager::IsAssetLoaded(std::string_view assetName) const {
    return state_->assetsCaching.contains(assetName);
}

std::shared_ptr<engine::Object> AssetBundleManager::GetAssetCache(std::string_view assetName) const {
    auto found = state_->assetsCaching.find(assetName);
    return found == state_->assetsCaching.end() ? nullptr : found->second;
}

void AssetBundleManager::AddAssetCache(std::string_view assetName, std::shared_ptr<engine::Object> asset) {
    auto found = state_->assetsCaching.find(assetName);
    if (found == state_->assetsCaching.end()) {
        state_->assetsCaching.emplace(assetName, std::move(asset));
    } else {
        found->second = std::move(asset);
    }
}

void AssetBundleManager::AddAssetbundleAssetsCache(std::string_view assetbundleName) {
    auto bundle = state_->assetbundlesCaching.find(assetbundleName);
    if (bundle == state_->assetbundlesCaching.end()) {
        D::LogError(fmt::format("Try to add assets cache from unloaded assetbundle : {}", assetbundleName));
        return;
    }
    // A resident bundle stays loaded; its assets are loaded on demand.
    if (IsAssetBundleResident(assetbundleName) || !state_->assetsPathMapping) return;
    for (const std::string& assetName : state_->assetsPathMapping->GetAllAssetNames(assetbundleName)) {
        if (state_->assetsCaching.contains(assetName)) continue;
        std::shared_ptr<engine::Object> asset;
        if (bundle->second) {
            asset = bundle->second->LoadAsset(AssetBundleUtility::PackagePathToAssetsPath(assetName),
                                              typeid(engine::Object));
        }
        state_->assetsCaching.emplace(assetName, std::move(asset));
    }
}

void AssetBundleManager::ClearAssetsCache() { state_->assetsCaching.clear(); }

void AssetBundleManager::ClearAssetsCache(std::string_view key) {
    auto found = state_->assetsCaching.find(key);
    if (found == state_->assetsCaching.end()) return;
    if (found->second) engine::Object::DestroyImmediate(found->second.get());
    found->second.reset();
    state_->assetsCaching.erase(found);
}

void AssetBundleManager::Test() const {
    // Copies: a line's handler may reach back into the manager.
    std::vector<std::string> resident(state_->assetbundleResident.begin(), state_->assetbundleResident.end());
    for (auto& name : resident) D::Log("常驻ab包:" + name);
    for (auto& [key, asset] : state_->assetsCaching) D::Log("asset缓存:" + key);
    for (auto& [key, bundle] : state_->assetbundlesCaching) D::Log("ab缓存:" + key);
    for (auto& [key, list] : state_->spritCacheDic) D::Log("sprit缓存:" + key);
}

// [SECTION] reference counts and unloading

int AssetBundleManager::GetReferenceCount(std::string_view assetbundleName) const {
    auto found = state_->assetbundleRefCount.find(assetbundleName);
    return found == state_->assetbundleRefCount.end() ? 0 : found->second;
}

int AssetBundleManager::IncreaseReferenceCount(std::string_view assetbundleName) {
    auto found = state_->assetbundleRefCount.find(assetbundleName);
    if (found == state_->assetbundleRefCount.end())
        found = state_->assetbundleRefCount.emplace(assetbundleName, 0).first;
    return ++found->second;
}

int AssetBundleManager::DecreaseReferenceCount(std::string_view assetbundleName) {
    auto found = state_->assetbundleRefCount.find(assetbundleName);
    if (found == state_->assetbundleRefCount.end())
        found = state_->assetbundleRefCount.emplace(assetbundleName, 0).first;
    return --found->second;
}

bool AssetBundleManager::UnloadAssetBundle(std::string_view assetbundleName, bool unloadResident,
                                           bool unloadAllLoadedObjects) {
    if (GetReferenceCount(assetbundleName) <= 0) return false;
    if (DecreaseReferenceCount(assetbundleName) > 0) return false;
    if (!IsAssetBundleLoaded(assetbundleName)) {
        // Nothing will load it without a new request (which takes its own
        // references), so the references it took on its dependencies for
        // this load would otherwise never be given back.
        UnloadAssetBundleDependencies(assetbundleName);
        return false;
    }
    return UnloadUnreferenced(assetbundleName, unloadResident, unloadAllLoadedObjects);
}

bool AssetBundleManager::UnloadUnreferenced(std::string_view assetbundleName, bool unloadResident,
                                            bool unloadAllLoadedObjects) {
    auto found = state_->assetbundlesCaching.find(assetbundleName);
    if (found == state_->assetbundlesCaching.end()) return false;
    if (!unloadResident && IsAssetBundleResident(assetbundleName)) return false;
    // The name may be the key being erased: keep a copy for the release below.
    std::string name = found->first;
    std::shared_ptr<engine::AssetBundle> bundle = std::move(found->second);
    state_->assetbundlesCaching.erase(found);
    if (bundle) bundle->Unload(unloadAllLoadedObjects);
    UnloadAssetBundleDependencies(name);
    return true;
}

void AssetBundleManager::UnloadAssetBundleDependencies(std::string_view assetbundleName) {
    // Exactly the references this bundle took go back, whatever the
    // manifest says now: it may have been the empty one of a start-up still
    // under way when they were taken.
    auto holder = state_->dependencyHolders_.find(assetbundleName);
    if (holder == state_->dependencyHolders_.end()) return;
    std::vector<std::string> taken = std::move(holder->second);
    state_->dependencyHolders_.erase(holder);
    for (const std::string& dependency : taken) UnloadAssetBundle(dependency, false, false);
}

bool AssetBundleManager::TryUnloadAssetBundle(std::string_view assetbundleName, bool unloadAllLoadedObjects) {
    if (GetReferenceCount(assetbundleName) > 0) return false;
    return UnloadUnreferenced(assetbundleName, true, unloadAllLoadedObjects);
}

void AssetBundleManager::UnloadUnusedAssetBundles(bool unloadResident, bool unloadAllLoadedObjects) {
    // Names are taken first: an unload erases cache entries and releases
    // dependencies, which must not happen under a walk of those maps.
    std::vector<std::string> unused;
    bool unloadedAny = true;
    while (unloadedAny) {
        unloadedAny = false;
        unused.clear();
        for (auto& [name, bundle] : state_->assetbundlesCaching) {
            if (GetReferenceCount(name) <= 0) unused.push_back(name);
        }
        for (const std::string& name : unused) {
            if (GetReferenceCount(name) <= 0 && UnloadUnreferenced(name, unloadResident, unloadAllLoadedObjects)) {
                unloadedAny = true;
            }
        }
    }
}

// [SECTION] requests

ResourceWebRequester* AssetBundleManager::GetAssetBundleAsyncCreater(std::string_view assetbundleName) const {
    auto found = state_->webRequesting.find(assetbundleName);
    return found == state_->webRequesting.end() ? nullptr : found->second;
}

ResourceWebRequester* AssetBundleManager::Enqueue(std::string key, std::string url, bool noCache,
                                                  bool throwIfInFlight) {
    if (state_->webRequesting.contains(key)) {
        if (!throwIfInFlight) return nullptr;
        throw std::invalid_argument(fmt::format("An item with the same key has already been added. Key: {}", key));
    }
    ResourceWebRequester* requester = ResourceWebRequester::Get();
    requester->Init(key, std::move(url), noCache);
    state_->webRequesting.emplace(std::move(key), requester);
    // Storage before the head is reused once the queue runs empty, or moved
    // down once it is more than half consumed.
    if (state_->webRequesterQueueHead_ == state_->webRequesterQueue.size()) {
        state_->webRequesterQueue.clear();
        state_->webRequesterQueueHead_ = 0;
    } else if (state_->webRequesterQueueHead_ > state_->webRequesterQueue.size() / 2) {
        state_->webRequesterQueue.erase(state_->webRequesterQueue.begin(),
                                        state_->webRequesterQueue.begin() + state_->webRequesterQueueHead_);
        state_->webRequesterQueueHead_ = 0;
    }
    state_->webRequesterQueue.push_back(requester);
    return requester;
}

ResourceWebRequester* AssetBundleManager::PopQueued() {
    if (state_->webRequesterQueueHead_ == state_->webRequesterQueue.size()) return nullptr;
    return state_->webRequesterQueue[state_->webRequesterQueueHead_++];
}

ResourceWebRequester* AssetBundleManager::RequestAssetFileAsync(std::string filePath, bool streamingAssetsOnly) {
    std::string url = streamingAssetsOnly ? AssetBundleUtility::GetStreamingAssetsFilePath(filePath)
                                          : AssetBundleUtility::GetAssetBundleFileUrl(filePath);
    return Enqueue(std::move(filePath), std::move(url), true, true);
}

ResourceWebRequester* AssetBundleManager::RequestAssetBundleAsync(std::string assetbundleName) {
    std::string url = AssetBundleUtility::GetAssetBundleFileUrl(assetbundleName);
    return Enqueue(std::move(assetbundleName), std::move(url), true, false);
}

ResourceWebRequester* AssetBundleManager::DownloadAssetFileAsync(std::string filePath) {
    std::string url = filePath;
    return Enqueue(std::move(filePath), std::move(url), true, true);
}

ResourceWebRequester* AssetBundleManager::DownloadAssetBundleAsync(std::string filePath) {
    return DownloadAssetFileAsync(std::move(filePath));
}

ResourceWebRequester* AssetBundleManager::DownloadWebResourceAsync(std::string url) {
    std::string key = url;
    return Enqueue(std::move(key), std::move(url), true, true);
}

bool AssetBundleManager::CreateAssetBundleAsync(std::string_view assetbundleName) {
    if (IsAssetBundleLoaded(assetbundleName) || state_->webRequesting.contains(assetbundleName)) return false;
    std::string name(assetbundleName);
    std::string url = AssetBundleUtility::GetAssetBundleFileUrl(name);
    Enqueue(name, std::move(url), false, false);
    IncreaseReferenceCount(name);
    return true;
}

// [SECTION] loaders

BaseAssetBundleAsyncLoader* AssetBundleManager::LoadAssetBundleAsync(std::string_view assetbundleName) {
    AssetBundleAsyncLoader* loader = AssetBundleAsyncLoader::Get();
    state_->prosessingAssetBundleAsyncLoader.push_back(loader);
    std::string name(assetbundleName);
    if (state_->manifest) {
        const std::vector<std::string>& dependencies = state_->manifest->GetAllDependencies(name);
        // A bundle holds each dependency once, whichever loader asked first,
        // and records what it took; a later load adds what a manifest loaded
        // since then lists. They are given back when it unloads.
        std::vector<std::string>& held = state_->dependencyHolders_[name];
        for (const std::string& dependency : dependencies) {
            if (dependency.empty() || dependency == name) continue;
            CreateAssetBundleAsync(dependency);
            if (std::find(held.begin(), held.end(), dependency) != held.end()) continue;
            IncreaseReferenceCount(dependency);
            held.push_back(dependency);
        }
        loader->Init(name, &dependencies);
    } else {
        loader->Init(name, nullptr);
    }
    CreateAssetBundleAsync(name);
    IncreaseReferenceCount(name);
    return loader;
}

BaseAssetAsyncLoader* AssetBundleManager::LoadAssetAsync(std::string_view assetPath, const std::type_info&) {
    std::string assetbundleName, assetName;
    if (!MapAssetPath(assetPath, assetbundleName, assetName)) {
        D::LogError(fmt::format("No assetbundle at asset path :{}", assetPath));
        return nullptr;
    }
    AssetAsyncLoader* loader = AssetAsyncLoader::Get();
    state_->prosessingAssetAsyncLoader.push_back(loader);
    if (auto cached = state_->assetsCaching.find(assetName); cached != state_->assetsCaching.end()) {
        loader->Init(std::move(assetName), cached->second);
    } else {
        BaseAssetBundleAsyncLoader* bundleLoader = LoadAssetBundleAsync(assetbundleName);
        loader->Init(std::move(assetName), bundleLoader);
    }
    return loader;
}

// [SECTION] per-frame pass

void AssetBundleManager::Update() {
    state_->failedThisPass_.clear();
    UpdateWebRequesters();
    UpdateAssetBundleAsyncLoaders();
    UpdateAssetAsyncLoaders();
}

bool AssetBundleManager::PassBetweenFrames() {
    // Only a manager the frame steps would step.
    if (!IsAlive() || !started() || !isActiveAndEnabled()) return false;
    auto counts = [this] {
        return std::pair(queuedRequesterCount(), state_->prosessingWebRequester.size() +
                                                     state_->prosessingAssetBundleAsyncLoader.size() +
                                                     state_->prosessingAssetAsyncLoader.size());
    };
    const auto before = counts();
    Update();
    return counts() != before;
}

bool AssetBundleManager::FailedThisPass(std::string_view assetbundleName) const {
    return !state_->failedThisPass_.empty() && state_->failedThisPass_.contains(assetbundleName);
}

void AssetBundleManager::UpdateWebRequesters() {
    for (std::size_t i = state_->prosessingWebRequester.size(); i-- > 0;) {
        ResourceWebRequester* requester = state_->prosessingWebRequester[i];
        requester->Update();
        if (!requester->IsDone()) continue;
        state_->prosessingWebRequester.erase(state_->prosessingWebRequester.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto found = state_->webRequesting.find(requester->assetbundleName());
            found != state_->webRequesting.end()) {
            state_->webRequesting.erase(found);
        }
        // A caller's request ends the requester steps for this frame: its
        // caller reads the result before the next fetch starts.
        if (requester->noCache()) {
            if (requester->disposeWhenDone_) requester->Dispose();
            return;
        }
        FinishManagerRequest(requester);
    }
    StartQueuedRequesters();
}

void AssetBundleManager::FinishManagerRequest(ResourceWebRequester* requester) {
    const std::string& name = requester->assetbundleName();
    // The request's own reference. Only the manager's requests took one: a
    // caller's request for a bundle name must not release a loader's.
    UnloadAssetBundle(name, false, false);
    std::shared_ptr<engine::AssetBundle> bundle = requester->assetbundle();
    if (bundle) {
        AddAssetBundleCache(name, std::move(bundle));
    } else {
        // A failed fetch has logged its error with the address already; a
        // body that is no bundle has not.
        if (!requester->error()) {
            // The address's base is the server's answer.
            D::LogError(fmt::format("AssetBundleManager: {} is not an assetbundle ({})", name,
                                    EscapeForLog(requester->url())));
        }
        state_->failedThisPass_.emplace(name);
    }
    requester->Dispose();
}

void AssetBundleManager::StartQueuedRequesters() {
    while (state_->prosessingWebRequester.size() < static_cast<std::size_t>(MAX_ASSETBUNDLE_CREATE_NUM)) {
        ResourceWebRequester* requester = PopQueued();
        if (!requester) break;
        requester->Start();
        if (requester->IsDone()) {
            RetireFailedStart(requester);
            continue;
        }
        state_->prosessingWebRequester.push_back(requester);
    }
}

void AssetBundleManager::RetireFailedStart(ResourceWebRequester* requester) {
    // WARNING: retired now, not on the next pass. Its caller's routine
    // resumes later in this frame and disposes it; a requester still in the
    // running list by then would go back to the pool while listed, be handed
    // out again under a new key, and leave this key in flight for good.
    if (auto found = state_->webRequesting.find(requester->assetbundleName()); found != state_->webRequesting.end()) {
        state_->webRequesting.erase(found);
    }
    if (!requester->noCache()) {
        FinishManagerRequest(requester);
    } else if (requester->disposeWhenDone_) {
        requester->Dispose();
    }
}

namespace {

// Steps every loader, newest first; the done ones go to `finished` and leave
// the list in one compaction, so the pass stays linear when many end at once.
template <class Loader, class Finished>
void StepLoaders(std::vector<Loader*>& loaders, Finished finished) {
    bool anyDone = false;
    for (std::size_t i = loaders.size(); i-- > 0;) {
        Loader* loader = loaders[i];
        loader->Update();
        if (!loader->IsDone()) continue;
        finished(loader);
        loaders[i] = nullptr;
        anyDone = true;
    }
    if (anyDone) std::erase(loaders, nullptr);
}

}  // namespace

void AssetBundleManager::UpdateAssetBundleAsyncLoaders() {
    // The loader's reference goes after it has copied its bundle's assets.
    StepLoaders(state_->prosessingAssetBundleAsyncLoader, [this](AssetBundleAsyncLoader* loader) {
        UnloadAssetBundle(loader->assetbundleName(), false, false);
        // Disposed by its owner while it waited: recycled now that it is done.
        if (loader->disposeWhenDone_) loader->Dispose();
    });
}

void AssetBundleManager::UpdateAssetAsyncLoaders() {
    StepLoaders(state_->prosessingAssetAsyncLoader, [](AssetAsyncLoader* loader) {
        if (loader->disposeWhenDone_) loader->Dispose();
    });
}

}  // namespace AssetBundles

}  // namespace hotstart
