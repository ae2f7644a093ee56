#pragma once
// UI packages: named component descriptions, added from bundles, that build
// widget trees.
//
//   auto pkg = uikit::UIPackage::AddPackage(bundle);       // reads the bundle's .uipkg asset
//   auto view = uikit::UIPackage::CreateObject("UIUpdate", "UIUpdate");
//   uikit::UIPackage::RemovePackage(pkg->id());
//
// The format is in docs/uipkg.md. A package is read whole when it is added:
// a package that breaks the format is refused (null, one error line naming
// the place), so CreateObject never meets a half-valid description.
//
// States of a package: added (AddPackage*, found by id and name; it keeps
// its bundle) -> removed (RemovePackage; the bundle reference is dropped).
// Objects built from a package do not depend on it: they stay valid after
// it is removed. Adding a package whose id is already added returns the
// package that is there.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/export.h"
#include "hotstart/uikit/GObject.h"

namespace hotstart {

namespace engine {
class AssetBundle;
}

namespace uikit {

struct PackageDescription;

class HOTSTART_API UIPackage {
public:
    // The package of the bundle's first .uipkg asset; null (with an error
    // line) when the bundle is absent, holds none, or it breaks the format.
    static std::shared_ptr<UIPackage> AddPackage(std::shared_ptr<engine::AssetBundle> bundle);
    // The same from the text of a .uipkg file.
    static std::shared_ptr<UIPackage> AddPackageFromJson(std::string_view json);
    // By id or by name; nothing when no such package is added.
    static void RemovePackage(std::string_view idOrName);
    static void RemoveAllPackages();
    static std::shared_ptr<UIPackage> GetById(std::string_view id);
    static std::shared_ptr<UIPackage> GetByName(std::string_view name);

    // A new tree of the component; null (with an error line) when the
    // package or the component is unknown.
    static std::shared_ptr<GComponent> CreateObject(std::string_view packageName, std::string_view objectName);
    std::shared_ptr<GComponent> CreateObject(std::string_view objectName) const;

    const std::string& id() const;
    const std::string& name() const;
    std::vector<std::string> componentNames() const;

    explicit UIPackage(std::shared_ptr<const PackageDescription> description,
                       std::shared_ptr<engine::AssetBundle> bundle = nullptr);
    ~UIPackage();

private:
    static std::shared_ptr<UIPackage> Add(std::string_view json, std::shared_ptr<engine::AssetBundle> bundle);
    std::shared_ptr<const PackageDescription> description_;
    std::shared_ptr<engine::AssetBundle> bundle_;
};

}  // namespace uikit

}  // namespace hotstart
