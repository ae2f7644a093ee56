/*
 * Turns a zip archive held in memory into assets that are decoded on first request. Loading opens
 * and checks the archive, then lists the entries with an acceptable name and a known kind, without
 * decoding them. A later request maps the C++ type to a Want, finds a matching entry, reads and
 * decodes it at most once and hands out the shared result, so repeated requests get the same
 * object. An entry that cannot be read or decoded is logged and gives null. Release drops the
 * whole state, after which queries find nothing.
 */
#include "hotstart/engine/asset_bundle.h"

// Index:
//   [SECTION] entry names   asset kinds by extension, the wanted type, unsafe names
//   [SECTION] archive       libzip handles, reading one entry with limits
//   [SECTION] bundle state  the entry list, lookups, decoding on first load
//   [SECTION] AssetBundle   loading, asset queries, unloading

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

namespace {

// [SECTION] entry names

enum class Kind { Text, Image, Audio, Template, UIPackage, Font, Manifest };

// What a caller asked for; Nothing for a type no entry can hold.
enum class Want { Any, Text, Texture, Sprite, Audio, Template, UIPackage, Font, Manifest, Nothing };

// Compared with its exact case and before the extension test, which it would fail for want of a
// dot.
constexpr std::string_view kManifestEntry = "AssetBundleManifest";

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 names stay as they are.
// Keys and lookups must both go through it to match.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::optional<Kind> KindOf(std::string_view path) {
    if (path == kManifestEntry) return Kind::Manifest;
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot in a folder name is no extension: in "v1.2/readme" the dot at 2 lies before the slash
    // at 4, so the entry has no kind.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    static const std::unordered_map<std::string, Kind> kinds = {
        {".bytes", Kind::Text},     {".txt", Kind::Text},      {".json", Kind::Text},  {".xml", Kind::Text},
        {".csv", Kind::Text},       {".png", Kind::Image},     {".jpg", Kind::Image},  {".wav", Kind::Audio},
        {".prefab", Kind::Template}, {".uipkg", Kind::UIPackage}, {".ttf", Kind::Font}, {".otf", Kind::Font},
    };
    auto it = kinds.find(Lower(path.substr(dot)));
    return it == kinds.end() ? std::nullopt : std::optional<Kind>(it->second);
}

// Compares exact types: a class derived from one of these gives Nothing, which matches no entry.
Want WantOf(const std::type_info& type) {
    if (type == typeid(Object) || type == typeid(Asset)) return Want::Any;
    if (type == typeid(TextAsset)) return Want::Text;
    if (type == typeid(Texture2D)) return Want::Texture;
    if (type == typeid(Sprite)) return Want::Sprite;
    if (type == typeid(AudioClip)) return Want::Audio;
    if (type == typeid(ObjectTemplate)) return Want::Template;
    if (type == typeid(UIPackageAsset)) return Want::UIPackage;
    if (type == typeid(Font)) return Want::Font;
    if (type == typeid(AssetBundleManifest)) return Want::Manifest;
    return Want::Nothing;
}

bool Holds(Kind kind, Want want) {
    switch (want) {
        case Want::Any: return true;
        case Want::Text: return kind == Kind::Text;
        // One image entry serves both: decoding it makes a texture and a sprite that refers to it.
        case Want::Texture:
        case Want::Sprite: return kind == Kind::Image;
        case Want::Audio: return kind == Kind::Audio;
        case Want::Template: return kind == Kind::Template;
        case Want::UIPackage: return kind == Kind::UIPackage;
        case Want::Font: return kind == Kind::Font;
        case Want::Manifest: return kind == Kind::Manifest;
        case Want::Nothing: return false;
    }
    return false;
}

// Entry names reach the system as asset paths, which it joins to folders:
// the same confinement rules as every outside path.
std::optional<std::string> UnsafeReason(std::string_view name) {
    if (name.empty()) return "an empty name";
    if (name.front() == '/') return "an absolute path";
    if (name.find('\\') != std::string_view::npos) return "a backslash";
    if (name.find('\0') != std::string_view::npos) return "a NUL";
    std::size_t start = 0;
    // The test is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
    // size, and finds an empty segment. For "a/b" start becomes 4 and the loop ends.
    while (start <= name.size()) {
        auto end = std::min(name.find('/', start), name.size());
        auto segment = name.substr(start, end - start);
        if (segment.empty()) return "an empty segment";
        if (segment == "." || segment == "..") return "a \"" + std::string(segment) + "\" segment";
        start = end + 1;
    }
    return std::nullopt;
}

// Entry names are outside text: keep log lines to one printable line.
std::string Printable(std::string_view text) {
    std::string out;
    // Looks at the first 200 bytes at most. Bytes with the high bit set are kept for UTF-8 text;
    // control characters, line feeds among them, become '?'.
    for (char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) || (c & 0x80) ? c : '?';
    return out;
}

// [SECTION] archive

// An entry is held whole in memory once read: anything larger is refused.
constexpr zip_uint64_t kMaxEntryBytes = zip_uint64_t(256) << 20;
// Deflate expands at most about 1032 to 1; a declared size beyond that is a
// lie and must not decide how much is reserved.
constexpr zip_uint64_t kMaxDeflateRatio = 1032;

// Discarding closes the archive without writing anything back.
struct ArchiveDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using Source = std::unique_ptr<zip_source_t, SourceFree>;
using EntryFile = std::unique_ptr<zip_file_t, FileClose>;

// Returns the entry's unpacked bytes, or nullopt with the reason in whyNot. The declared sizes
// serve as an early refusal and a reservation hint; the real length is found by reading to the
// end.
std::optional<std::string> ReadEntry(zip_t* zip, zip_uint64_t index, std::string& whyNot) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, 0, &stat) != 0) {
        whyNot = zip_strerror(zip);
        return std::nullopt;
    }
    // A field of stat counts only if its bit in valid is set.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kMaxEntryBytes) {
        whyNot = fmt::format("{} bytes is more than an entry may hold", stat.size);
        return std::nullopt;
    }
    EntryFile file(zip_fopen_index(zip, index, 0));
    if (!file) {
        whyNot = zip_strerror(zip);
        return std::nullopt;
    }
    std::string data;
    if (stat.valid & ZIP_STAT_SIZE) {
        zip_uint64_t bound = stat.size;
        // An entry that declares 200000000 bytes but holds 1000 compressed ones reserves 1000 *
        // 1032 + 4096 = 1036096 bytes. The 4096 leaves slack for tiny entries.
        if (stat.valid & ZIP_STAT_COMP_SIZE) bound = std::min(bound, stat.comp_size * kMaxDeflateRatio + 4096);
        data.reserve(std::size_t(bound));
    }
    // Read until the end, which is also where libzip checks the CRC. Reads
    // go straight into the reserved room; a probe of one byte finds the end
    // without growing a buffer that is exactly full.
    constexpr std::size_t kStep = 64 * 1024;
    while (true) {
        std::size_t have = data.size();
        // Checked again before each read, because the declared size may be missing or too small.
        // Data returned from here is therefore within the limit.
        if (have > kMaxEntryBytes) {
            whyNot = "the entry is larger than an entry may hold";
            return std::nullopt;
        }
        std::size_t room = data.capacity() - have;
        if (room == 0) {
            char probe = 0;
            zip_int64_t n = zip_fread(file.get(), &probe, 1);
            if (n < 0) {
                whyNot = zip_file_strerror(file.get());
                return std::nullopt;
            }
            if (n == 0) break;
            data.push_back(probe);
            // More than declared: grow by doubling, never step by step.
            data.reserve(std::max(data.size() + kStep, data.capacity() * 2));
            continue;
        }
        // Growing up to the capacity does not reallocate. The size is cut back below to the bytes
        // that really arrived.
        data.resize(have + room);
        zip_int64_t n = zip_fread(file.get(), data.data() + have, room);
        if (n < 0) {
            whyNot = zip_file_strerror(file.get());
            return std::nullopt;
        }
        data.resize(have + std::size_t(n));
        if (n == 0) break;
    }
    return data;
}

}  // namespace

// [SECTION] bundle state

struct AssetBundle::Impl {
    struct Entry {
        std::string path;
        Kind kind = Kind::Text;
        // The position in the archive. It can differ from the position in entries, since List
        // skips some.
        zip_uint64_t index = 0;
        // Set before the first read, so a broken entry is logged once and not read again.
        bool tried = false;
        // Null until loaded, and still null if that failed.
        std::shared_ptr<Object> main;
        // Set for images alone, together with main.
        std::shared_ptr<Sprite> sprite;
    };

    // The archive reads from these bytes; they live as long as it does.
    std::shared_ptr<const std::string> bytes;
    // Declared after bytes because members are destroyed in reverse order: the archive must close
    // before its buffer goes.
    Archive zip;
    // The maps below hold positions in this vector, not pointers, as it reallocates while List
    // fills it.
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> byPath;       // lower-case asset path
    std::unordered_map<std::string, std::size_t> byImageName;  // lower-case short name of an image

    void List();
    Entry* Find(std::string_view name, Want want);
    void Load(Entry& entry);
    void Decode(Entry& entry, std::string data);

    // Gives null if the entry failed to load.
    static std::shared_ptr<Object> Pick(const Entry& entry, Want want) {
        return want == Want::Sprite ? std::shared_ptr<Object>(entry.sprite) : entry.main;
    }
};

void AssetBundle::Impl::List() {
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(zip.get(), zip_uint64_t(i), 0);
        if (!raw) continue;
        std::string_view name(raw);
        // Must come before UnsafeReason, which would report the trailing slash as an empty segment
        // and log an error for each folder.
        if (!name.empty() && name.back() == '/') continue;  // a folder, not an asset
        if (auto why = UnsafeReason(name)) {
            Debug::LogError(fmt::format("AssetBundle: refused the entry \"{}\": {}", Printable(name), *why));
            continue;
        }
        auto kind = KindOf(name);
        if (!kind) {
            Debug::LogWarning(fmt::format("AssetBundle: the entry \"{}\" is no asset type; skipped", Printable(name)));
            continue;
        }
        // The stored position is the one the entry gets when it is appended below. A skip added
        // between here and emplace_back would leave the map pointing at the wrong entry.
        if (!byPath.emplace(Lower(name), entries.size()).second) {
            Debug::LogWarning(fmt::format("AssetBundle: the entry \"{}\" is there twice; the first is kept", Printable(name)));
            continue;
        }
        // For two images with the same short name the first one keeps it; the second can still be
        // found by its path.
        if (*kind == Kind::Image) byImageName.emplace(Lower(AssetNameOf(name)), entries.size());
        Entry& entry = entries.emplace_back();
        entry.path = std::string(name);
        entry.kind = *kind;
        entry.index = zip_uint64_t(i);
    }
}

// Tries the full path first, ignoring ASCII case, and then, for sprites alone, the short image
// name. A path of the wrong kind is a miss: "ui/icon.png" asked for as text gives null. The
// pointer stays good because entries does not change after List.
AssetBundle::Impl::Entry* AssetBundle::Impl::Find(std::string_view name, Want want) {
    std::string key = Lower(name);
    if (auto it = byPath.find(key); it != byPath.end() && Holds(entries[it->second].kind, want)) {
        return &entries[it->second];
    }
    if (want == Want::Sprite) {
        if (auto it = byImageName.find(key); it != byImageName.end()) return &entries[it->second];
    }
    return nullptr;
}

// Does its work on the first call alone; callers then look at the entry's objects to see whether
// it succeeded.
void AssetBundle::Impl::Load(Entry& entry) {
    if (entry.tried) return;
    entry.tried = true;
    std::string whyNot;
    auto data = ReadEntry(zip.get(), entry.index, whyNot);
    if (!data) {
        Debug::LogError(fmt::format("AssetBundle: cannot read {}: {}", Printable(entry.path), whyNot));
        return;
    }
    Decode(entry, std::move(*data));
}

void AssetBundle::Impl::Decode(Entry& entry, std::string data) {
    // A view into data, so it must not be used once data has been moved into an asset.
    auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    std::string whyNot;
    switch (entry.kind) {
        case Kind::Text: entry.main = std::make_shared<TextAsset>(entry.path, std::move(data)); return;
        case Kind::UIPackage: entry.main = std::make_shared<UIPackageAsset>(entry.path, std::move(data)); return;
        case Kind::Font: entry.main = std::make_shared<Font>(entry.path, std::move(data)); return;
        // These two log their own reason.
        case Kind::Audio: entry.main = AudioClip::FromWav(span, AssetNameOf(entry.path)); return;
        case Kind::Manifest: entry.main = AssetBundleManifest::FromJson(data); return;
        case Kind::Image:
            if (auto texture = Texture2D::Decode(span, entry.path, whyNot)) {
                // The sprite is made before the move below, which leaves texture null.
                entry.sprite = std::make_shared<Sprite>(texture);
                entry.main = std::move(texture);
                return;
            }
            break;
        case Kind::Template:
            // The assignment is the test: a null template falls through to the log line with the
            // parser's reason.
            if ((entry.main = ObjectTemplate::Parse(data, entry.path, whyNot))) return;
            break;
    }
    // Reached by images and templates that failed; the other kinds have returned above.
    Debug::LogError(fmt::format("AssetBundle: cannot load {}: {}", Printable(entry.path), whyNot));
}

// [SECTION] AssetBundle

AssetBundle::AssetBundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because deleting Impl needs its full definition.
AssetBundle::~AssetBundle() = default;

// Copies the bytes, so the caller's buffer may go away after the call.
std::shared_ptr<AssetBundle> AssetBundle::LoadFromMemory(std::span<const std::uint8_t> bytes) {
    return LoadFromMemory(std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<AssetBundle> AssetBundle::LoadFromMemory(std::string bytes) {
    return LoadFromMemory(std::make_shared<const std::string>(std::move(bytes)));
}

// The other two overloads end here. The string is shared, not copied, and must not change while
// the bundle is in use, as entries are read from it on demand.
std::shared_ptr<AssetBundle> AssetBundle::LoadFromMemory(std::shared_ptr<const std::string> bytes) {
    // libzip reads zero bytes as an empty archive; an empty body (a failed
    // download) is no bundle. A real empty bundle still has its end record.
    if (!bytes || bytes->empty()) {
        Debug::LogError("AssetBundle.LoadFromMemory: not an asset bundle (no bytes)");
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    // Builds the message before zip_error_fini releases the error's data. The success path calls
    // zip_error_fini itself.
    auto refuse = [&error]() -> std::shared_ptr<AssetBundle> {
        Debug::LogError(fmt::format("AssetBundle.LoadFromMemory: not an asset bundle ({})", zip_error_strerror(&error)));
        zip_error_fini(&error);
        return nullptr;
    };
    // The 0 tells libzip not to free the buffer, which bytes still owns.
    Source source(zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error));
    if (!source) return refuse();
    // Consistency checks: the archive comes from outside.
    Archive zip(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    // When opening fails, the source has not passed to an archive, so its holder frees it on
    // return.
    if (!zip) return refuse();
    source.release();  // the archive owns it now
    zip_error_fini(&error);

    auto impl = std::make_unique<Impl>();
    // Moving the pointer leaves the string where it is, so the address libzip was given stays
    // valid.
    impl->bytes = std::move(bytes);
    impl->zip = std::move(zip);
    impl->List();
    return std::make_shared<AssetBundle>(std::move(impl));
}

// Null can mean an unloaded bundle, a type no entry holds, no match, or an entry that failed to
// load; the last of these is logged.
std::shared_ptr<Object> AssetBundle::LoadAsset(std::string_view name, const std::type_info& type) {
    if (!impl_) return nullptr;
    Want want = WantOf(type);
    Impl::Entry* entry = impl_->Find(name, want);
    if (!entry) return nullptr;
    impl_->Load(*entry);
    return Impl::Pick(*entry, want);
}

// Loads every matching entry, in archive order, and leaves out those that failed. With one PNG and
// one text file, Object gives three results (text, texture and sprite), while Texture2D or Sprite
// gives one.
std::vector<std::shared_ptr<Object>> AssetBundle::LoadAllAssets(const std::type_info& type) {
    std::vector<std::shared_ptr<Object>> out;
    if (!impl_) return out;
    Want want = WantOf(type);
    for (auto& entry : impl_->entries) {
        if (!Holds(entry.kind, want)) continue;
        impl_->Load(entry);
        if (want != Want::Sprite && entry.main) out.push_back(entry.main);
        if ((want == Want::Any || want == Want::Sprite) && entry.sprite) out.push_back(entry.sprite);
    }
    return out;
}

std::vector<std::string> AssetBundle::GetAllAssetNames() const {
    std::vector<std::string> names;
    if (!impl_) return names;
    names.reserve(impl_->entries.size());
    for (const auto& entry : impl_->entries) names.push_back(entry.path);
    return names;
}

// Looks at full paths alone, so a short image name that LoadAsset accepts for a sprite gives false
// here. It does not tell whether the entry can be decoded.
bool AssetBundle::Contains(std::string_view name) const {
    return impl_ && impl_->byPath.find(Lower(name)) != impl_->byPath.end();
}

void AssetBundle::Unload(bool unloadAllLoadedObjects) {
    // Comes first, while this object is still intact.
    Release(unloadAllLoadedObjects);
    Object::DestroyImmediate(this);
}

// Destroying the bundle itself leaves the assets it handed out alone, like Unload(false).
void AssetBundle::DestroyNow() {
    Release(false);
    Object::DestroyNow();
}

// A second call does nothing, because impl_ is already null; Unload and DestroyNow may therefore
// both run on one bundle.
void AssetBundle::Release(bool destroyLoadedObjects) {
    if (!impl_) return;
    if (destroyLoadedObjects) {
        for (auto& entry : impl_->entries) {
            // The sprite first: it refers to the texture.
            if (entry.sprite) Object::DestroyImmediate(entry.sprite.get());
            if (entry.main) Object::DestroyImmediate(entry.main.get());
        }
    }
    // Closes the archive and drops the bundle's own references. Assets that callers still hold
    // stay in memory until they let go.
    impl_.reset();
}

}  // namespace engine

}  // namespace hotstart
