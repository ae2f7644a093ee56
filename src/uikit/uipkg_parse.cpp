// Reads a .uipkg file into its description, checking every rule of
// docs/uipkg.md, so that building a tree later cannot fail.
//
// [SECTION] helpers
// [SECTION] children
// [SECTION] transitions
// [SECTION] components and package

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "uikit/uipkg_internal.h"

namespace hotstart {

namespace uikit {

namespace {

using nlohmann::json;

// Thrown inside the parser only; ParsePackage turns it into its error text.
struct FormatError {
    // The full text, place first, as Fail joins it.
    std::string message;
};

// Gives messages such as: package: "name" must be a string. Because it never returns, callers may
// use the checked value right after the test without an else.
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw FormatError{where + ": " + what}; }

// [SECTION] helpers

std::string RequireString(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) Fail(where, fmt::format("\"{}\" must be a string", key));
    return it->get<std::string>();
}

// A missing key gives an empty string, but a key that is present with another type, null included,
// is an error.
std::string OptionalString(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_string()) Fail(where, fmt::format("\"{}\" must be a string", key));
    return it->get<std::string>();
}

// Integers and fractions both pass; a number written as a string does not.
double RequireNumber(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) Fail(where, fmt::format("\"{}\" must be a number", key));
    return it->get<double>();
}

const json& OptionalArray(const json& object, const char* key, const std::string& where) {
    // The function returns a reference, so the empty array must outlive the call. A found array is
    // a reference into the document and lives as long as that does.
    static const json empty = json::array();
    auto it = object.find(key);
    if (it == object.end()) return empty;
    if (!it->is_array()) Fail(where, fmt::format("\"{}\" must be an array", key));
    return *it;
}

// Called before any key is read: find on a value that is not an object finds nothing, and the
// error would then blame a missing key.
void RequireObject(const json& value, const std::string& where) {
    if (!value.is_object()) Fail(where, "must be an object");
}

std::array<float, 4> ReadRect(const json& child, const std::string& where) {
    // A missing rect means position and size zero.
    std::array<float, 4> rect{0, 0, 0, 0};
    auto it = child.find("rect");
    if (it == child.end()) return rect;
    if (!it->is_array() || it->size() != 4) Fail(where, "\"rect\" must be [x, y, width, height]");
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*it)[i].is_number()) Fail(where, "\"rect\" must hold numbers");
        rect[i] = (*it)[i].get<float>();
    }
    // Only the size is limited; x and y may be negative, which places a child left of or above the
    // origin.
    if (rect[2] < 0 || rect[3] < 0) Fail(where, "\"rect\" width and height must not be negative");
    return rect;
}

// [SECTION] children

std::optional<ObjectKind> KindOf(std::string_view name) {
    // The spelling must match exactly, so "Text" is an unknown kind.
    static constexpr std::pair<std::string_view, ObjectKind> kinds[] = {
        {"component", ObjectKind::Component}, {"text", ObjectKind::Text},     {"richtext", ObjectKind::RichText},
        {"progress", ObjectKind::ProgressBar}, {"button", ObjectKind::Button}, {"group", ObjectKind::Group},
        {"loader", ObjectKind::Loader},       {"image", ObjectKind::Image},
    };
    for (auto& [kindName, kind] : kinds) {
        if (kindName == name) return kind;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ReadProperties(const json& child, const std::string& where) {
    std::vector<std::pair<std::string, std::string>> properties;
    auto it = child.find("properties");
    if (it == child.end()) return properties;
    if (!it->is_object()) Fail(where, "\"properties\" must be an object");
    for (auto& [key, value] : it->items()) {
        if (value.is_object() || value.is_array() || value.is_null()) {
            Fail(where, fmt::format("property \"{}\" must be a string, number or boolean", key));
        }
        // Strings are stored without quotes and the rest as JSON text: 0.5 becomes "0.5" and true
        // becomes "true". The type is lost here, so the checks below work on the text.
        properties.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    return properties;
}

void CheckNumberProperty(const ChildDescription& child, const char* key, const std::string& where) {
    const std::string* value = child.Find(key);
    if (!value) return;
    // Parses the stored text again, without exceptions: text that is not JSON gives a discarded
    // value, which is not a number. The number 5 and the string "5" both pass, since both are
    // stored as 5.
    if (json::parse(*value, nullptr, false).is_number()) return;
    Fail(where, fmt::format("property \"{}\" must be a number", key));
}

void CheckBoolProperty(const ChildDescription& child, const char* key, const std::string& where) {
    const std::string* value = child.Find(key);
    // A JSON true was stored as "true", so the boolean and the string of that spelling are both
    // accepted. A missing property is fine.
    if (value && *value != "true" && *value != "false") Fail(where, fmt::format("property \"{}\" must be a boolean", key));
}

ChildDescription ReadChild(const json& node, const std::string& where) {
    RequireObject(node, where);
    ChildDescription child;
    child.name = RequireString(node, "name", where);
    if (child.name.empty()) Fail(where, "\"name\" must not be empty");
    // Until the name is known an error can give only the index; from here on it gives both, as in:
    // component "Main" child 2 "title".
    const std::string at = fmt::format("{} \"{}\"", where, child.name);
    std::string kind = RequireString(node, "kind", at);
    auto parsed = KindOf(kind);
    if (!parsed) Fail(at, fmt::format("unknown kind \"{}\"", kind));
    child.kind = *parsed;
    auto rect = ReadRect(node, at);
    child.x = rect[0], child.y = rect[1], child.width = rect[2], child.height = rect[3];
    child.text = OptionalString(node, "text", at);
    child.properties = ReadProperties(node, at);
    CheckBoolProperty(child, "visible", at);
    CheckNumberProperty(child, "alpha", at);
    CheckNumberProperty(child, "value", at);
    CheckNumberProperty(child, "max", at);
    // CheckNesting and NewWidget dereference this property without a test and rely on this check.
    // Whether the named component exists can be told only once the whole package is read.
    if (child.kind == ObjectKind::Component && !child.Find("component")) {
        Fail(at, "a child of kind component names its \"component\"");
    }
    return child;
}

// Groups are siblings of their members; a member names one that exists.
void CheckGroups(const ComponentDescription& component, const std::string& where) {
    for (const auto& child : component.children) {
        const std::string* group = child.Find("group");
        if (!group) continue;
        // Finds the first child of that name, which is the only one because ReadComponent checks
        // for unique names first. A name that belongs to a child of another kind is refused like a
        // missing one.
        auto it = std::find_if(component.children.begin(), component.children.end(),
                               [&](const ChildDescription& c) { return c.name == *group; });
        if (it == component.children.end() || it->kind != ObjectKind::Group) {
            Fail(fmt::format("{} child \"{}\"", where, child.name), fmt::format("\"{}\" is not a group here", *group));
        }
    }
}

// [SECTION] transitions

bool KnownProperty(std::string_view property) {
    // The properties a keyframe may change; a child's "properties" object is not limited to these.
    return property == "x" || property == "y" || property == "alpha" || property == "value" || property == "visible";
}

TransitionDescription ReadTransition(const json& node, const std::string& where) {
    RequireObject(node, where);
    TransitionDescription transition;
    transition.name = RequireString(node, "name", where);
    const std::string at = fmt::format("{} \"{}\"", where, transition.name);
    transition.duration = float(RequireNumber(node, "duration", at));
    // Written as a negated comparison so that a NaN would fail too. Zero is allowed.
    if (!(transition.duration >= 0)) Fail(at, "\"duration\" must not be negative");
    const json& keyframes = OptionalArray(node, "keyframes", at);
    for (std::size_t i = 0; i < keyframes.size(); ++i) {
        const std::string key = fmt::format("{} keyframe {}", at, i);
        RequireObject(keyframes[i], key);
        Keyframe frame;
        frame.time = float(RequireNumber(keyframes[i], "time", key));
        // Both ends count: with a duration of 2, times 0 and 2 are valid. Time and duration are
        // both narrowed to float before the comparison, so a keyframe written with the same number
        // as the duration still passes.
        if (!(frame.time >= 0 && frame.time <= transition.duration)) Fail(key, "\"time\" must lie within the duration");
        frame.target = OptionalString(keyframes[i], "target", key);
        frame.property = RequireString(keyframes[i], "property", key);
        if (!KnownProperty(frame.property)) Fail(key, fmt::format("unknown property \"{}\"", frame.property));
        // A number is required for each property, "visible" included.
        frame.value = RequireNumber(keyframes[i], "value", key);
        // Keyframes keep the order of the file; they are neither sorted nor checked for order
        // here.
        transition.keyframes.push_back(std::move(frame));
    }
    return transition;
}

// [SECTION] components and package

template <class T>
void CheckUniqueNames(const std::vector<T>& items, const std::string& where, const char* what) {
    // The views point into the names of the items, which must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const auto& item : items) {
        // insert reports false in second when the name is already there, so the second holder of a
        // name raises the error, as in: two children named "title".
        if (!seen.insert(item.name).second) Fail(where, fmt::format("two {} named \"{}\"", what, item.name));
    }
}

ComponentDescription ReadComponent(const json& node, const std::string& where) {
    RequireObject(node, where);
    ComponentDescription component;
    component.name = RequireString(node, "name", where);
    if (component.name.empty()) Fail(where, "\"name\" must not be empty");
    const std::string at = fmt::format("component \"{}\"", component.name);
    auto size = node.find("size");
    // The size is optional and stays 0 by 0 without it.
    if (size != node.end()) {
        if (!size->is_array() || size->size() != 2 || !(*size)[0].is_number() || !(*size)[1].is_number()) {
            Fail(at, "\"size\" must be [width, height]");
        }
        component.width = (*size)[0].get<float>();
        component.height = (*size)[1].get<float>();
    }
    const json& children = OptionalArray(node, "children", at);
    for (std::size_t i = 0; i < children.size(); ++i) {
        component.children.push_back(ReadChild(children[i], fmt::format("{} child {}", at, i)));
    }
    const json& transitions = OptionalArray(node, "transitions", at);
    for (std::size_t i = 0; i < transitions.size(); ++i) {
        component.transitions.push_back(ReadTransition(transitions[i], fmt::format("{} transition {}", at, i)));
    }
    // Must come before CheckGroups, which takes the first child with a matching name as the one
    // meant.
    CheckUniqueNames(component.children, at, "children");
    CheckUniqueNames(component.transitions, at, "transitions");
    CheckGroups(component, at);
    return component;
}

// A nested child names a component of the same package, and no component
// contains itself, directly or through others.
void CheckNesting(const PackageDescription& package, const ComponentDescription& component,
                  std::vector<std::string_view>& path) {
    // The path holds the components from the starting one down to here. If A holds B and B holds
    // A, the walk reaches A again with the path A, B and fails.
    if (std::find(path.begin(), path.end(), component.name) != path.end()) {
        Fail(fmt::format("component \"{}\"", component.name), "contains itself");
    }
    // The path stores views of names inside the package, so the package must stay unchanged during
    // the walk.
    path.push_back(component.name);
    for (const auto& child : component.children) {
        if (child.kind != ObjectKind::Component) continue;
        const std::string& name = *child.Find("component");
        const ComponentDescription* nested = package.Find(name);
        if (!nested) {
            Fail(fmt::format("component \"{}\" child \"{}\"", component.name, child.name),
                 fmt::format("no component \"{}\" in the package", name));
        }
        CheckNesting(package, *nested, path);
    }
    // Leaving a component takes it off the path, so using it twice side by side is no cycle.
    path.pop_back();
}

PackageDescription ReadPackage(const json& root) {
    RequireObject(root, "package");
    PackageDescription package;
    package.name = RequireString(root, "name", "package");
    if (package.name.empty()) Fail("package", "\"name\" must not be empty");
    package.id = OptionalString(root, "id", "package");
    // The id falls back to the name, so it is never empty after this.
    if (package.id.empty()) package.id = package.name;
    const json& components = OptionalArray(root, "components", "package");
    for (std::size_t i = 0; i < components.size(); ++i) {
        package.components.push_back(ReadComponent(components[i], fmt::format("component {}", i)));
    }
    // PackageDescription::Find returns the first match, so names must be unique before the nesting
    // check looks any up.
    CheckUniqueNames(package.components, "package", "components");
    std::vector<std::string_view> path;
    // Runs after all components are read, since a child may name one that comes later in the file.
    // Starting from each component also covers those that no other one uses.
    for (const auto& component : package.components) CheckNesting(package, component, path);
    return package;
}

}  // namespace

// The pointer leads into the properties and is valid only until they change; null means the
// property is absent, which differs from an empty value.
const std::string* ChildDescription::Find(std::string_view key) const {
    for (const auto& [name, value] : properties) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Returns a pointer into the components, or null; adding a component may invalidate it.
const ComponentDescription* PackageDescription::Find(std::string_view component) const {
    for (const auto& c : components) {
        if (c.name == component) return &c;
    }
    return nullptr;
}

std::optional<PackageDescription> ParsePackage(std::string_view text, std::string& error) {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of being
    // thrown.
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) {
        error = "not JSON";
        return std::nullopt;
    }
    try {
        return ReadPackage(root);
    } catch (const FormatError& e) {
        // Any broken rule ends the whole parse with the first error found; on success the error
        // text is left as it was.
        error = e.message;
        return std::nullopt;
    }
}

}  // namespace uikit

}  // namespace hotstart
