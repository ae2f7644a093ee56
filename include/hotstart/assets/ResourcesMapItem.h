#pragma once
// One entry of the asset map: which bundle holds the asset of a package path.
//
//   ResourcesMapItem item{"ui/uiupdate.assetbundle", "ui/UIUpdate.uipkg"};

#include <string>

#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

struct HOTSTART_API ResourcesMapItem {
    std::string assetbundleName;
    // The package path ("ui/UIUpdate.uipkg", without "Assets/AssetsPackage/").
    std::string assetName;

    bool operator==(const ResourcesMapItem&) const = default;
};

}  // namespace AssetBundles

}  // namespace hotstart
