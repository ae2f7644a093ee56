// Asset bundles built in memory with libzip, loaded back, queried and unloaded.
#include "hotstart/engine/asset_bundle.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/engine.h"
#include "support/log_capture.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>

using namespace hotstart;
#pragma GCC diagnostic pop

using engine::AssetBundle;

namespace {

// [SECTION] building test content

struct ZipEntry {
    // Goes to libzip as it stands, so a test can store names such as "../evil.txt" that the loader
    // has to judge.
    std::string name;
    // MakeZip gives libzip a pointer into this string, not a copy, so the entry has to live until
    // zip_close has run.
    std::string data;
    bool store = false;  // no compression, so a test can find and change the bytes
};

// A ZIP archive in memory, entries in the given order.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip buffer");
    // The archive takes over one reference to the buffer and zip_close drops it. This second
    // reference keeps the written bytes readable afterwards.
    zip_source_keep(buffer);
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip open");
    for (const auto& e : entries) {
        // The last argument 0 leaves the memory with the caller. The bytes are read during
        // zip_close, not here, which is why the entries are taken by reference and must not change
        // in the loop.
        zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
        // Without an overwrite flag libzip refuses a name that is already there, so an exact
        // duplicate throws. Names that differ in case, such as good.txt and GOOD.txt, both go in.
        zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(zip));
        // The index returned by the add picks the entry. Stored data appears byte for byte in the
        // archive, so a test can find it with a plain string search.
        if (e.store) zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    // Compression and writing happen here; before this call the buffer holds no archive.
    if (zip_close(zip) != 0) throw std::runtime_error("zip close");
    // The closed archive left the buffer as a finished source. It is opened again for reading, and
    // its length is found by seeking to the end and back.
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string out(std::size_t(size), '\0');
    zip_source_read(buffer, out.data(), zip_uint64_t(size));
    zip_source_close(buffer);
    // Gives back the reference kept above, which frees the buffer.
    zip_source_free(buffer);
    return out;
}

// RGBA rows, top first: pixel (x, y) = (x*40, y*40, 200, 255 - x).
std::string PixelsOf(int width, int height) {
    std::string rgba(std::size_t(width * height * 4), '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows follow each other without padding. In a 5 x 3 image pixel (2, 1) starts at (1 *
            // 5 + 2) * 4 = 28 and holds 80, 40, 200, 253.
            char* p = &rgba[std::size_t((y * width + x) * 4)];
            // The casts keep the low 8 bits, so red wraps from x = 7 on (280 becomes 24). The 5
            // pixel wide PNG stays below that, with 160 as its largest red value.
            p[0] = char(x * 40), p[1] = char(y * 40), p[2] = char(200), p[3] = char(255 - x);
        }
    }
    return rgba;
}

// Write callback for stb, which may deliver one image in several pieces. Each piece is therefore
// appended to the string behind context, never assigned.
void AppendTo(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

// PNG is lossless, so a test can compare the decoded pixels with PixelsOf byte for byte. The last
// argument is the row stride in bytes, four per pixel.
std::string Png(int width, int height) {
    std::string out, rgba = PixelsOf(width, height);
    stbi_write_png_to_func(&AppendTo, &out, width, height, 4, rgba.data(), width * 4);
    return out;
}

// JPEG is lossy and has no alpha, so tests can check the size of the decoded image but not its
// exact pixels. 90 is the quality.
std::string Jpg(int width, int height) {
    std::string out, rgba = PixelsOf(width, height);
    stbi_write_jpg_to_func(&AppendTo, &out, width, height, 4, rgba.data(), 90);
    return out;
}

// Appends the lowest `bytes` bytes of value, least significant first, whatever the byte order of
// the host. 22050 is 0x5622, so with 4 bytes it becomes 22 56 00 00.
void PutLe(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

// 16-bit PCM: `frames` frames of `channels` channels, sample i = i * 100.
std::string Wav(int channels, int rate, int frames) {
    std::string data;
    // The counter runs over single samples, not frames: 10 stereo frames give 20 samples, from 0
    // to 1900, in 40 bytes.
    for (int i = 0; i < frames * channels; ++i) PutLe(data, std::uint32_t(std::int16_t(i * 100)) & 0xffff, 2);
    std::string out = "RIFF";
    // Counts what follows this field: 4 bytes of "WAVE", 24 for the format chunk, 8 for the data
    // chunk's header, then the samples. With 40 bytes of samples that is 76.
    PutLe(out, std::uint32_t(36 + data.size()), 4);
    out += "WAVEfmt ";
    PutLe(out, 16, 4);
    // Format 1 is PCM.
    PutLe(out, 1, 2);
    PutLe(out, std::uint32_t(channels), 2);
    PutLe(out, std::uint32_t(rate), 4);
    // Bytes per second, then bytes per frame. For 22050 Hz stereo these are 88200 and 4.
    PutLe(out, std::uint32_t(rate * channels * 2), 4);
    PutLe(out, std::uint32_t(channels * 2), 2);
    PutLe(out, 16, 2);
    out += "data";
    PutLe(out, std::uint32_t(data.size()), 4);
    return out + data;
}

// The first bundle depends on the second. The loading test expects the names back in this order,
// so reordering the list breaks it.
const std::string kManifestJson = R"({"bundles":[
    {"name":"ui/a.assetbundle","hash":"0123456789abcdef0123456789abcdef","dependencies":["common/b.assetbundle"]},
    {"name":"common/b.assetbundle","hash":"00112233445566778899aabbccddeeff","dependencies":[]}],
  "variants":[]})";

// Holds the odd cases on purpose: field names out of alphabetical order, a component type that is
// never registered, a component without fields, and a last child without a name. The template
// tests count on each of them.
const std::string kPrefab = R"({"name":"GameApp",
  "components":[{"type":"BundleTestRecorder","fields":{"speed":2,"title":"hero","tags":["a","b"]}},
                {"type":"NoSuchComponentType"},
                {"type":"BundleTestRecorder"}],
  "children":[{"name":"Camera","components":[{"type":"BundleTestRecorder","fields":{"speed":7}}],
               "children":[{"name":"Lens"}]},
              {}]})";

// The loading test compares the asset's text with this string, so the package has to come back
// unparsed and unchanged.
const std::string kUiPackage = R"({"name":"UIUpdate","components":[]})";

// One entry for each asset kind, with two images and three plain text files. Tests rely on these
// numbers and on the order, so a new entry here changes the expected 10 names, 12 assets and 3
// texts. The font's length is given explicitly because its data starts with a zero byte, where a C
// string would end.
std::string SampleBundle() {
    return MakeZip({
        {"AssetBundleManifest", kManifestJson},
        {"Assets/AssetsPackage/AssetsMap.bytes", "ui/a.assetbundle|ui/bg.png"},
        {"Assets/AssetsPackage/config/settings.json", R"({"volume":3})"},
        {"Assets/AssetsPackage/config/readme.txt", "hello"},
        {"Assets/AssetsPackage/ui/bg.png", Png(5, 3)},
        {"Assets/AssetsPackage/ui/photo.jpg", Jpg(16, 8)},
        {"Assets/AssetsPackage/sounds/AudioClip/click.wav", Wav(2, 22050, 10)},
        {"Assets/AssetsPackage/HotDate/startGo/GameApp.prefab", kPrefab},
        {"Assets/AssetsPackage/ui/UIUpdate.uipkg", kUiPackage},
        {"Assets/AssetsPackage/fonts/STZHONGS.ttf", std::string("\0\1\0\0font", 8)},
    });
}

// Records what the template gave it, and whether fields came before Awake.
class BundleTestRecorder : public engine::Component {
public:
    // The value arrives as JSON text, so a string keeps its quotes: the title is recorded as
    // "hero" with both quote marks. The views are copied into strings, so the record does not
    // depend on the caller's buffer.
    void ApplyField(std::string_view name, std::string_view jsonValue) override {
        fields.emplace_back(name, jsonValue);
    }
    // Takes the count at this moment. For the prefab's first component it is 3 if all fields came
    // first and would be 0 if Awake ran before them.
    void Awake() override { fieldsAtAwake = fields.size(); }
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t fieldsAtAwake = 0;
};

class AssetBundleTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so messages counted here belong to one test.
    LogCapture log;
};

}  // namespace

// [SECTION] loading and the asset types

TEST_F(AssetBundleTest, LoadsEveryAssetType) {
    auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->state(), AssetBundle::State::Loaded);
    EXPECT_EQ(bundle->GetAllAssetNames().size(), 10u);

    auto map = bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/AssetsMap.bytes");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->text(), "ui/a.assetbundle|ui/bg.png");
    EXPECT_EQ(map->bytes().size(), map->text().size());
    // The name is the file name without folders and extension.
    EXPECT_EQ(map->name(), "AssetsMap");
    EXPECT_EQ(bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/config/settings.json")->text(),
              R"({"volume":3})");

    auto texture = bundle->LoadAsset<engine::Texture2D>("Assets/AssetsPackage/ui/bg.png");
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width(), 5);
    EXPECT_EQ(texture->height(), 3);
    const std::string expected = PixelsOf(5, 3);
    ASSERT_EQ(texture->pixels().size(), expected.size());
    // Pixel values above 127, such as the blue 200, are negative in a signed char, so both sides
    // are compared as unsigned bytes. Equality at each position also proves that rows come out top
    // first.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), texture->pixels().begin(),
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));

    auto photo = bundle->LoadAsset<engine::Texture2D>("Assets/AssetsPackage/ui/photo.jpg");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->width(), 16);
    // The file has no alpha, yet the texture has four bytes per pixel: 16 * 8 * 4 = 512.
    EXPECT_EQ(photo->pixels().size(), 16u * 8u * 4u);

    auto clip = bundle->LoadAsset<engine::AudioClip>("Assets/AssetsPackage/sounds/AudioClip/click.wav");
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->name(), "click");
    EXPECT_EQ(clip->frequency(), 22050);
    EXPECT_EQ(clip->channels(), 2);
    // Counts frames, not single values: the file holds 20 values in two channels.
    EXPECT_EQ(clip->samples(), 10);

    auto prefab = bundle->LoadAsset<engine::ObjectTemplate>("Assets/AssetsPackage/HotDate/startGo/GameApp.prefab");
    ASSERT_NE(prefab, nullptr);
    EXPECT_EQ(prefab->root().name, "GameApp");
    // The unknown component type is still in the template. It is dropped when the template is
    // instantiated, not when it is loaded.
    EXPECT_EQ(prefab->root().components.size(), 3u);
    EXPECT_EQ(prefab->root().children.size(), 2u);

    auto ui = bundle->LoadAsset<engine::UIPackageAsset>("Assets/AssetsPackage/ui/UIUpdate.uipkg");
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->text(), kUiPackage);
    EXPECT_EQ(ui->name(), "UIUpdate");

    auto font = bundle->LoadAsset<engine::Font>("Assets/AssetsPackage/fonts/STZHONGS.ttf");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->name(), "STZHONGS");
    EXPECT_EQ(font->fileName(), "STZHONGS.ttf");
    EXPECT_EQ(font->bytes().size(), 8u);

    auto manifest = bundle->LoadAsset<engine::AssetBundleManifest>("AssetBundleManifest");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->GetAllAssetBundles(), (std::vector<std::string>{"ui/a.assetbundle", "common/b.assetbundle"}));
    EXPECT_EQ(manifest->GetAllDependencies("ui/a.assetbundle"), std::vector<std::string>{"common/b.assetbundle"});
    // Also shows that loading the prefab with its unknown component type logs no error.
    EXPECT_TRUE(log.Messages(engine::LogType::Error).empty());
}

TEST_F(AssetBundleTest, TheTypeDecidesWhatAnEntryAnswers) {
    auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
    ASSERT_NE(bundle, nullptr);
    const std::string png = "Assets/AssetsPackage/ui/bg.png";

    // Loaded without a type, and kept to compare with the sprite's texture below.
    auto any = bundle->LoadAsset(png);
    EXPECT_NE(std::dynamic_pointer_cast<engine::Texture2D>(any), nullptr) << "an image's own asset is its texture";
    auto sprite = bundle->LoadAsset<engine::Sprite>("bg");
    ASSERT_NE(sprite, nullptr);
    EXPECT_TRUE(engine::IsSprite(sprite.get()));
    EXPECT_FALSE(engine::IsSprite(any.get()));
    EXPECT_EQ(sprite->name(), "bg");
    // The sprite refers to the texture object that was loaded first, so one image is not decoded
    // into two textures.
    EXPECT_EQ(sprite->texture(), any);
    EXPECT_FLOAT_EQ(sprite->rect().width, 5);
    EXPECT_FLOAT_EQ(sprite->rect().height, 3);

    // Holding a reference to type_info is fine because typeid objects live until the program ends.
    struct Case {
        const char* name;
        const std::type_info& type;
        bool found;
    };
    // The rows pair each kind of name with matching and wrong types. Full paths and short names
    // ignore case, a base type such as Object or Asset accepts what derives from it, and a type
    // that does not fit gives null even though the entry exists.
    const Case cases[] = {
        {"Assets/AssetsPackage/ui/bg.png", typeid(engine::Sprite), true},
        {"bg", typeid(engine::Sprite), true},
        {"BG", typeid(engine::Sprite), true},
        {"ASSETS/assetspackage/UI/BG.PNG", typeid(engine::Object), true},
        {"bg", typeid(engine::Texture2D), false},  // short names are for sprites only
        {"bg", typeid(engine::Object), false},
        {"Assets/AssetsPackage/ui/bg.png", typeid(engine::TextAsset), false},
        {"Assets/AssetsPackage/config/readme.txt", typeid(engine::Sprite), false},
        {"readme", typeid(engine::Sprite), false},
        {"Assets/AssetsPackage/config/readme.txt", typeid(engine::Asset), true},
        {"Assets/AssetsPackage/config/readme.txt", typeid(engine::SceneObject), false},
        {"Assets/AssetsPackage/ui/missing.png", typeid(engine::Object), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + engine::SimpleTypeName(c.type));
        EXPECT_EQ(bundle->LoadAsset(c.name, c.type) != nullptr, c.found);
    }
    // A later load answers the very same object.
    EXPECT_EQ(bundle->LoadAsset<engine::Sprite>(png), sprite);
    // Asking with and without a type leads to one shared object, so the type in the request does
    // not make a second copy.
    EXPECT_EQ(bundle->LoadAsset("Assets/AssetsPackage/config/readme.txt"),
              bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/config/readme.txt"));
}

TEST_F(AssetBundleTest, LoadAllAssetsByType) {
    auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
    ASSERT_NE(bundle, nullptr);
    // 10 entries, the two images each add a sprite.
    EXPECT_EQ(bundle->LoadAllAssets().size(), 12u);
    // Sprites come in archive order, and bg.png is stored before photo.jpg.
    auto sprites = bundle->LoadAllAssets<engine::Sprite>();
    ASSERT_EQ(sprites.size(), 2u);
    EXPECT_EQ(sprites[0]->name(), "bg");
    EXPECT_EQ(sprites[1]->name(), "photo");
    // The .bytes, .json and .txt entries. The UI package and the manifest hold text too but are
    // not counted as TextAsset.
    EXPECT_EQ(bundle->LoadAllAssets<engine::TextAsset>().size(), 3u);
    EXPECT_EQ(bundle->LoadAllAssets<engine::UIPackageAsset>().size(), 1u);
    EXPECT_EQ(bundle->LoadAllAssets(typeid(engine::Texture2D)).size(), 2u);
    // A type that no entry can have gives an empty list, not an error.
    EXPECT_TRUE(bundle->LoadAllAssets(typeid(engine::SceneObject)).empty());
}

TEST_F(AssetBundleTest, LoadFromMemoryCopiesAdoptsOrShares) {
    const std::string zip = MakeZip({{"Assets/a.txt", "A"}});
    {
        std::vector<std::uint8_t> copy(zip.begin(), zip.end());
        auto bundle = AssetBundle::LoadFromMemory(std::span<const std::uint8_t>(copy));
        std::fill(copy.begin(), copy.end(), 0);  // the bundle has its own bytes
        ASSERT_NE(bundle, nullptr);
        EXPECT_EQ(bundle->LoadAsset<engine::TextAsset>("Assets/a.txt")->text(), "A");
    }
    auto shared = std::make_shared<const std::string>(zip);
    // This overload takes the shared pointer, so the count of 2 is the test's own reference plus
    // the bundle's.
    auto bundle = AssetBundle::LoadFromMemory(shared);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(shared.use_count(), 2) << "shared bytes are not copied";
    // The bundle object itself is still alive when the count is checked, so the release comes from
    // Unload and not from the destructor.
    bundle->Unload(false);
    EXPECT_EQ(shared.use_count(), 1) << "unloading lets the bytes go";
}

TEST_F(AssetBundleTest, AnEmptyArchiveIsAnEmptyBundle) {
    // What the pack tool writes for a bundle without entries.
    const std::string endRecord("PK\5\6" + std::string(18, '\0'));
    // The record is 4 signature bytes and 18 zeros, 22 bytes in all: a ZIP end record with no
    // entries and no comment.
    auto bundle = AssetBundle::LoadFromMemory(endRecord);
    ASSERT_NE(bundle, nullptr);
    EXPECT_TRUE(bundle->GetAllAssetNames().empty());
    EXPECT_TRUE(bundle->LoadAllAssets().empty());
}

// [SECTION] unloading

TEST_F(AssetBundleTest, UnloadTrueDestroysLoadedObjectsAndFalseKeepsThem) {
    // Each mode gets a bundle of its own, because an unloaded bundle cannot serve the second
    // round.
    for (bool unloadAll : {true, false}) {
        SCOPED_TRACE(unloadAll ? "Unload(true)" : "Unload(false)");
        auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
        ASSERT_NE(bundle, nullptr);
        auto text = bundle->LoadAsset<engine::TextAsset>("Assets/AssetsPackage/config/readme.txt");
        auto sprite = bundle->LoadAsset<engine::Sprite>("bg");
        auto manifest = bundle->LoadAsset<engine::AssetBundleManifest>("AssetBundleManifest");
        ASSERT_TRUE(text && sprite && manifest);
        // An ObjRef turns false once its object is destroyed, even while a shared_ptr still holds
        // the memory. That is how the test tells a destroyed object from a released one.
        engine::ObjRef<engine::TextAsset> textRef(text.get());
        // The texture was never asked for by itself. It came along with the sprite, and
        // Unload(true) has to reach it as well.
        engine::ObjRef<engine::Texture2D> textureRef(sprite->texture().get());
        engine::ObjRef<engine::Sprite> spriteRef(sprite.get());
        engine::ObjRef<engine::AssetBundleManifest> manifestRef(manifest.get());
        engine::ObjRef<AssetBundle> bundleRef(bundle.get());

        bundle->Unload(unloadAll);

        // The bundle counts as destroyed in both modes, but its shared_ptr still allows the calls
        // below, which answer with null and empty results.
        EXPECT_FALSE(bundleRef);
        EXPECT_EQ(bundle->state(), AssetBundle::State::Unloaded);
        EXPECT_EQ(bundle->LoadAsset("Assets/AssetsPackage/config/readme.txt"), nullptr);
        EXPECT_TRUE(bundle->GetAllAssetNames().empty());
        EXPECT_EQ(bool(textRef), !unloadAll);
        EXPECT_EQ(bool(textureRef), !unloadAll);
        EXPECT_EQ(bool(spriteRef), !unloadAll);
        EXPECT_EQ(bool(manifestRef), !unloadAll);
        // Holders keep a usable object either way; a destroyed one is empty.
        EXPECT_EQ(text->text(), unloadAll ? "" : "hello");
        // The sprite still leads to its texture after both modes; what Unload(true) takes away is
        // the pixels.
        EXPECT_EQ(sprite->texture()->pixels().empty(), unloadAll);
        // Unlike the text and the pixels, the manifest's list of names outlives its destruction.
        EXPECT_EQ(manifest->GetAllAssetBundles().size(), 2u);
        bundle->Unload(true);  // a second unload changes nothing
        // After Unload(false) the bundle has let go of its objects, so even the later Unload(true)
        // does not destroy the text.
        EXPECT_EQ(bool(textRef), !unloadAll);
    }
}

TEST_F(AssetBundleTest, UnloadTrueLeavesObjectsOfAnEarlierBundleAlone) {
    const std::string zip = MakeZip({{"Assets/a.txt", "A"}});
    auto first = AssetBundle::LoadFromMemory(zip);
    auto kept = first->LoadAsset<engine::TextAsset>("Assets/a.txt");
    // Leaves the text alive with no bundle that could still destroy it.
    first->Unload(false);
    auto second = AssetBundle::LoadFromMemory(zip);
    auto fresh = second->LoadAsset<engine::TextAsset>("Assets/a.txt");
    EXPECT_NE(fresh, kept) << "a new load of the same bytes makes new objects";
    // Must destroy only what the second bundle loaded, although both bundles have the same bytes
    // and the same entry names.
    second->Unload(true);
    EXPECT_FALSE(fresh->IsAlive());
    EXPECT_TRUE(kept->IsAlive());
    EXPECT_EQ(kept->text(), "A");
}

// [SECTION] untrusted bytes

TEST_F(AssetBundleTest, BytesThatAreNotABundleGiveNull) {
    const std::string good = SampleBundle();
    std::string badDirectory = good;
    // The central directory's first signature, made unreadable.
    badDirectory[badDirectory.rfind("PK\1\2")] = 'X';
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A ZIP is read from its end, where the directory and the end record are. Half a bundle has
    // lost both, and a missing last byte already cuts the end record short.
    const Case cases[] = {
        {"empty", ""},
        {"text", "this is not a zip archive at all"},
        {"an image", Png(2, 2)},
        {"the first half of a bundle", good.substr(0, good.size() / 2)},
        {"a bundle without its last byte", good.substr(0, good.size() - 1)},
        {"a broken central directory", badDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the messages of earlier rows would add up, and the count of 1 would fail
        // from the second row on.
        log.Clear();
        EXPECT_EQ(AssetBundle::LoadFromMemory(c.bytes), nullptr);
        EXPECT_EQ(log.Count(engine::LogType::Error, "AssetBundle.LoadFromMemory: not an asset bundle"), 1);
    }
    // The typed empty pointer selects the shared overload, which has to return null instead of
    // reading through it.
    EXPECT_EQ(AssetBundle::LoadFromMemory(std::shared_ptr<const std::string>()), nullptr);
}

TEST_F(AssetBundleTest, UnsafeEntryNamesAreRefused) {
    // Of the ten entries six have a refused path, one is a folder, one has an unknown extension,
    // one repeats a name in other case and one is good. The counts below follow from this list.
    auto bundle = AssetBundle::LoadFromMemory(MakeZip({
        {"../evil.txt", "x"},
        {"Assets/../../evil.txt", "x"},
        {"/etc/evil.txt", "x"},
        {"Assets\\evil.txt", "x"},
        {"Assets//evil.txt", "x"},
        {"Assets/./evil.txt", "x"},
        {"Assets/folder/", ""},
        {"Assets/notes.md", "no asset type"},
        {"Assets/good.txt", "fine"},
        {"Assets/GOOD.txt", "the same name again"},
    }));
    // A bad entry costs only itself; the rest of the bundle still loads.
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->GetAllAssetNames(), std::vector<std::string>{"Assets/good.txt"});
    // When two names differ only in case the first entry wins, so the text is "fine" and not that
    // of GOOD.txt.
    EXPECT_EQ(bundle->LoadAsset<engine::TextAsset>("Assets/good.txt")->text(), "fine");
    // A refused entry cannot be reached by its exact name either.
    EXPECT_EQ(bundle->LoadAsset("../evil.txt"), nullptr);
    EXPECT_EQ(log.Count(engine::LogType::Error, "AssetBundle: refused the entry"), 6);
    EXPECT_EQ(log.Count(engine::LogType::Warning, "\"Assets/notes.md\" is no asset type"), 1);
    EXPECT_EQ(log.Count(engine::LogType::Warning, "\"Assets/GOOD.txt\" is there twice"), 1);
    EXPECT_EQ(log.Count("Assets/folder/"), 0) << "folders are no assets and no fault";
}

TEST_F(AssetBundleTest, EntriesThatDoNotDecodeLoadAsNull) {
    // A wrong pixel count in an otherwise valid PNG header: 9000 x 9000.
    std::string huge = Png(1, 1);
    // Width and height as big-endian 32-bit numbers: 0x2328 is 9000.
    const unsigned char size[8] = {0, 0, 0x23, 0x28, 0, 0, 0x23, 0x28};
    // The width starts at byte 16, after the 8-byte signature, the 4-byte chunk length and the 4
    // letters "IHDR". The height follows it directly.
    std::memcpy(&huge[16], size, 8);
    // A Huffman table that declares 16 x 255 codes, more than the decoder holds.
    std::string overfull = Jpg(8, 8);
    // After the two marker bytes come two bytes of length and one for the table's class and
    // number, hence + 5. The next 16 bytes say how many codes there are of each length, and 16 *
    // 255 makes 4080.
    std::memset(&overfull[overfull.find("\xff\xc4") + 5], 0xff, 16);
    // An IDAT chunk that claims 2 GiB, which the decoder would allocate.
    std::string forged = Png(2, 2);
    const unsigned char length[4] = {0x7f, 0xff, 0xff, 0xff};
    // A PNG chunk has its length in the four bytes before its type. The new value 0x7fffffff is
    // far more than the file holds.
    std::memcpy(&forged[forged.find("IDAT") - 4], length, 4);
    auto bundle = AssetBundle::LoadFromMemory(MakeZip({
        {"Assets/a/overfull.jpg", overfull},
        {"Assets/a/filled.jpg", "\xff" + overfull},  // the decoder skips leading fill bytes
        {"Assets/a/forged.png", forged},
        {"Assets/a/broken.png", "not a png"},
        {"Assets/a/huge.png", huge},
        {"Assets/a/broken.wav", "RIFF????WAVE"},
        {"Assets/a/broken.prefab", "{\"name\": 3}"},
        {"AssetBundleManifest", "[]"},
        {"Assets/a/fine.txt", "fine"},
    }));
    // Opening does not decode the entries, so broken contents show up only when an asset is
    // loaded.
    ASSERT_NE(bundle, nullptr);
    for (const char* name : {"Assets/a/overfull.jpg", "Assets/a/filled.jpg", "Assets/a/forged.png", "Assets/a/broken.png", "Assets/a/huge.png", "Assets/a/broken.wav", "Assets/a/broken.prefab",
                             "AssetBundleManifest"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bundle->LoadAsset(name), nullptr);
    }
    // The short name is known, but a sprite needs its texture, and that one does not decode.
    EXPECT_EQ(bundle->LoadAsset<engine::Sprite>("huge"), nullptr);
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/broken.png: not a PNG or JPEG image"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/huge.png: image of 9000 x 9000 pixels"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/overfull.jpg: broken image (a Huffman table"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/filled.jpg: broken image (a Huffman table"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/forged.png: broken image (a chunk longer"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "Assets/a/broken.prefab: \"name\" is not a string"));
    // Each failure is reported once, however often it is asked for.
    const int errors = int(log.Messages(engine::LogType::Error).size());
    // Failed entries are left out of the list instead of standing in it as null, so only fine.txt
    // remains.
    auto all = bundle->LoadAllAssets();
    EXPECT_EQ(all.size(), 1u);
    // An unchanged count means the bundle remembers a failure and does not log it again on the
    // next request.
    EXPECT_EQ(int(log.Messages(engine::LogType::Error).size()), errors);
}

TEST_F(AssetBundleTest, DataThatFailsItsChecksumIsRefused) {
    const std::string secret = "the original entry text";
    // Both entries are stored uncompressed. In compressed data the search below would not find the
    // text.
    std::string zip = MakeZip({{"Assets/a.txt", secret, true}, {"Assets/b.txt", "intact", true}});
    // Changes one letter's case and no length, so the archive's structure stays valid and just the
    // entry's CRC-32 no longer matches.
    zip[zip.find(secret)] = 'T';
    auto bundle = AssetBundle::LoadFromMemory(zip);
    // The directory is intact, so the bundle opens. The mismatch is noticed when the entry is
    // read.
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->LoadAsset("Assets/a.txt"), nullptr);
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "AssetBundle: cannot read Assets/a.txt"));
    // The damage stays with one entry; its neighbour still loads.
    EXPECT_EQ(bundle->LoadAsset<engine::TextAsset>("Assets/b.txt")->text(), "intact");
}

// [SECTION] object templates

class ObjectTemplateTest : public AssetBundleTest {
protected:
    // The name has to equal the "type" in kPrefab, because instantiating looks components up by
    // that string.
    void SetUp() override { engine::ComponentRegistry::Register<BundleTestRecorder>("BundleTestRecorder"); }
    // The registry is static and outlives the fixture, so the type is taken out again before the
    // next test.
    void TearDown() override { engine::ComponentRegistry::Unregister("BundleTestRecorder"); }
    // The inherited log is built before the engine and destroyed after it.
    engine::Engine engine;
};

TEST_F(ObjectTemplateTest, InstantiateBuildsTheTreeWithFieldsBeforeAwake) {
    std::string whyNot;
    // Parses the JSON directly, without a bundle. The path serves for naming, and whyNot receives
    // the reason when the result is null.
    auto prefab = engine::ObjectTemplate::Parse(kPrefab, "Assets/AssetsPackage/HotDate/startGo/GameApp.prefab", whyNot);
    ASSERT_NE(prefab, nullptr) << whyNot;

    engine::SceneObject* root = prefab->Instantiate();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name(), "GameApp");
    auto recorders = root->GetComponents<BundleTestRecorder>();
    // Two of the three listed components: the unknown type between them is skipped, and the one
    // after it is still added.
    ASSERT_EQ(recorders.size(), 2u);
    // Fields arrive sorted by name, not in file order: the JSON has title before tags.
    EXPECT_EQ(recorders[0]->fields, (std::vector<std::pair<std::string, std::string>>{
                                        {"speed", "2"}, {"tags", R"(["a","b"])"}, {"title", "\"hero\""}}));
    EXPECT_EQ(recorders[0]->fieldsAtAwake, 3u);
    EXPECT_TRUE(recorders[1]->fields.empty());
    // One unknown component gives one error and does not stop the rest of the tree from being
    // built.
    EXPECT_EQ(log.Count(engine::LogType::Error, "no component type named NoSuchComponentType"), 1);

    ASSERT_EQ(root->children().size(), 2u);
    engine::SceneObject* camera = root->FindChild("Camera");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->parent(), root);
    ASSERT_NE(camera->GetComponent<BundleTestRecorder>(), nullptr);
    EXPECT_EQ(camera->GetComponent<BundleTestRecorder>()->fields.front().second, "7");
    EXPECT_NE(camera->FindChild("Lens"), nullptr);
    // A child without a name gets this default, while a nameless root takes its name from the
    // asset's path.
    EXPECT_EQ(root->children()[1]->name(), "New Object");

    // A template can be used again. The second tree hangs below a node of the first and must be
    // separate from it.
    engine::SceneObject* second = prefab->Instantiate(camera);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, root);
    EXPECT_EQ(second->parent(), camera);
}

TEST_F(ObjectTemplateTest, TextThatIsNotATemplateIsRefused) {
    std::string deep = R"({"name":"x"})";
    // Wraps the innermost object 70 times, which makes 71 objects inside each other and has to
    // exceed the parser's limit.
    for (int i = 0; i < 70; ++i) deep = R"({"children":[)" + deep + "]}";
    struct Case {
        const char* what;
        std::string json;
        const char* why;
    };
    // The last column is only a part of the expected reason, so the wording around it may change
    // without breaking the test.
    const Case cases[] = {
        {"not JSON", "{", "not JSON"},
        {"an array", "[]", "not a JSON object"},
        {"components not a list", R"({"components":{}})", "\"components\" is not an array"},
        {"a component without type", R"({"components":[{"fields":{}}]})", "no \"type\""},
        {"fields not an object", R"({"components":[{"type":"T","fields":[]}]})", "\"fields\" of T"},
        {"children not a list", R"({"children":"none"})", "\"children\" is not an array"},
        {"a child that is no object", R"({"children":[3]})", "not a JSON object"},
        {"nested too deep", deep, "nested too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new string for each row, so a reason left by an earlier row cannot satisfy the search.
        std::string whyNot;
        EXPECT_EQ(engine::ObjectTemplate::Parse(c.json, "Assets/x.prefab", whyNot), nullptr);
        EXPECT_NE(whyNot.find(c.why), std::string::npos) << whyNot;
    }
    std::string whyNot;
    // No key is required: an empty object is a valid template.
    auto minimal = engine::ObjectTemplate::Parse("{}", "Assets/ui/Panel.prefab", whyNot);
    ASSERT_NE(minimal, nullptr);
    EXPECT_EQ(minimal->root().name, "Panel") << "the root is named after the asset by default";
}

TEST_F(ObjectTemplateTest, ADestroyedTemplateInstantiatesNothing) {
    auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
    auto prefab = bundle->LoadAsset<engine::ObjectTemplate>("Assets/AssetsPackage/HotDate/startGo/GameApp.prefab");
    ASSERT_NE(prefab, nullptr);
    // The test's shared_ptr keeps the memory, but the template counts as destroyed from here on.
    bundle->Unload(true);
    EXPECT_EQ(prefab->Instantiate(), nullptr);
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "instantiated after it was destroyed"));
    // The refused call must not leave a half-built root in the scene.
    EXPECT_EQ(engine::SceneObject::Find("GameApp"), nullptr);
}
