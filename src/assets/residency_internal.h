#pragma once
// The residency scan of AssetBundleManager::Initialize, apart so that tests
// and benchmarks can run it on a manifest of their own.
//
//   for (const std::string* name : residency_internal::SharedBundles(manifest))
//       manager->SetAssetBundleResident(*name, true);
//
// A bundle is shared when two or more other bundles list it in their full
// dependency lists. One pass over every list counts the dependents of each
// name, so the scan takes time linear in the number of dependency entries
// (asking every bundle about every other would be quadratic in the bundles).

#include <string>
#include <vector>

#include "assets/Manifest.h"

namespace AssetBundles::residency_internal {

// The shared bundles, in the manifest's order. The pointers point into the
// manifest's name list and stay valid until it is loaded again.
std::vector<const std::string*> SharedBundles(Manifest& manifest);

}  // namespace AssetBundles::residency_internal
