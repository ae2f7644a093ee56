#pragma once
// What the shown windows look like to a renderer without pictures: texts,
// bars, panels and buttons, in the order of the package. Internal to the
// toolkit; the lines and tty renderers draw it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotstart/uikit/GObject.h"

namespace hotstart {

namespace uikit {

class UIRoot;

// Whether a visible change happened since the last call.
bool TakeViewChanged();

// The first button of that role on screen in the pane's tree, or null.
GButton* FindOnscreenButton(const GComponent& pane, std::string_view role);

struct ViewButton {
    std::string title;
    std::string role;
};

struct ViewElement {
    // Panel: an on-screen group with its members' texts and buttons.
    enum class Kind { Text, Bar, Panel, Button };
    Kind kind = Kind::Text;
    // The window's name, then the names down to the element ("UIUpdate.title").
    std::string path;
    // Text and Panel: the shown text (a panel's texts joined by spaces).
    std::string text;
    // Byte ranges of `text` that are links.
    std::vector<std::pair<std::size_t, std::size_t>> links;
    double value = 0, max = 0;
    std::vector<ViewButton> buttons;

    // The value as the lines renderer prints it.
    std::string Summary() const;
};

struct ViewWindow {
    std::string name;
    std::vector<ViewElement> elements;
};

std::vector<ViewWindow> BuildView(const UIRoot& root);

// Terminal columns of UTF-8 text (East Asian wide characters take two).
int DisplayWidth(std::string_view text);

}  // namespace uikit

}  // namespace hotstart
