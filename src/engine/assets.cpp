#include "hotstart/engine/assets.h"

// Index:
//   [SECTION] image decoding   stb_image, PNG and JPEG only, size limits
//   [SECTION] simple assets    names, stored bytes, fonts
//   [SECTION] textures         Texture2D and Sprite
//   [SECTION] object templates parsing and Instantiate

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <nlohmann/json.hpp>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

// [SECTION] image decoding

// Static: the decoder stays private to this file, whatever else in the
// program also embeds stb_image.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_MAX_DIMENSIONS 16384
// WARNING: stb_image 2.27 (the packaged copy) lets its JPEG bit reader run
// below zero bits on a broken entropy stream and then shifts by more than 31
// (upstream bounds it from 2.28 on). The result is only garbage pixels of an
// image that fails anyway, but it is undefined behaviour to the sanitizers
// of the fuzz build, which would stop on it; only that check is switched off,
// and only inside the decoder.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("shift"))), apply_to = function)
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>

namespace hotstart {

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#endif

namespace engine {

namespace {
// 8192 x 8192 RGBA is 256 MiB: the largest texture a bundle may decode to,
// so that a small forged header cannot ask for gigabytes.
constexpr std::uint64_t kMaxPixels = std::uint64_t(8192) * 8192;

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// WARNING: the JPEG decoder of stb_image 2.27 writes past its Huffman tables
// when a table declares more than 256 codes (fixed upstream in 2.28, not in
// the packaged copy). Every DHT marker in the file is checked the way the
// decoder reads it, before the decoder sees the bytes. Looking at every
// 0xFF 0xC4 rather than following the segments keeps the check from
// drifting apart from the decoder's own parsing; an APP segment that happens
// to hold those two bytes can only make the check stricter.
bool HuffmanTablesFit(std::span<const std::uint8_t> jpeg) {
    // Like the decoder, a read past the end gives 0.
    auto at = [&](std::size_t i) -> std::size_t { return i < jpeg.size() ? jpeg[i] : 0; };
    for (std::size_t marker = 0; marker + 1 < jpeg.size(); ++marker) {
        if (jpeg[marker] != 0xff || jpeg[marker + 1] != 0xc4) continue;
        long remaining = long(at(marker + 2) << 8 | at(marker + 3)) - 2;
        std::size_t table = marker + 4;
        while (remaining > 0 && table < jpeg.size()) {
            std::size_t codes = 0;
            for (std::size_t i = 1; i <= 16; ++i) codes += at(table + i);
            if (codes > 256) return false;
            remaining -= long(17 + codes);
            table += 17 + codes;
        }
    }
    return true;
}

bool IsPng(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return bytes.size() >= 8 && std::equal(kSignature, kSignature + 8, bytes.begin());
}

// The PNG decoder sizes its buffer for the compressed data by the lengths
// the chunks declare, before it reads them: a forged length would make it
// allocate gigabytes. Every chunk must lie inside the file.
bool PngChunksFit(std::span<const std::uint8_t> png) {
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        std::uint64_t length = std::uint64_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (length > png.size() - at - 12) return false;
        if (std::equal(png.begin() + long(at) + 4, png.begin() + long(at) + 8, "IEND")) return true;
        at += 12 + std::size_t(length);
    }
    return true;  // ends early: the decoder reports the missing data itself
}
}  // namespace

std::shared_ptr<Texture2D> Texture2D::Decode(std::span<const std::uint8_t> encoded, std::string assetPath,
                                             std::string& whyNot) {
    if (encoded.size() > std::size_t(std::numeric_limits<int>::max())) {
        whyNot = "image file too large";
        return nullptr;
    }
    // Before any call into the decoder: reading the header already parses
    // the tables.
    // The decoder takes anything without the PNG signature for a JPEG,
    // also after leading fill bytes: so everything else is checked as one.
    if (IsPng(encoded) ? !PngChunksFit(encoded) : !HuffmanTablesFit(encoded)) {
        whyNot = IsPng(encoded) ? "broken image (a chunk longer than the file)"
                                : "broken image (a Huffman table with more than 256 codes)";
        return nullptr;
    }
    int width = 0, height = 0, channels = 0;
    int length = int(encoded.size());
    if (!stbi_info_from_memory(encoded.data(), length, &width, &height, &channels)) {
        whyNot = fmt::format("not a PNG or JPEG image ({})", stbi_failure_reason());
        return nullptr;
    }
    if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxPixels) {
        whyNot = fmt::format("image of {} x {} pixels is larger than the engine accepts", width, height);
        return nullptr;
    }
    std::unique_ptr<stbi_uc, StbFree> decoded(
        stbi_load_from_memory(encoded.data(), length, &width, &height, &channels, STBI_rgb_alpha));
    if (!decoded) {
        whyNot = fmt::format("broken image ({})", stbi_failure_reason());
        return nullptr;
    }
    std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    std::vector<std::uint8_t> rgba(decoded.get(), decoded.get() + size);
    return std::make_shared<Texture2D>(std::move(assetPath), width, height, std::move(rgba));
}

// [SECTION] simple assets

std::string AssetNameOf(std::string_view assetPath) {
    auto slash = assetPath.rfind('/');
    std::string_view file = slash == std::string_view::npos ? assetPath : assetPath.substr(slash + 1);
    auto dot = file.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot));
}

Asset::Asset(std::string assetPath) : assetPath_(std::move(assetPath)) { set_name(AssetNameOf(assetPath_)); }

FileAsset::FileAsset(std::string assetPath, std::string data) : Asset(std::move(assetPath)), data_(std::move(data)) {}

void FileAsset::DestroyNow() {
    std::string().swap(data_);
    Asset::DestroyNow();
}

std::string Font::fileName() const {
    auto slash = assetPath().rfind('/');
    return slash == std::string::npos ? assetPath() : assetPath().substr(slash + 1);
}

// [SECTION] textures

Texture2D::Texture2D(std::string assetPath, int width, int height, std::vector<std::uint8_t> rgba)
    : Asset(std::move(assetPath)), width_(width), height_(height), pixels_(std::move(rgba)) {}

void Texture2D::DestroyNow() {
    std::vector<std::uint8_t>().swap(pixels_);
    Asset::DestroyNow();
}

Sprite::Sprite(std::shared_ptr<Texture2D> texture)
    : Asset(texture ? texture->assetPath() : std::string()), texture_(std::move(texture)) {
    if (texture_) rect_ = {0, 0, float(texture_->width()), float(texture_->height())};
}

// [SECTION] object templates

namespace {

using Json = nlohmann::json;

// Deep enough for any real hierarchy; bounds the recursion on forged input.
constexpr int kMaxTemplateDepth = 64;

bool Refuse(std::string& whyNot, std::string reason) {
    whyNot = std::move(reason);
    return false;
}

bool ReadComponent(const Json& json, ObjectTemplate::ComponentSpec& out, std::string& whyNot) {
    if (!json.is_object()) return Refuse(whyNot, "a component is not an object");
    auto type = json.find("type");
    if (type == json.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
        return Refuse(whyNot, "a component has no \"type\" name");
    }
    out.type = type->get<std::string>();
    auto fields = json.find("fields");
    if (fields == json.end()) return true;
    if (!fields->is_object()) return Refuse(whyNot, "\"fields\" of " + out.type + " is not an object");
    for (auto it = fields->begin(); it != fields->end(); ++it) out.fields.emplace_back(it.key(), it.value().dump());
    return true;
}

bool ReadNode(const Json& json, std::string defaultName, int depth, ObjectTemplate::Node& out, std::string& whyNot) {
    if (depth > kMaxTemplateDepth) return Refuse(whyNot, "children nested too deep");
    if (!json.is_object()) return Refuse(whyNot, "an object entry is not a JSON object");
    out.name = std::move(defaultName);
    if (auto name = json.find("name"); name != json.end()) {
        if (!name->is_string()) return Refuse(whyNot, "\"name\" is not a string");
        out.name = name->get<std::string>();
    }
    if (auto components = json.find("components"); components != json.end()) {
        if (!components->is_array()) return Refuse(whyNot, "\"components\" is not an array");
        for (const auto& c : *components) {
            if (!ReadComponent(c, out.components.emplace_back(), whyNot)) return false;
        }
    }
    if (auto children = json.find("children"); children != json.end()) {
        if (!children->is_array()) return Refuse(whyNot, "\"children\" is not an array");
        for (const auto& c : *children) {
            if (!ReadNode(c, "New Object", depth + 1, out.children.emplace_back(), whyNot)) return false;
        }
    }
    return true;
}

using Created = std::vector<std::pair<ObjRef<SceneObject>, const ObjectTemplate::Node*>>;

SceneObject* CreateObjects(const ObjectTemplate::Node& node, SceneObject* parent, Created& created) {
    SceneObject* object = SceneObject::Create(node.name);
    if (parent) object->SetParent(parent);
    created.emplace_back(object, &node);
    for (const auto& child : node.children) CreateObjects(child, object, created);
    return object;
}

void AttachComponents(SceneObject& object, const ObjectTemplate::Node& node, const std::string& templateName) {
    for (const auto& part : node.components) {
        std::unique_ptr<Component> component = ComponentRegistry::Create(part.type);
        if (!component) {
            Debug::LogError(fmt::format("ObjectTemplate {}: no component type named {}; skipped on {}", templateName,
                                        part.type, node.name));
            continue;
        }
        for (const auto& [name, value] : part.fields) {
            try {
                component->ApplyField(name, value);
            } catch (const std::exception& e) {
                Debug::LogException(e);
            }
        }
        object.Attach(std::move(component));
        // An Awake may destroy its own object; the rest then has nowhere to go.
        if (!object.IsAlive()) return;
    }
}

}  // namespace

std::shared_ptr<ObjectTemplate> ObjectTemplate::Parse(std::string_view json, std::string assetPath,
                                                      std::string& whyNot) {
    Json document = Json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded()) {
        whyNot = "not JSON";
        return nullptr;
    }
    Node root;
    if (!ReadNode(document, AssetNameOf(assetPath), 0, root, whyNot)) return nullptr;
    return std::make_shared<ObjectTemplate>(std::move(assetPath), std::move(root));
}

ObjectTemplate::ObjectTemplate(std::string assetPath, Node root) : Asset(std::move(assetPath)), root_(std::move(root)) {}

SceneObject* ObjectTemplate::Instantiate(SceneObject* parent) const {
    assert(Engine::HasCurrent() && "ObjectTemplate::Instantiate needs a running engine");
    if (!IsAlive()) {
        Debug::LogError(fmt::format("ObjectTemplate {}: instantiated after it was destroyed", name()));
        return nullptr;
    }
    Created created;
    SceneObject* root = CreateObjects(root_, parent, created);
    ObjRef<SceneObject> rootRef(root);
    for (auto& [object, node] : created) {
        if (object) AttachComponents(*object, *node, name());
    }
    return rootRef.get();
}

void ObjectTemplate::DestroyNow() {
    root_ = Node{};
    Asset::DestroyNow();
}

}  // namespace engine

}  // namespace hotstart
