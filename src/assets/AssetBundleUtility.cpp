#include "assets/AssetBundleUtility.h"

#include <filesystem>
#include <system_error>

#include "assets/AssetBundleConfig.h"
#include "hotstart/diagnostics/D.h"
#include "util/PathGuard.h"

namespace hotstart {

namespace AssetBundles {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackagePrefix = "Assets/AssetsPackage/";
constexpr std::string_view kAssetsPrefix = "Assets/";

// The root for an empty path; the confined join otherwise, or "" when the
// path is refused (logged under `what`).
std::string UnderRoot(const std::string& folder, std::string_view relative, std::string_view what) {
    fs::path root = fs::path(folder) / AssetBundleConfig::AssetBundlesFolderName;
    if (relative.empty()) return root.generic_string();
    auto confined = PathGuard::Confine(root, relative, what);
    return confined ? confined->generic_string() : std::string();
}

}  // namespace

std::optional<std::string> AssetBundleUtility::GetPlatformName(engine::RuntimePlatform platform) {
    switch (platform) {
        case engine::RuntimePlatform::IPhonePlayer: return "iOS";
        case engine::RuntimePlatform::Android: return "Android";
        default: break;
    }
    D::LogError("Error platform!!!");
    return std::nullopt;
}

std::string AssetBundleUtility::GetStreamingAssetsFilePath(std::string_view assetPath) {
    return UnderRoot(engine::Application::streamingAssetsPath(), assetPath, "GetStreamingAssetsFilePath");
}

std::string AssetBundleUtility::GetStreamingAssetsDataPath(std::string_view assetPath) {
    return GetStreamingAssetsFilePath(assetPath);
}

std::string AssetBundleUtility::GetPersistentDataPath(std::string_view assetPath) {
    return UnderRoot(engine::Application::persistentDataPath(), assetPath, "GetPersistentDataPath");
}

std::string AssetBundleUtility::GetPersistentFilePath(std::string_view assetPath) {
    std::string path = GetPersistentDataPath(assetPath);
    if (path.empty()) return path;
    // A file:// address needs an absolute path, and the data folder may have
    // been given relative to the working directory.
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // Lexical clean-up only drops "." segments of the data folder ("./data"):
    // the relative part has no "." or ".." left after confinement.
    return "file://" + (error ? path : absolute.lexically_normal().generic_string());
}

bool AssetBundleUtility::CheckPersistentFileExsits(std::string_view filePath) {
    std::string path = GetPersistentDataPath(filePath);
    if (path.empty()) return false;
    std::error_code error;
    // A folder of that name is no copy of the file.
    return fs::is_regular_file(path, error);
}

std::string AssetBundleUtility::GetAssetBundleFileUrl(std::string_view filePath) {
    if (CheckPersistentFileExsits(filePath)) return GetPersistentFilePath(filePath);
    return GetStreamingAssetsFilePath(filePath);
}

std::string AssetBundleUtility::PackagePathToAssetsPath(std::string_view assetPath) {
    std::string path(kPackagePrefix);
    path += assetPath;
    return path;
}

bool AssetBundleUtility::IsPackagePath(std::string_view assetPath) {
    return assetPath.starts_with(kPackagePrefix);
}

std::string AssetBundleUtility::AssetsPathToPackagePath(std::string_view assetPath) {
    if (IsPackagePath(assetPath)) return std::string(assetPath.substr(kPackagePrefix.size()));
    D::LogError("Asset path is not a package path!");
    return std::string(assetPath);
}

std::optional<std::string> AssetBundleUtility::AssetBundlePathToAssetBundleName(std::string_view assetPath) {
    if (assetPath.empty()) return std::nullopt;
    std::string path = assetPath.starts_with(kAssetsPrefix) ? AssetsPathToPackagePath(assetPath)
                                                            : std::string(assetPath);
    std::string name;
    name.reserve(path.size() + 12);
    for (char c : path) {
        if (c == ' ') continue;
        if (c == '.') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name += c;
    }
    name += AssetBundleConfig::AssetBundleSuffix;
    return name;
}

}  // namespace AssetBundles

}  // namespace hotstart
