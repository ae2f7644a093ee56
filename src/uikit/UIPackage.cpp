/*
 * Adds UI packages from asset bundles or JSON to a process-wide list and builds components from
 * their descriptions. AddPackage and AddPackageFromJson meet in Add, which parses the text and
 * registers the result. The static CreateObject looks a package up by name and passes on to the
 * member overload, so a package has to be added before its objects can be made. Failures are
 * logged and returned as null.
 */
#include "hotstart/uikit/UIPackage.h"

#include <algorithm>

#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/log.h"
#include "uikit/uipkg_internal.h"

namespace hotstart {

namespace uikit {

namespace {

// Added packages, in the order they were added.
std::vector<std::shared_ptr<UIPackage>>& Packages() {
    // Made on first use, so packages can be added even while other globals are being initialised.
    static std::vector<std::shared_ptr<UIPackage>> packages;
    return packages;
}

}  // namespace

UIPackage::UIPackage(std::shared_ptr<const PackageDescription> description, std::shared_ptr<engine::AssetBundle> bundle)
    : description_(std::move(description)), bundle_(std::move(bundle)) {}

UIPackage::~UIPackage() = default;

const std::string& UIPackage::id() const { return description_->id; }
const std::string& UIPackage::name() const { return description_->name; }

std::vector<std::string> UIPackage::componentNames() const {
    std::vector<std::string> names;
    for (const auto& c : description_->components) names.push_back(c.name);
    return names;
}

std::shared_ptr<UIPackage> UIPackage::AddPackage(std::shared_ptr<engine::AssetBundle> bundle) {
    // A bundle that is not in the Loaded state is refused before its assets are asked for.
    if (!bundle || bundle->state() != engine::AssetBundle::State::Loaded) {
        engine::Debug::LogError("UIPackage: no loaded bundle to add a package from");
        return nullptr;
    }
    auto descriptions = bundle->LoadAllAssets<engine::UIPackageAsset>();
    if (descriptions.empty()) {
        engine::Debug::LogError("UIPackage: the bundle holds no .uipkg asset");
        return nullptr;
    }
    // Only the first description counts; further ones in the bundle are ignored.
    return Add(descriptions.front()->text(), std::move(bundle));
}

std::shared_ptr<UIPackage> UIPackage::AddPackageFromJson(std::string_view json) { return Add(json, nullptr); }

std::shared_ptr<UIPackage> UIPackage::Add(std::string_view json, std::shared_ptr<engine::AssetBundle> bundle) {
    std::string error;
    auto description = ParsePackage(json, error);
    if (!description) {
        engine::Debug::LogError("UIPackage: refused a package: " + error);
        return nullptr;
    }
    // The id alone decides: the package already added is returned, and the new description is
    // dropped even if its content differs.
    if (auto existing = GetById(description->id)) return existing;
    auto package = std::make_shared<UIPackage>(
        std::make_shared<const PackageDescription>(std::move(*description)), std::move(bundle));
    Packages().push_back(package);
    return package;
}

void UIPackage::RemovePackage(std::string_view idOrName) {
    auto& packages = Packages();
    auto it = std::find_if(packages.begin(), packages.end(),
                           [&](const auto& p) { return p->id() == idOrName || p->name() == idOrName; });
    // Lookups no longer find the package, but whoever still holds it keeps it alive.
    if (it != packages.end()) packages.erase(it);
}

void UIPackage::RemoveAllPackages() { Packages().clear(); }

std::shared_ptr<UIPackage> UIPackage::GetById(std::string_view id) {
    for (const auto& p : Packages()) {
        if (p->id() == id) return p;
    }
    return nullptr;
}

// Add does not check names, so two packages may share one; the package added first is found.
std::shared_ptr<UIPackage> UIPackage::GetByName(std::string_view name) {
    for (const auto& p : Packages()) {
        if (p->name() == name) return p;
    }
    return nullptr;
}

std::shared_ptr<GComponent> UIPackage::CreateObject(std::string_view packageName, std::string_view objectName) {
    auto package = GetByName(packageName);
    if (!package) {
        engine::Debug::LogError("UIPackage: no package " + std::string(packageName) + " is added");
        return nullptr;
    }
    return package->CreateObject(objectName);
}

std::shared_ptr<GComponent> UIPackage::CreateObject(std::string_view objectName) const {
    const ComponentDescription* component = description_->Find(objectName);
    if (!component) {
        engine::Debug::LogError("UIPackage: the package " + name() + " has no object " + std::string(objectName));
        return nullptr;
    }
    return BuildComponent(*description_, *component);
}

}  // namespace uikit

}  // namespace hotstart
