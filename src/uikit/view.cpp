// The renderer-neutral view of the shown windows.
#include <fmt/format.h>

#include "hotstart/uikit/UIRoot.h"
#include "hotstart/uikit/Window.h"
#include "uikit/view_internal.h"

namespace hotstart {

namespace uikit {

namespace {

// Starts set: a renderer set before anything changed draws the first view.
bool viewChanged = true;

// Follows the chain of groups to its top, or returns null for an object in no group. A text in
// group B that itself lies in group A gives A.
GGroup* OutermostGroup(const GObject& object) {
    GGroup* group = object.group();
    while (group && group->group()) group = group->group();
    return group;
}

// Replaces each line break by one space instead of removing it, so the length stays the same and
// link offsets into the text still fit.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

void AppendText(ViewElement& element, const GTextField& field) {
    std::string shown = OneLine(field.displayText());
    // Leaves before the separator is added, so an empty field causes no stray space.
    if (shown.empty()) return;
    if (!element.text.empty()) element.text += ' ';
    // Link ranges count from the start of their own field and must be shifted. After "Gold" and
    // the space the offset is 5, so a link at 0 to 3 becomes 5 to 8.
    const std::size_t offset = element.text.size();
    if (auto* rich = dynamic_cast<const GRichTextField*>(&field)) {
        for (const auto& link : rich->links()) element.links.emplace_back(offset + link.begin, offset + link.end);
    }
    element.text += shown;
}

ViewElement PanelOf(const GComponent& view, const GGroup& group, const std::string& path) {
    ViewElement panel;
    panel.kind = ViewElement::Kind::Panel;
    panel.path = path;
    for (const auto& child : view.children()) {
        // Comparing the outermost group also gathers members of inner groups, so nested groups end
        // up in one panel.
        if (OutermostGroup(*child) != &group || !child->onscreen()) continue;
        if (auto* text = dynamic_cast<const GTextField*>(child.get())) AppendText(panel, *text);
        if (auto* button = dynamic_cast<const GButton*>(child.get())) panel.buttons.push_back({button->title(), button->role()});
    }
    return panel;
}

void Collect(const GComponent& view, const std::string& prefix, std::vector<ViewElement>& out) {
    for (const auto& child : view.children()) {
        // Grouped children are left to PanelOf, which is called for their outermost group; without
        // this test their texts would appear twice.
        if (!child->onscreen() || OutermostGroup(*child)) continue;
        // Paths grow with the nesting, as in Main.header.title.
        const std::string path = prefix + "." + child->name();
        if (auto* nested = dynamic_cast<const GComponent*>(child.get())) {
            Collect(*nested, path, out);
        } else if (auto* group = dynamic_cast<const GGroup*>(child.get())) {
            out.push_back(PanelOf(view, *group, path));
        } else if (auto* text = dynamic_cast<const GTextField*>(child.get())) {
            ViewElement element;
            element.path = path;
            AppendText(element, *text);
            // An empty text shows nothing.
            if (!element.text.empty()) out.push_back(std::move(element));
        } else if (auto* bar = dynamic_cast<const GProgressBar*>(child.get())) {
            ViewElement element;
            element.kind = ViewElement::Kind::Bar;
            element.path = path;
            element.value = bar->value();
            element.max = bar->max();
            out.push_back(std::move(element));
        } else if (auto* button = dynamic_cast<const GButton*>(child.get())) {
            ViewElement element;
            element.kind = ViewElement::Kind::Button;
            element.path = path;
            element.buttons.push_back({button->title(), button->role()});
            out.push_back(std::move(element));
        }
    }
}

// Searches depth first in child order and returns the first match. Unlike Collect it does not skip
// grouped children, so buttons in panels are found too.
GButton* FindIn(const GComponent& view, std::string_view role) {
    for (const auto& child : view.children()) {
        if (auto* button = dynamic_cast<GButton*>(child.get())) {
            if (button->onscreen() && button->role() == role) return button;
        }
        if (auto* nested = dynamic_cast<const GComponent*>(child.get())) {
            if (GButton* found = FindIn(*nested, role)) return found;
        }
    }
    return nullptr;
}

}  // namespace

void MarkViewChanged() { viewChanged = true; }

// Reads and clears the flag in one step. UIRoot takes it before it renders, so a change marked
// during rendering is kept for the next frame.
bool TakeViewChanged() { return std::exchange(viewChanged, false); }

GButton* FindOnscreenButton(const GComponent& pane, std::string_view role) {
    // An empty role would otherwise match the first button that has none.
    return role.empty() ? nullptr : FindIn(pane, role);
}

std::string ViewElement::Summary() const {
    // A bar shows only its numbers, such as 2.5/10.
    if (kind == Kind::Bar) return fmt::format("{:g}/{:g}", value, max);
    std::string summary = text;
    for (const auto& button : buttons) {
        if (!summary.empty()) summary += ' ';
        // The text "Save?" with buttons Yes and No gives: Save? [Yes] [No].
        summary += '[' + OneLine(button.title) + ']';
    }
    return summary;
}

std::vector<ViewWindow> BuildView(const UIRoot& root) {
    std::vector<ViewWindow> view;
    for (const auto& window : root.windows()) {
        ViewWindow shown{window->name(), {}};
        // A window whose pane is missing or not on screen still gets an entry, with no elements.
        if (const auto& pane = window->contentPane(); pane && pane->onscreen()) Collect(*pane, shown.name, shown.elements);
        view.push_back(std::move(shown));
    }
    return view;
}

// Counts columns, not bytes or characters: wide characters take two, others one.
int DisplayWidth(std::string_view text) {
    int width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The first byte of a UTF-8 sequence tells its length.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the first byte. For E4 B8 AD the length is 3 and the
        // mask 0x0F, which leaves 4; the next two bytes make it 0x4E2D, a wide character.
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        // The second test stops at the end of a sequence that is cut short.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                          (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                          (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                          (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

}  // namespace uikit

}  // namespace hotstart
