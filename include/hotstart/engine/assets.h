#pragma once
// Asset types held by asset bundles (engine/asset_bundle.h), one per entry,
// chosen by the entry's extension:
//
//   .bytes .txt .json .xml .csv  TextAsset       text(), bytes()
//   .png .jpg                    Texture2D       width(), height(), RGBA pixels()
//                                + Sprite        the whole image, named by the file name
//   .wav                         AudioClip       (engine/audio.h) PCM samples
//   .prefab                      ObjectTemplate  Instantiate() builds scene objects
//   .uipkg                       UIPackageAsset  text(), parsed by the UI toolkit
//   .ttf .otf                    Font            bytes(), fileName()
//   "AssetBundleManifest"        AssetBundleManifest (engine/assetbundle_manifest.h)
//
//   auto text = bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/AssetsMap.bytes");
//   auto icon = bundle->LoadAsset<engine::Sprite>("icon");      // a sprite by its short name
//   auto* root = bundle->LoadAsset<engine::ObjectTemplate>(path)->Instantiate();
//
// An asset's name is its file name without the extension ("icon" for
// ".../ui/icon.png"); assetPath() is the whole entry name.
//
// States: alive from loading until its bundle is unloaded with its objects
// (Unload(true)) or it is destroyed (Object::DestroyImmediate); then its
// ObjRef turns false and its payload (text, pixels, template) is released.
// Holders of a shared_ptr keep a valid, empty object. Unload(false) leaves
// loaded assets alive for as long as someone holds them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

// Base of the asset kinds defined here. (AudioClip and AssetBundleManifest
// are engine Objects of their own; a bundle hands out all of them as
// std::shared_ptr<Object>.)
class HOTSTART_API Asset : public Object {
public:
    const std::string& assetPath() const { return assetPath_; }

protected:
    explicit Asset(std::string assetPath);

private:
    std::string assetPath_;
};

// "dir/name.ext" -> "name".
HOTSTART_API std::string AssetNameOf(std::string_view assetPath);

// An asset that is its entry's bytes as stored: no decoding, no byte-order
// mark removed. The bytes are released when the asset is destroyed.
class HOTSTART_API FileAsset : public Asset {
public:
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
    }

protected:
    FileAsset(std::string assetPath, std::string data);
    void DestroyNow() override;
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

class HOTSTART_API TextAsset : public FileAsset {
public:
    TextAsset(std::string assetPath, std::string data) : FileAsset(std::move(assetPath), std::move(data)) {}
    const std::string& text() const { return data(); }
};

class Texture2D : public Asset {
public:
    // Decodes PNG or JPEG into RGBA; null with the reason in `whyNot` for
    // anything else, or an image larger than the engine accepts.
    static std::shared_ptr<Texture2D> Decode(std::span<const std::uint8_t> encoded, std::string assetPath,
                                             std::string& whyNot);
    Texture2D(std::string assetPath, int width, int height, std::vector<std::uint8_t> rgba);

    int width() const { return width_; }
    int height() const { return height_; }
    // 4 bytes a pixel (R, G, B, A), rows from the top; empty once destroyed.
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

protected:
    void DestroyNow() override;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

struct HOTSTART_API SpriteRect {
    float x = 0, y = 0, width = 0, height = 0;
};

class HOTSTART_API Sprite : public Asset {
public:
    // The whole texture, with its name and path.
    explicit Sprite(std::shared_ptr<Texture2D> texture);
    const std::shared_ptr<Texture2D>& texture() const { return texture_; }
    SpriteRect rect() const { return rect_; }

private:
    std::shared_ptr<Texture2D> texture_;
    SpriteRect rect_;
};

// The type test the bundle manager's sprite cache uses.
inline bool IsSprite(const Object* object) { return dynamic_cast<const Sprite*>(object) != nullptr; }

class SceneObject;

// A tree of scene objects described in JSON:
//   {"name": "GameApp",
//    "components": [{"type": "GameMain", "fields": {"speed": 2, "title": "x"}}],
//    "children": [ ...the same shape... ]}
// "name" defaults to the asset's name (the root) or "New Object" (a child);
// "components", "fields" and "children" may be left out.
class HOTSTART_API ObjectTemplate : public Asset {
public:
    struct ComponentSpec {
        std::string type;
        // Field name and its value as JSON text, in name order (the JSON
        // reader keeps an object's members sorted), so a component must not
        // rely on the order its fields arrive in.
        std::vector<std::pair<std::string, std::string>> fields;
    };
    struct Node {
        std::string name;
        std::vector<ComponentSpec> components;
        std::vector<Node> children;
    };

    // Null with the reason in `whyNot` for text that is not a template
    // (not JSON, wrong member types, nested deeper than the engine allows).
    static std::shared_ptr<ObjectTemplate> Parse(std::string_view json, std::string assetPath, std::string& whyNot);
    ObjectTemplate(std::string assetPath, Node root);

    const Node& root() const { return root_; }

    // Creates the tree in the running engine's scene, under `parent` when
    // given, and returns its root. Every object is created first; then each
    // object's components are made by type name (ComponentRegistry), given
    // their fields through ApplyField and attached in document order, so
    // Awake sees its fields and the whole object tree (but not components
    // attached after it). An unknown type is skipped with an error line.
    // Null, with an error line, once the template is destroyed.
    SceneObject* Instantiate(SceneObject* parent = nullptr) const;

protected:
    void DestroyNow() override;

private:
    Node root_;
};

// The description of a UI package, kept as text for the UI toolkit.
class HOTSTART_API UIPackageAsset : public FileAsset {
public:
    UIPackageAsset(std::string assetPath, std::string json) : FileAsset(std::move(assetPath), std::move(json)) {}
    const std::string& text() const { return data(); }
};

class HOTSTART_API Font : public FileAsset {
public:
    Font(std::string assetPath, std::string data) : FileAsset(std::move(assetPath), std::move(data)) {}
    // The font file as stored ("STZHONGS.ttf"); name() is "STZHONGS".
    std::string fileName() const;
};

}  // namespace engine

}  // namespace hotstart
