// The game's image loader: pictures by package path through ResMgr.
#include <gmock/gmock.h>

#include "hotstart/assets/ResMgr.h"
#include "hotstart/engine/assets.h"
#include "hotstart/ui/MyGloader.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

namespace {

// The smallest package that yields a loader: one component with the single child "pic".
constexpr const char* kGallery = R"({"name": "Gallery", "components": [{"name": "Main", "children": [
    {"name": "pic", "kind": "loader"}]}]})";

struct GloaderTest : UiTest {
    GloaderTest() {
        engine::SceneObject::Create("Launcher")->AddComponent<ResMgr>();
        // The factory has to know the class before CreateObject builds "pic"; registered later, it
        // would not affect a loader that already exists.
        uikit::UIObjectFactory::SetLoaderExtension([] { return std::make_shared<MyGloader>(); });
        AddPackage(kGallery);
        loader = uikit::UIPackage::CreateObject("Gallery", "Main")->GetChildAs<MyGloader>("pic");
    }
    static void Cache(const std::string& path, std::shared_ptr<engine::Object> asset) {
        AssetBundles::AssetBundleManager::Instance()->AddAssetCache(path, std::move(asset));
    }
    std::shared_ptr<MyGloader> loader;
};

TEST_F(GloaderTest, ShowsTheTextureOfTheAssetCache) {
    ASSERT_TRUE(loader) << "packages make loaders of the registered class";
    // 2 x 2 pixels at four bytes each give the 16 bytes.
    auto texture = std::make_shared<engine::Texture2D>("Assets/AssetsPackage/ui/logo.png", 2, 2,
                                                       std::vector<std::uint8_t>(16, 255));
    // The cache key is the path relative to the package folder, the same string the loader gets as
    // its url, while the texture carries the full asset path.
    Cache("ui/logo.png", texture);
    loader->set_url("ui/logo.png");
    EXPECT_EQ(loader->state(), uikit::GLoader::State::Loaded);
    ASSERT_TRUE(loader->texture());
    // Compares pointers, so a copy with equal pixels would not pass.
    EXPECT_EQ(loader->texture()->nativeTexture(), texture);
    // Held, not owned: the cache keeps it.
    EXPECT_EQ(AssetBundles::AssetBundleManager::Instance()->GetAssetCache("ui/logo.png"), texture);
}

TEST_F(GloaderTest, FailsForAPathWithoutATexture) {
    // A text asset under a .png path: the failure comes from the type of the cached object, not
    // from the file extension. The second path covers a key with nothing cached.
    Cache("ui/notes.png", std::make_shared<engine::TextAsset>("Assets/AssetsPackage/ui/notes.png", "text"));
    for (const char* path : {"ui/notes.png", "ui/missing.png"}) {
        loader->set_url(path);
        EXPECT_EQ(loader->state(), uikit::GLoader::State::Failed) << path;
        EXPECT_FALSE(loader->texture()) << path;
    }
}

}  // namespace
