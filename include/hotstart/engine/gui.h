#pragma once
// The immediate GUI: components draw in OnGUI, once per frame (step 5).
//
//   void OnGUI() override {
//       engine::GuiLayout::Space(100);
//       if (engine::GuiLayout::Button("ShowError")) open = !open;
//       rect = engine::GuiLayout::Window(1, rect, [&](int id) { ... }, "Title");
//   }
//
// This build is headless: each pass is recorded as a list of elements that
// tests and renderers read after the pass (LastPass). A click is injected by
// button text and reported by that button in the next pass, once. Layout
// calls stack elements top-down from the screen's top-left corner; explicit
// rectangles (Label with a Rect) are kept as given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

struct HOTSTART_API Rect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Vector2 {
    float x = 0, y = 0;
    bool operator==(const Vector2&) const = default;
};

struct HOTSTART_API Color {
    float r = 1, g = 1, b = 1, a = 1;
};

struct HOTSTART_API GuiStyle {
    int fontSize = 0;
    Color normalTextColor;
};

struct HOTSTART_API GuiElement {
    enum class Kind { Label, Button, Window, EndWindow, ScrollView, EndScrollView, Vertical, EndVertical, Space };
    Kind kind = Kind::Label;
    std::string text;
    Rect rect;
    int id = 0;
    int depth = 0;      // nesting inside windows, scroll views and groups
    float width = 0;    // fixed width of a layout label or a scroll view
    float height = 0;
    bool clicked = false;
    GuiStyle style;
};

class HOTSTART_API Gui {
public:
    static void Label(const Rect& rect, std::string_view text, const GuiStyle& style = {});

    static void BeginPass();
    static void EndPass();
    // The elements of the last completed pass.
    static const std::vector<GuiElement>& LastPass();
    // The button labelled `text` reports a click in the next pass.
    static void InjectClick(std::string text);
    static bool inPass();
};

class HOTSTART_API GuiLayout {
public:
    static void Space(float pixels);
    static bool Button(std::string_view text);
    static Rect Window(int id, const Rect& rect, const std::function<void(int)>& draw, std::string_view title);
    static Vector2 BeginScrollView(const Vector2& position, bool alwaysShowHorizontal, bool alwaysShowVertical,
                                   float width, float height);
    static void EndScrollView();
    static void BeginVertical();
    static void EndVertical();
    static void Label(std::string_view text, float width);
};

}  // namespace engine

}  // namespace hotstart
