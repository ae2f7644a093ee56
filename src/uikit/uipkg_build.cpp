// Builds widget trees from checked package descriptions.
#include <cstdlib>

#include "hotstart/uikit/GLoader.h"
#include "uikit/uipkg_internal.h"

namespace hotstart {

namespace uikit {

namespace {

// The keys read here are "alpha", "value" and "max", which the parser has checked, so strtod gets
// text that is a number.
double NumberProperty(const ChildDescription& child, const char* key, double fallback) {
    const std::string* value = child.Find(key);
    return value ? std::strtod(value->c_str(), nullptr) : fallback;
}

// Sets only what depends on the kind; BuildComponent then gives the widget its name, place, size
// and properties.
std::shared_ptr<GObject> NewWidget(const PackageDescription& package, const ChildDescription& child) {
    switch (child.kind) {
        case ObjectKind::Component:
            // Neither pointer can be null after parsing: ReadChild demands the "component"
            // property and CheckNesting looks up its target. CheckNesting also rejects cycles,
            // which is what ends this recursion.
            return BuildComponent(package, *package.Find(*child.Find("component")));
        case ObjectKind::Text: {
            auto text = std::make_shared<GTextField>();
            text->set_text(child.text);
            if (auto* font = child.Find("font")) text->set_font(*font);
            return text;
        }
        case ObjectKind::RichText: {
            auto text = std::make_shared<GRichTextField>();
            text->set_text(child.text);
            if (auto* font = child.Find("font")) text->set_font(*font);
            return text;
        }
        case ObjectKind::ProgressBar: {
            auto bar = std::make_shared<GProgressBar>();
            // A bar without these properties stands at 0 of 100.
            bar->set_max(NumberProperty(child, "max", 100));
            bar->set_value(NumberProperty(child, "value", 0));
            return bar;
        }
        case ObjectKind::Button: {
            auto button = std::make_shared<GButton>();
            button->set_title(child.text);
            return button;
        }
        case ObjectKind::Group:
            return std::make_shared<GGroup>();
        case ObjectKind::Loader:
            return UIObjectFactory::NewLoader();
        case ObjectKind::Image:
            break;
    }
    // An image leaves the switch by its break and is made here.
    return std::make_shared<GImage>();
}

}  // namespace

std::shared_ptr<GComponent> BuildComponent(const PackageDescription& package, const ComponentDescription& component) {
    auto view = std::make_shared<GComponent>();
    view->set_name(component.name);
    view->SetSize(component.width, component.height);
    for (const auto& child : component.children) {
        auto widget = NewWidget(package, child);
        widget->set_name(child.name);
        widget->SetXY(child.x, child.y);
        // For a nested component this follows the SetSize of its own build, so the child's rect
        // has the last word over the component's "size".
        widget->SetSize(child.width, child.height);
        for (const auto& [key, value] : child.properties) widget->SetProperty(key, value);
        // Without the property the widget keeps its own default, whereas a missing alpha is set to
        // 1.
        if (auto* visible = child.Find("visible")) widget->set_visible(*visible == "true");
        widget->set_alpha(float(NumberProperty(child, "alpha", 1)));
        view->AddChild(widget);
    }
    // Groups and addresses once every sibling exists: a member may come
    // before its group, and a loader starts loading when it gets its address.
    for (std::size_t i = 0; i < component.children.size(); ++i) {
        // Descriptions and widgets are paired by index, so the loop above must add exactly one
        // widget per child, in order.
        const auto& child = component.children[i];
        const auto& widget = view->children()[i];
        // CheckGroups has made sure that the name belongs to a sibling of kind group.
        if (auto* group = child.Find("group")) widget->set_group(view->GetChildAs<GGroup>(*group));
    }
    for (std::size_t i = 0; i < component.children.size(); ++i) {
        auto* url = component.children[i].Find("url");
        // The cast gives null for other kinds, so their "url" starts no loading here.
        auto loader = std::dynamic_pointer_cast<GLoader>(view->children()[i]);
        if (loader && url) loader->set_url(*url);
    }
    for (const auto& t : component.transitions) {
        view->AddTransition(std::make_shared<Transition>(t.name, t.duration, t.keyframes));
    }
    return view;
}

}  // namespace uikit

}  // namespace hotstart
