#pragma once
// Asset bundles: ZIP archives read from memory, one asset per entry, stored
// under its asset path ("Assets/AssetsPackage/ui/icon.png"). Asset types are
// listed in engine/assets.h.
//
//   auto bundle = engine::AssetBundle::LoadFromMemory(request->sharedBytes());
//   if (!bundle) return;                                  // not a bundle; logged
//   auto map = bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/AssetsMap.bytes");
//   auto any = bundle->LoadAsset(path, typeid(engine::Object));   // whatever the entry holds
//   auto icon = bundle->LoadAsset<engine::Sprite>("icon");        // a sprite by its short name
//   for (auto& asset : bundle->LoadAllAssets()) { ... }
//   bundle->Unload(false);                                // loaded assets stay alive
//
// Choosing the type: the second argument of LoadAsset/LoadAllAssets is the
// type wanted, as typeid (the template forms pass typeid(T)):
//   typeid(Object), typeid(Asset)  whatever the entry holds (a texture for an image)
//   typeid(Sprite)                 the sprite of an image, matched by the full
//                                  path or by the file name without extension
//   any other asset type           only entries that hold that type
// Names match ASCII case-insensitively, as asset paths do on the platforms
// games ship on; for two entries that differ only in case the first wins.
//
// States:
//   loaded    LoadFromMemory checked the archive and listed its entries;
//             assets are decoded on first load and then returned again (the
//             same object) by later loads
//   unloaded  after Unload(...): the bundle's ObjRef is false, its bytes are
//             released and loads answer null. Unload(true) destroyed every
//             object loaded from it (their ObjRefs turn false); Unload(false)
//             left them to their holders.
//
// Untrusted bytes: the archive is checked for consistency, entries whose
// names are unsafe (absolute, "." or ".." segments, backslashes, empty
// segments) are refused with a log line, entries with no asset type are
// skipped with a log line, and an entry or image that is larger than the
// engine accepts, or does not decode, loads as null with a log line.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class HOTSTART_API AssetBundle : public Object {
public:
    enum class State { Loaded, Unloaded };

    // Null, with a log line, for bytes that are not a bundle.
    static std::shared_ptr<AssetBundle> LoadFromMemory(std::span<const std::uint8_t> bytes);  // copies
    static std::shared_ptr<AssetBundle> LoadFromMemory(std::string bytes);                    // adopts
    static std::shared_ptr<AssetBundle> LoadFromMemory(std::shared_ptr<const std::string> bytes);  // shares

    ~AssetBundle() override;

    State state() const { return impl_ ? State::Loaded : State::Unloaded; }

    std::shared_ptr<Object> LoadAsset(std::string_view name, const std::type_info& type = typeid(Object));
    template <class T>
    std::shared_ptr<T> LoadAsset(std::string_view name) {
        return std::dynamic_pointer_cast<T>(LoadAsset(name, typeid(T)));
    }

    // Every asset of the type, in entry order (an image gives its texture,
    // then its sprite). Entries that fail to load are left out.
    std::vector<std::shared_ptr<Object>> LoadAllAssets(const std::type_info& type = typeid(Object));
    template <class T>
    std::vector<std::shared_ptr<T>> LoadAllAssets() {
        std::vector<std::shared_ptr<T>> out;
        for (auto& asset : LoadAllAssets(typeid(T))) {
            if (auto typed = std::dynamic_pointer_cast<T>(asset)) out.push_back(std::move(typed));
        }
        return out;
    }

    // The asset paths of the accepted entries, in archive order.
    std::vector<std::string> GetAllAssetNames() const;
    bool Contains(std::string_view name) const;

    void Unload(bool unloadAllLoadedObjects);

    struct Impl;
    explicit AssetBundle(std::unique_ptr<Impl> impl);

protected:
    // Destroying a bundle unloads it and keeps its objects.
    void DestroyNow() override;

private:
    void Release(bool destroyLoadedObjects);
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine

}  // namespace hotstart
