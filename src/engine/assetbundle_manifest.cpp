/*
 * Reads a JSON list of bundles, each with a name, a 128-bit hash and dependencies, answers lookups
 * by name and writes the list back in sorted form. Text passes through FromJson, which refuses all
 * of it at the first malformed entry, and then through Create, which is lenient: it drops empty
 * and repeated names and keeps the rest. Add fills three members in step, so a position stored in
 * index_ is valid for both bundles_ and names_. The queries go through Find and answer an unknown
 * name with an empty value instead of an error.
 */
#include "hotstart/engine/assetbundle_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <variant>

#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

// [SECTION] hash

namespace {
// No digit has the value -1, so Parse can test for a bad character with a plain sign check.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Takes exactly two digits per byte, the high one first and in either case: "1F" gives 1 * 16 + 15
// = 31. The length check comes first and keeps both index expressions in the loop within the text.
std::optional<Hash128> Hash128::Parse(std::string_view hex) {
    Hash128 hash;
    if (hex.size() != hash.bytes.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < hash.bytes.size(); ++i) {
        int high = HexValue(hex[2 * i]);
        int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        hash.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return hash;
}

std::string Hash128::ToString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, the order Parse reads. The digits come out in lower case even if upper
        // case was parsed.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Parse accepts a text of zeros only, so a hash that parsed without error can still be invalid
// here.
bool Hash128::isValid() const {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

// [SECTION] reading

namespace {

using Json = nlohmann::json;

// Null with the reason logged: the whole text is refused.
std::shared_ptr<AssetBundleManifest> NotAManifest(std::string_view reason) {
    Debug::LogError(fmt::format("AssetBundleManifest: not a manifest: {}", reason));
    return nullptr;
}

// An array of non-empty strings; nullopt when the value is anything else.
std::optional<std::vector<std::string>> ReadNames(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& item : value) {
        // One bad item refuses the whole list. The type test must come first, because get_ref
        // throws on a value that is not a string.
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

// One entry of "bundles"; an error text when it is malformed.
std::variant<AssetBundleManifest::Bundle, std::string> ReadBundle(const Json& item,
                                                                  std::size_t index) {
    // Until the name is known, errors identify the entry by its position in the array; later ones
    // quote the name.
    if (!item.is_object()) return fmt::format("bundle {} is not an object", index);
    auto name = item.find("name");
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return fmt::format("bundle {} has no name", index);
    }
    AssetBundleManifest::Bundle bundle;
    bundle.name = name->get<std::string>();
    auto hash = item.find("hash");
    std::optional<Hash128> parsed;
    // A hash that is missing, not a string or badly spelled leaves `parsed` empty, so all three
    // cases end in the same error.
    if (hash != item.end() && hash->is_string()) parsed = Hash128::Parse(hash->get_ref<const std::string&>());
    if (!parsed) return fmt::format("bundle \"{}\" has no 32-digit hex hash", bundle.name);
    bundle.hash = *parsed;
    auto dependencies = item.find("dependencies");
    // The key is optional and its absence means no dependencies. A present null is refused, since
    // ReadNames accepts only an array.
    if (dependencies != item.end()) {
        auto names = ReadNames(*dependencies);
        if (!names) return fmt::format("bundle \"{}\" has malformed dependencies", bundle.name);
        bundle.dependencies = std::move(*names);
    }
    return bundle;
}

}  // namespace

std::shared_ptr<AssetBundleManifest> AssetBundleManifest::FromJson(std::string_view json) {
    Json root;
    try {
        root = Json::parse(json.begin(), json.end());
    } catch (const Json::exception& error) {
        return NotAManifest(error.what());
    }
    if (!root.is_object()) return NotAManifest("the text is not a JSON object");
    auto bundles = root.find("bundles");
    if (bundles == root.end() || !bundles->is_array()) return NotAManifest("no \"bundles\" array");

    // All entries are read before anything is built, so an error in a late one leaves no
    // half-filled manifest behind.
    std::vector<Bundle> read;
    read.reserve(bundles->size());
    for (std::size_t i = 0; i < bundles->size(); ++i) {
        auto bundle = ReadBundle((*bundles)[i], i);
        if (auto* error = std::get_if<std::string>(&bundle)) return NotAManifest(*error);
        read.push_back(std::move(std::get<Bundle>(bundle)));
    }
    std::vector<std::string> variants;
    if (auto found = root.find("variants"); found != root.end()) {
        auto names = ReadNames(*found);
        if (!names) return NotAManifest("malformed \"variants\"");
        variants = std::move(*names);
    }
    return Create(std::move(read), std::move(variants));
}

// [SECTION] building

std::shared_ptr<AssetBundleManifest> AssetBundleManifest::Create(std::vector<Bundle> bundles,
                                                                 std::vector<std::string> variants) {
    auto manifest = std::make_shared<AssetBundleManifest>();
    manifest->set_name("AssetBundleManifest");
    manifest->bundles_.reserve(bundles.size());
    manifest->names_.reserve(bundles.size());
    // The order of the input decides between entries of the same name, because Add keeps the
    // first.
    for (auto& bundle : bundles) manifest->Add(std::move(bundle));
    // The views point into the strings of `variants`, so the loop copies each string out; moving
    // one would pull the text from under its view.
    std::unordered_set<std::string_view> seen;
    for (auto& variant : variants) {
        if (!variant.empty() && seen.insert(variant).second) manifest->variants_.push_back(variant);
    }
    return manifest;
}

void AssetBundleManifest::Add(Bundle bundle) {
    if (bundle.name.empty()) {
        Debug::LogError("AssetBundleManifest: skipped a bundle without a name");
        return;
    }
    if (index_.contains(bundle.name)) {
        Debug::LogError(fmt::format("AssetBundleManifest: bundle \"{}\" is listed again; the first entry is kept",
                                    bundle.name));
        return;
    }
    // Repeats and self references add nothing to a load and would make every
    // reader of the list handle them.
    std::vector<std::string> dependencies;
    // Starting with the bundle's own name filters self references by the same test as repeats: for
    // "a", the list "b", "a", "b", "" becomes just "b".
    std::unordered_set<std::string_view> seen{bundle.name};
    for (auto& dependency : bundle.dependencies) {
        if (!dependency.empty() && seen.insert(dependency).second) dependencies.push_back(dependency);
    }
    bundle.dependencies = std::move(dependencies);
    // The size before the push is the position the bundle is about to get, so this must run before
    // the push_back into bundles_. The name is also copied here and below before the bundle is
    // moved away.
    index_.emplace(bundle.name, bundles_.size());
    names_.push_back(bundle.name);
    bundles_.push_back(std::move(bundle));
}

std::string AssetBundleManifest::ToJson() const {
    // Sorting pointers leaves bundles_ in its own order, which the positions in index_ depend on.
    std::vector<const Bundle*> sorted;
    sorted.reserve(bundles_.size());
    for (auto& bundle : bundles_) sorted.push_back(&bundle);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

    Json list = Json::array();
    for (auto* bundle : sorted) {
        auto dependencies = bundle->dependencies;
        // Works on a copy, so the stored order stays. Manifests with the same content listed in a
        // different order therefore give the same text.
        std::sort(dependencies.begin(), dependencies.end());
        list.push_back({{"name", bundle->name},
                        {"hash", bundle->hash.ToString()},
                        {"dependencies", std::move(dependencies)}});
    }
    auto variants = variants_;
    std::sort(variants.begin(), variants.end());
    Json root = {{"bundles", std::move(list)}, {"variants", std::move(variants)}};
    return root.dump(2);
}

// [SECTION] queries

const AssetBundleManifest::Bundle* AssetBundleManifest::Find(std::string_view name) const {
    // The result points into bundles_ and holds only until that vector grows or goes away.
    auto found = index_.find(name);
    return found == index_.end() ? nullptr : &bundles_[found->second];
}

Hash128 AssetBundleManifest::GetAssetBundleHash(std::string_view name) const {
    const Bundle* bundle = Find(name);
    return bundle ? bundle->hash : Hash128{};
}

std::vector<std::string> AssetBundleManifest::GetDirectDependencies(std::string_view name) const {
    const Bundle* bundle = Find(name);
    return bundle ? bundle->dependencies : std::vector<std::string>{};
}

// Breadth first, nearest dependencies before farther ones. If a needs b and c, and b needs d and
// a, the result for a is b, c, d: the start is marked as seen, so a cycle neither lists it nor
// runs forever.
std::vector<std::string> AssetBundleManifest::GetAllDependencies(std::string_view name) const {
    std::vector<std::string> all;
    const Bundle* start = Find(name);
    if (!start) return all;
    std::unordered_set<std::string_view> seen{start->name};
    // `all` doubles as the breadth-first queue: entries past `next` are
    // listed but their own dependencies are not visited yet.
    auto visit = [&](const Bundle& bundle) {
        for (auto& dependency : bundle.dependencies) {
            // The view kept in `seen` refers to the string inside bundles_, not to the copy in
            // `all`, whose strings move when it grows.
            if (seen.insert(dependency).second) all.push_back(dependency);
        }
    };
    visit(*start);
    for (std::size_t next = 0; next < all.size(); ++next) {
        // A dependency without an entry of its own stays in the result but leads no further.
        if (const Bundle* bundle = Find(all[next])) visit(*bundle);
    }
    return all;
}

}  // namespace engine

}  // namespace hotstart
