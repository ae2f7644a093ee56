/*
 * Parses the text of the asset map and answers two questions from it: which bundle holds a given
 * asset, and which assets a given bundle holds. Initialize cuts the text into lines and hands each
 * to AddLine, which fills three lookups together so that both directions agree. The query methods
 * only read those lookups and find nothing until Initialize has run. The constructor works out the
 * names under which the map itself is kept.
 */
#include "hotstart/assets/AssetsPathMapping.h"

#include <fmt/format.h>

#include "assets/AssetBundleConfig.h"
#include "assets/AssetBundleUtility.h"
#include "hotstart/diagnostics/D.h"
#include "util/PathGuard.h"

namespace hotstart {

namespace AssetBundles {

namespace {
// Names the map in refusal lines.
constexpr std::string_view kWhat = "AssetsPathMapping";
}  // namespace

AssetsPathMapping::AssetsPathMapping()
    : mapAssetName_(AssetBundleUtility::PackagePathToAssetsPath(AssetBundleConfig::AssetsPathMapFileName)) {
    // The body may use mapAssetName_ because members are initialised before it runs. A refused
    // file name gives an empty asset path, for which the conversion returns nullopt; the bundle
    // name is then empty as well.
    mapBundleName_ = AssetBundleUtility::AssetBundlePathToAssetBundleName(mapAssetName_).value_or("");
}

// Nothing is cleared first, so a second call adds to the entries of the first, and an asset
// already mapped keeps its bundle.
void AssetsPathMapping::Initialize(std::string_view content) {
    if (content.empty()) {
        D::LogError("ResourceNameMap empty!!");
        return;
    }
    std::size_t repeats = 0;
    std::size_t firstRepeatLine = 0;
    std::string firstRepeat;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        ++lineNumber;
        std::size_t end = content.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            // The last line has no line feed, so a CR at its end is a lone one.
            line = content.substr(start);
            start = content.size();
        } else {
            line = content.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
        }
        if (AddLine(line) == LineResult::Repeated && repeats++ == 0) {
            firstRepeat = line;
            firstRepeatLine = lineNumber;
        }
    }
    // One line for all repeats: a map built twice over would otherwise flood
    // the log with one line per asset.
    if (repeats > 0) {
        D::LogError(fmt::format("AssetsPathMapping: {} line(s) repeat a package path already mapped "
                                "and were skipped; first on line {}: \"{}\"",
                                repeats, firstRepeatLine, firstRepeat));
    }
}

AssetsPathMapping::LineResult AssetsPathMapping::AddLine(std::string_view line) {
    const char separator = PATTREN[0];
    std::size_t firstSeparator = line.find(separator);
    if (firstSeparator == std::string_view::npos) return LineResult::Skipped;
    std::string_view bundle = line.substr(0, firstSeparator);
    std::string_view asset = line.substr(firstSeparator + 1);
    // Without a second separator find gives npos and substr keeps the whole rest; a third field is
    // cut off.
    asset = asset.substr(0, asset.find(separator));
    if (!PathGuard::CheckRelative(bundle, kWhat) || !PathGuard::CheckRelative(asset, kWhat)) return LineResult::Skipped;
    // Tested before any insertion, so a repeated line leaves all three lookups as they were.
    if (pathLookup.contains(asset)) return LineResult::Repeated;
    pathLookup.emplace(std::string(asset), ResourcesMapItem{std::string(bundle), std::string(asset)});
    auto assets = assetsLookup.find(bundle);
    if (assets == assetsLookup.end()) assets = assetsLookup.emplace(std::string(bundle), AssetNameSet{}).first;
    assets->second.emplace(asset);
    assetbundleLookup.emplace(std::string(asset), std::string(bundle));
    return LineResult::Added;
}

bool AssetsPathMapping::MapAssetPath(std::string_view assetPath, std::string& assetbundleName,
                                     std::string& assetName) const {
    // Cleared before the search, so a miss leaves no names from an earlier call. For the same
    // reason assetPath must not view either output string.
    assetbundleName.clear();
    assetName.clear();
    auto found = pathLookup.find(assetPath);
    if (found == pathLookup.end()) return false;
    assetbundleName = found->second.assetbundleName;
    assetName = found->second.assetName;
    return true;
}

// The reference points into this object and must not outlive it; an unknown bundle gets the shared
// empty set.
const AssetsPathMapping::AssetNameSet& AssetsPathMapping::GetAllAssetNames(std::string_view assetbundleName) const {
    auto found = assetsLookup.find(assetbundleName);
    return found == assetsLookup.end() ? emptyList : found->second;
}

std::optional<std::string> AssetsPathMapping::GetAssetBundleName(std::string_view assetName) const {
    auto found = assetbundleLookup.find(assetName);
    if (found == assetbundleLookup.end()) return std::nullopt;
    return found->second;
}

}  // namespace AssetBundles

}  // namespace hotstart
