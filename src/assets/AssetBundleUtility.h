#pragma once
// Bundle paths: the two bundle roots, the choice between a downloaded and a
// packaged copy, and the conversions between asset paths, package paths and
// bundle names.
//
//   AssetBundleUtility::GetPersistentDataPath("res_version.bytes");
//       // <persistentDataPath>/AssetBundles/res_version.bytes
//   AssetBundleUtility::GetAssetBundleFileUrl("ui/uisplash.assetbundle");
//       // "file:///abs/data/AssetBundles/ui/uisplash.assetbundle" once downloaded,
//       // "<streamingAssetsPath>/AssetBundles/ui/uisplash.assetbundle" before
//   AssetBundleUtility::AssetBundlePathToAssetBundleName("Assets/AssetsPackage/AssetsMap.bytes");
//       // "assetsmap_bytes.assetbundle"
//
// Stateless; the roots are read from engine::Application on every call, so a
// test (or the player) may set the folders at any time.
//
// NOTE: every relative path given here may come from outside (manifest keys,
// bundle names, server answers). One that is not a safe relative path (see
// util/PathGuard.h) is refused with one error line and gives an empty string,
// which names no file: reads, writes and existence checks of it fail.

#include <optional>
#include <string>
#include <string_view>

#include "hotstart/engine/application.h"

namespace hotstart {

namespace AssetBundles {

class AssetBundleUtility {
public:
    AssetBundleUtility() = delete;

    // "iOS", "Android"; nullopt with "Error platform!!!" for any other value.
    static std::optional<std::string> GetPlatformName(engine::RuntimePlatform platform);

    // The packaged bundle root for an empty path, else the root joined with it.
    static std::string GetStreamingAssetsFilePath(std::string_view assetPath = {});
    static std::string GetStreamingAssetsDataPath(std::string_view assetPath = {});
    // The persistent bundle root for an empty path, else the root joined with it.
    static std::string GetPersistentDataPath(std::string_view assetPath = {});
    // "file://" and the absolute form of GetPersistentDataPath.
    static std::string GetPersistentFilePath(std::string_view assetPath = {});
    // Whether a regular file is at GetPersistentDataPath(filePath).
    static bool CheckPersistentFileExsits(std::string_view filePath);
    // The downloaded copy ("file://" address) when it exists, else the
    // packaged one (a plain path, no scheme).
    static std::string GetAssetBundleFileUrl(std::string_view filePath);

    // "Assets/AssetsPackage/" + package path.
    static std::string PackagePathToAssetsPath(std::string_view assetPath);
    static bool IsPackagePath(std::string_view assetPath);
    // The part after "Assets/AssetsPackage/"; any other path is returned
    // unchanged with "Asset path is not a package path!".
    static std::string AssetsPathToPackagePath(std::string_view assetPath);
    // The bundle-naming rule: an asset path is first made a package path,
    // then spaces are removed, "." becomes "_", ".assetbundle" is appended and
    // ASCII letters are lowered (other bytes are kept, so UTF-8 stays valid).
    // nullopt for an empty path.
    static std::optional<std::string> AssetBundlePathToAssetBundleName(std::string_view assetPath);
};

}  // namespace AssetBundles

}  // namespace hotstart
