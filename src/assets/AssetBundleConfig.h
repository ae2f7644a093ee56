#pragma once
// Folder, suffix and file-name constants of the bundle layout.
//
//   root / AssetBundleConfig::AssetBundlesFolderName / "ui/uisplash" + AssetBundleConfig::AssetBundleSuffix
//
// Stateless; the constants marked "build side" are read by the tools only.

namespace hotstart {

namespace AssetBundles {

class AssetBundleConfig {
public:
    AssetBundleConfig() = delete;

    // Build side.
    static constexpr const char* localSvrAppPath = "Editor/AssetBundle/LocalServer/AssetBundleServer.exe";
    // Folder of bundle files under the persistent and the packaged root.
    static constexpr const char* AssetBundlesFolderName = "AssetBundles";
    static constexpr const char* AssetBundleSuffix = ".assetbundle";
    // The package prefix of asset paths is "Assets/" + AssetsFolderName + "/".
    static constexpr const char* AssetsFolderName = "AssetsPackage";
    // Build side.
    static constexpr const char* ChannelFolderName = "Channel";
    static constexpr const char* AssetsPathMapFileName = "AssetsMap.bytes";
    // Build side.
    static constexpr const char* VariantsMapFileName = "VariantsMap.bytes";
    // Build side.
    static constexpr const char* AssetBundleServerUrlFileName = "AssetBundleServerUrl.txt";
    // Build side.
    static constexpr const char* VariantMapParttren = "Variant";
    // Field separator of the map files.
    static constexpr const char* CommonMapPattren = ",";
};

}  // namespace AssetBundles

}  // namespace hotstart
