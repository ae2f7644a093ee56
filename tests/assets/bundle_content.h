#pragma once
// Real bundle files for tests: ZIP archives of assets stored under their
// asset paths, plus the asset map bundle and the dependency manifest bundle,
// in the layout the bundle manager reads.
//
//   BundleContent content;
//   content.Add("a.assetbundle", {{"ui/a.txt", "hello"}}, {"b.assetbundle"});
//   content.Add("b.assetbundle", {{"ui/b.txt", "world"}});
//   content.Write(root / "AssetBundles", "Test");   // a.assetbundle, b.assetbundle,
//                                                   // assetsmap_bytes.assetbundle, Test

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Entries of an archive: name and bytes.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive with the entries (stored, in the given order).
void WriteZip(const std::filesystem::path& file, const ZipEntries& entries);

// The whole file.
std::string ReadBytes(const std::filesystem::path& file);

// "Assets/AssetsPackage/" + package path.
std::string AssetPath(const std::string& packagePath);

class BundleContent {
public:
    struct Bundle {
        std::string name;
        ZipEntries assets;  // package path, bytes
        std::vector<std::string> dependencies;
    };

    BundleContent& Add(std::string name, ZipEntries assets, std::vector<std::string> dependencies = {});
    // A map line for a package path whose asset the bundle does not hold.
    BundleContent& MapOnly(std::string bundleName, std::string packagePath);

    // Every bundle, the map bundle and the manifest bundle (named
    // packageName) under root.
    void Write(const std::filesystem::path& root, const std::string& packageName) const;
    void WriteBundle(const std::filesystem::path& root, const std::string& name) const;

    // The texts inside the map and manifest bundles.
    std::string MapText() const;
    std::string ManifestJson() const;

    const std::vector<Bundle>& bundles() const { return bundles_; }

private:
    std::vector<Bundle> bundles_;
    std::vector<std::pair<std::string, std::string>> extraMapLines_;
};

// The bytes of a small RGBA PNG image (width x height, one colour).
std::string PngImage(int width, int height);
