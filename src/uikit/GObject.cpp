/*
 * Implements the tree of UI objects: their properties, parents and groups, transitions, rich text
 * links and button clicks. A component shares ownership of its children, while each child points
 * back with a raw pointer that AddChild sets and that RemoveChild and the destructor clear.
 * Whether an object is on screen is not stored but worked out by walking its groups and parents,
 * and FireClick relies on that answer.
 */
#include "hotstart/uikit/GObject.h"

#include <algorithm>
#include <cassert>

#include "hotstart/uikit/Transition.h"

namespace hotstart {

namespace uikit {

const char* ObjectKindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Component: return "component";
        case ObjectKind::Text: return "text";
        case ObjectKind::RichText: return "richtext";
        case ObjectKind::ProgressBar: return "progress";
        case ObjectKind::Button: return "button";
        case ObjectKind::Group: return "group";
        case ObjectKind::Loader: return "loader";
        case ObjectKind::Image: return "image";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // about a kind left out.
    return "?";
}

void EventListener::Call() const {
    if (!handler_) return;
    // A copy is called, so that a handler which replaces or clears this listener does not destroy
    // the function that is running.
    auto handler = handler_;
    handler();
}

// [SECTION] object

GObject::GObject(ObjectKind kind) : kind_(kind) {}

GObject::~GObject() = default;

void GObject::SetXY(float x, float y) {
    Change(x_, x);
    Change(y_, y);
}

void GObject::SetSize(float width, float height) {
    Change(width_, width);
    Change(height_, height);
}

void GObject::set_alpha(float alpha) { Change(alpha_, alpha); }

void GObject::set_visible(bool visible) { Change(visible_, visible); }

bool GObject::onscreen() const {
    if (!visible_) return false;
    // A group hides its members without being their parent. A group that no longer exists hides
    // nothing.
    if (auto group = group_.lock(); group && !group->onscreen()) return false;
    if (parent_) return parent_->onscreen();
    // Only an object without a parent reads its own onStage_; the others take their parent's
    // answer.
    return onStage_;
}

// The caller gets no ownership: the pointer is good only while something else holds the group.
GGroup* GObject::group() const { return group_.lock().get(); }

void GObject::set_group(const std::shared_ptr<GGroup>& group) {
    if (group_.lock() == group) return;
    group_ = group;
    MarkViewChanged();
}

const std::string* GObject::FindProperty(std::string_view key) const {
    for (const auto& [name, value] : properties_) {
        if (name == key) return &value;
    }
    return nullptr;
}

void GObject::SetProperty(std::string key, std::string value) {
    // A key occurs once: setting it again overwrites the value in place and keeps its position.
    for (auto& [name, old] : properties_) {
        if (name == key) {
            old = std::move(value);
            return;
        }
    }
    properties_.emplace_back(std::move(key), std::move(value));
}

// [SECTION] component

GComponent::GComponent() : GObject(ObjectKind::Component) {}

GComponent::~GComponent() {
    // Children kept alive elsewhere must not point at a freed parent.
    for (auto& child : children_) child->parent_ = nullptr;
}

void GComponent::AddChild(std::shared_ptr<GObject> child) {
    // There is one parent link per object, so a child has to leave its old component before it is
    // added to another.
    assert(child && !child->parent_ && "AddChild takes an object without a parent");
    child->parent_ = this;
    children_.push_back(std::move(child));
    MarkViewChanged();
}

void GComponent::RemoveChild(GObject* child) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
    if (it == children_.end()) return;
    (*it)->parent_ = nullptr;
    // This may destroy the child, so its parent link is cleared before and the argument is not
    // used after.
    children_.erase(it);
    MarkViewChanged();
}

// Searches direct children only; among equal names the one added first wins.
std::shared_ptr<GObject> GComponent::GetChild(std::string_view name) const {
    for (const auto& child : children_) {
        if (child->name() == name) return child;
    }
    return nullptr;
}

void GComponent::AddTransition(std::shared_ptr<Transition> transition) {
    // Inside a constructor weak_from_this is still empty, so transitions are added once a
    // shared_ptr holds the component.
    auto self = std::static_pointer_cast<GComponent>(weak_from_this().lock());
    assert(self && "transitions belong to a component held by a shared_ptr");
    // The transition locks its owner on use instead of holding it, so the two do not keep each
    // other alive.
    transition->set_owner(self);
    transitions_.push_back(std::move(transition));
}

std::shared_ptr<Transition> GComponent::GetTransition(std::string_view name) const {
    for (const auto& t : transitions_) {
        if (t->name() == name) return t;
    }
    return nullptr;
}

// [SECTION] widgets

void GTextField::set_text(std::string text) { Change(text_, std::move(text)); }

namespace {

constexpr std::string_view kLinkOpen = "[url=";
constexpr std::string_view kLinkClose = "[/url]";

// Calls onText(piece) for plain text and onLink(address, label) for links.
template <class OnText, class OnLink>
void ScanRichText(std::string_view text, OnText onText, OnLink onLink) {
    while (!text.empty()) {
        // A failed search passes npos on to the next, so the single test of close covers a missing
        // opener, bracket or closing tag.
        std::size_t open = text.find(kLinkOpen);
        std::size_t addressEnd = open == std::string_view::npos ? open : text.find(']', open);
        std::size_t close = addressEnd == std::string_view::npos ? addressEnd : text.find(kLinkClose, addressEnd);
        if (close == std::string_view::npos) {
            // Markup that does not close is shown as it is.
            onText(text);
            return;
        }
        onText(text.substr(0, open));
        onLink(text.substr(open + kLinkOpen.size(), addressEnd - open - kLinkOpen.size()),
               text.substr(addressEnd + 1, close - addressEnd - 1));
        text.remove_prefix(close + kLinkClose.size());
    }
}

}  // namespace

std::string GRichTextField::displayText() const {
    std::string shown;
    ScanRichText(
        text(), [&](std::string_view piece) { shown += piece; },
        [&](std::string_view, std::string_view label) { shown += label; });
    return shown;
}

std::vector<GRichTextField::Link> GRichTextField::links() const {
    std::vector<Link> links;
    // Counts bytes of the shown text without markup, so the ranges fit displayText(). With "see "
    // before a link labelled "here", the link runs from 4 to 8, end excluded.
    std::size_t at = 0;
    ScanRichText(
        text(), [&](std::string_view piece) { at += piece.size(); },
        [&](std::string_view address, std::string_view label) {
            links.push_back({at, at + label.size(), std::string(address)});
            at += label.size();
        });
    return links;
}

void GProgressBar::set_value(double value) { Change(value_, value); }

void GProgressBar::set_max(double max) { Change(max_, max); }

void GButton::set_title(std::string title) { Change(title_, std::move(title)); }

std::string GButton::role() const {
    const std::string* role = FindProperty("role");
    return role ? *role : std::string();
}

bool GButton::FireClick() {
    // False means that nothing ran; a visible button without a handler counts as not pressed.
    if (!onscreen() || onClick.IsEmpty()) return false;
    // The handler may hide or release this button; keep it alive meanwhile.
    auto self = shared_from_this();
    onClick.Call();
    return true;
}

}  // namespace uikit

}  // namespace hotstart
