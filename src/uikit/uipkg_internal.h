#pragma once
// The parsed form of a .uipkg file (docs/uipkg.md); internal to the toolkit.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotstart/uikit/GObject.h"
#include "hotstart/uikit/Transition.h"

namespace hotstart {

namespace uikit {

struct ChildDescription {
    std::string name;
    ObjectKind kind = ObjectKind::Image;
    float x = 0, y = 0, width = 0, height = 0;
    std::string text;
    // Property values as text: strings as they are, other JSON values dumped.
    std::vector<std::pair<std::string, std::string>> properties;

    const std::string* Find(std::string_view key) const;
};

struct TransitionDescription {
    std::string name;
    float duration = 0;
    std::vector<Keyframe> keyframes;
};

struct ComponentDescription {
    std::string name;
    float width = 0, height = 0;
    std::vector<ChildDescription> children;
    std::vector<TransitionDescription> transitions;
};

struct PackageDescription {
    std::string id;
    std::string name;
    std::vector<ComponentDescription> components;

    const ComponentDescription* Find(std::string_view component) const;
};

// The description, or nullopt with `error` saying where the text breaks the
// format.
std::optional<PackageDescription> ParsePackage(std::string_view json, std::string& error);

// A new tree of the component (which must be in the package).
std::shared_ptr<GComponent> BuildComponent(const PackageDescription& package, const ComponentDescription& component);

}  // namespace uikit

}  // namespace hotstart
