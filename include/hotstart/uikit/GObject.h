#pragma once
// The widget tree of the UI toolkit: components with named children.
//
//   auto view = uikit::UIPackage::CreateObject("UIUpdate", "UIUpdate");
//   auto bar = view->GetChildAs<uikit::GProgressBar>("progress");
//   bar->set_value(50);
//   view->GetChildAs<uikit::GButton>("btnConfirm")->onClick.Set([] { ... });
//   view->GetChild("updateTip")->set_visible(false);   // hides the group's members
//
// Ownership: a component owns its children (shared, so that a window that
// keeps typed handles to its children may outlive a Dispose of its pane); a
// child whose parent is gone has no parent and is not on screen.
//
// Visibility: an object is on screen when it is visible, its group (if any)
// is on screen, its parent is on screen, and the top of its tree is the
// content pane of a shown window. Only objects on screen take input.
//
// Groups do not own their members: the members are siblings in the same
// component that name the group. This keeps child lookup flat (every child
// of a view is found by name on the view itself).
//
// Every change a renderer can show marks the view changed; the toolkit's
// render step runs only on frames after such a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace uikit {

class GComponent;
class GGroup;
class Transition;

enum class ObjectKind : std::uint8_t { Component, Text, RichText, ProgressBar, Button, Group, Loader, Image };

HOTSTART_API const char* ObjectKindName(ObjectKind kind);

// The next render step draws the view again.
HOTSTART_API void MarkViewChanged();

// A click (or any other) handler slot that keeps exactly one handler.
class HOTSTART_API EventListener {
public:
    // Replaces the previous handler; an empty function clears the slot.
    void Set(std::function<void()> handler) { handler_ = std::move(handler); }
    void Clear() { handler_ = nullptr; }
    bool IsEmpty() const { return !handler_; }
    // Runs the handler (a copy, so it may replace itself while running).
    void Call() const;

private:
    std::function<void()> handler_;
};

class HOTSTART_API GObject : public std::enable_shared_from_this<GObject> {
public:
    explicit GObject(ObjectKind kind);
    virtual ~GObject();
    GObject(const GObject&) = delete;
    GObject& operator=(const GObject&) = delete;

    ObjectKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    float x() const { return x_; }
    float y() const { return y_; }
    float width() const { return width_; }
    float height() const { return height_; }
    void SetXY(float x, float y);
    void SetSize(float width, float height);
    float alpha() const { return alpha_; }
    void set_alpha(float alpha);

    bool visible() const { return visible_; }
    void set_visible(bool visible);
    bool onscreen() const;

    GComponent* parent() const { return parent_; }
    GGroup* group() const;
    void set_group(const std::shared_ptr<GGroup>& group);

    // Free-form properties of the package ("role" of a button, and so on).
    const std::string* FindProperty(std::string_view key) const;
    void SetProperty(std::string key, std::string value);

protected:
    // Marks the view changed when a shown value changes.
    template <class T>
    void Change(T& field, T value);

private:
    friend class GComponent;
    friend class Window;
    ObjectKind kind_;
    std::string name_;
    float x_ = 0, y_ = 0, width_ = 0, height_ = 0, alpha_ = 1;
    bool visible_ = true;
    // Set on the content pane of a shown window by the window.
    bool onStage_ = false;
    GComponent* parent_ = nullptr;
    std::weak_ptr<GGroup> group_;
    std::vector<std::pair<std::string, std::string>> properties_;
};

class HOTSTART_API GComponent : public GObject {
public:
    GComponent();
    ~GComponent() override;

    void AddChild(std::shared_ptr<GObject> child);
    void RemoveChild(GObject* child);
    const std::vector<std::shared_ptr<GObject>>& children() const { return children_; }
    // The first child of that name, or null.
    std::shared_ptr<GObject> GetChild(std::string_view name) const;
    // The first child of that name when it is a T, else null.
    template <class T>
    std::shared_ptr<T> GetChildAs(std::string_view name) const {
        return std::dynamic_pointer_cast<T>(GetChild(name));
    }

    void AddTransition(std::shared_ptr<Transition> transition);
    // The transition of that name, or null.
    std::shared_ptr<Transition> GetTransition(std::string_view name) const;

private:
    std::vector<std::shared_ptr<GObject>> children_;
    std::vector<std::shared_ptr<Transition>> transitions_;
};

class HOTSTART_API GTextField : public GObject {
public:
    GTextField() : GTextField(ObjectKind::Text) {}
    const std::string& text() const { return text_; }
    void set_text(std::string text);
    // The font name; empty means UIConfig::defaultFont.
    const std::string& font() const { return font_; }
    void set_font(std::string font) { font_ = std::move(font); }
    // The text as shown (rich text without its markup).
    virtual std::string displayText() const { return text_; }

protected:
    explicit GTextField(ObjectKind kind) : GObject(kind) {}

private:
    std::string text_;
    std::string font_;
};

// Text with links: "[url=ADDRESS]label[/url]". Only the labels are shown;
// renderers underline them when UIConfig::linkUnderline is on.
class HOTSTART_API GRichTextField : public GTextField {
public:
    struct Link {
        std::size_t begin, end;  // byte range in displayText()
        std::string address;
    };
    GRichTextField() : GTextField(ObjectKind::RichText) {}
    std::string displayText() const override;
    std::vector<Link> links() const;
};

class HOTSTART_API GProgressBar : public GObject {
public:
    GProgressBar() : GObject(ObjectKind::ProgressBar) {}
    double value() const { return value_; }
    void set_value(double value);
    double max() const { return max_; }
    void set_max(double max);

private:
    double value_ = 0;
    double max_ = 100;
};

class HOTSTART_API GButton : public GObject {
public:
    GButton() : GObject(ObjectKind::Button) {}
    const std::string& title() const { return title_; }
    void set_title(std::string title);
    // What the button means to keyboard input and automatic answers:
    // "confirm", "cancel" or empty (the package's "role" property).
    std::string role() const;

    EventListener onClick;
    // Input: runs the click handler when the button is on screen; returns
    // whether it ran. A hidden button cannot be pressed.
    bool FireClick();

private:
    std::string title_;
};

class HOTSTART_API GGroup : public GObject {
public:
    GGroup() : GObject(ObjectKind::Group) {}
};

// A plain picture of the package; renderers without pictures skip it.
class HOTSTART_API GImage : public GObject {
public:
    GImage() : GObject(ObjectKind::Image) {}
};

template <class T>
void GObject::Change(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    MarkViewChanged();
}

}  // namespace uikit

}  // namespace hotstart
