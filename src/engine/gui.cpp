/*
 * Records GUI calls as a flat list of elements instead of drawing them. Between BeginPass and
 * EndPass, calls append to one shared state, whose depth and cursor track nesting and vertical
 * position. EndPass publishes the list through LastPass. Clicks are injected by button text and
 * answered in the next pass.
 */
#include "hotstart/engine/gui.h"

#include <algorithm>

namespace hotstart {

namespace engine {

namespace {
struct GuiState {
    std::vector<GuiElement> current;
    std::vector<GuiElement> last;
    std::vector<std::string> pendingClicks;  // for the next pass
    std::vector<std::string> activeClicks;   // reported in this pass
    bool inPass = false;
    int depth = 0;
    float cursorY = 0;
};
GuiState& State() {
    static GuiState state;
    return state;
}

// The reference holds only until the next Add, which may reallocate the list, so callers fill in
// the element first.
GuiElement& Add(GuiElement::Kind kind, std::string_view text) {
    auto& s = State();
    GuiElement& e = s.current.emplace_back();
    e.kind = kind;
    e.text.assign(text);
    e.depth = s.depth;
    return e;
}

constexpr float lineHeight = 20;
}  // namespace

void Gui::BeginPass() {
    auto& s = State();
    s.current.clear();
    // Clicks injected during this pass land in the other list and wait for the next one.
    s.activeClicks.swap(s.pendingClicks);
    s.pendingClicks.clear();
    s.inPass = true;
    s.depth = 0;
    s.cursorY = 0;
}

void Gui::EndPass() {
    auto& s = State();
    s.inPass = false;
    // A click that matched no button is dropped here.
    s.activeClicks.clear();
    s.last.swap(s.current);
}

const std::vector<GuiElement>& Gui::LastPass() { return State().last; }

void Gui::InjectClick(std::string text) { State().pendingClicks.push_back(std::move(text)); }

bool Gui::inPass() { return State().inPass; }

void Gui::Label(const Rect& rect, std::string_view text, const GuiStyle& style) {
    auto& e = Add(GuiElement::Kind::Label, text);
    e.rect = rect;
    e.style = style;
}

void GuiLayout::Space(float pixels) {
    auto& e = Add(GuiElement::Kind::Space, {});
    e.height = pixels;
    State().cursorY += pixels;
}

bool GuiLayout::Button(std::string_view text) {
    auto& s = State();
    auto& e = Add(GuiElement::Kind::Button, text);
    // After a Space of 10 from the top, two buttons get y 10 and 30.
    e.rect = Rect{0, s.cursorY, 100, lineHeight};
    s.cursorY += lineHeight;
    auto it = std::find(s.activeClicks.begin(), s.activeClicks.end(), text);
    if (it != s.activeClicks.end()) {
        // One click answers one button: of two with the same text, only the first drawn reports
        // it.
        s.activeClicks.erase(it);
        e.clicked = true;
    }
    return e.clicked;
}

Rect GuiLayout::Window(int id, const Rect& rect, const std::function<void(int)>& draw, std::string_view title) {
    auto& s = State();
    auto& e = Add(GuiElement::Kind::Window, title);
    e.rect = rect;
    e.id = id;
    ++s.depth;
    float saved = s.cursorY;
    s.cursorY = rect.y;
    // A destructor closes the window even if draw throws. Depth drops before the end marker is
    // added, so both markers share one depth.
    struct Leave {
        GuiState& s;
        float saved;
        ~Leave() {
            --s.depth;
            s.cursorY = saved;
            Add(GuiElement::Kind::EndWindow, {});
        }
    } leave{s, saved};
    if (draw) draw(id);
    return rect;
}

Vector2 GuiLayout::BeginScrollView(const Vector2& position, bool alwaysShowHorizontal, bool alwaysShowVertical,
                                   float width, float height) {
    auto& e = Add(GuiElement::Kind::ScrollView, {});
    e.width = width;
    e.height = height;
    ++State().depth;
    return position;
}

void GuiLayout::EndScrollView() {
    auto& s = State();
    // A surplus end call leaves the depth at 0.
    if (s.depth > 0) --s.depth;
    Add(GuiElement::Kind::EndScrollView, {});
}

void GuiLayout::BeginVertical() {
    Add(GuiElement::Kind::Vertical, {});
    ++State().depth;
}

void GuiLayout::EndVertical() {
    auto& s = State();
    if (s.depth > 0) --s.depth;
    Add(GuiElement::Kind::EndVertical, {});
}

void GuiLayout::Label(std::string_view text, float width) {
    auto& s = State();
    auto& e = Add(GuiElement::Kind::Label, text);
    e.width = width;
    e.rect = Rect{0, s.cursorY, width, lineHeight};
    s.cursorY += lineHeight;
}

}  // namespace engine

}  // namespace hotstart
