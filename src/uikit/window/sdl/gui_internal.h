#pragma once
// The engine's immediate GUI, drawn with Dear ImGui.
//
// Each frame the last OnGUI pass (engine::Gui::LastPass) becomes one ImGui
// frame: a button placed by the layout keeps its rectangle, a label with a
// rectangle is drawn there (over everything), a layout window is a fixed
// ImGui window holding its scroll views, groups, labels, buttons and spaces.
// A button ImGui reports clicked goes back as engine::Gui::InjectClick, so
// the next pass reports it to the component. The ImGui context and its font
// (the default font name's, with the common Chinese characters) are made
// with the first pass that draws anything.

#include <SDL.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "uikit/window/sdl/fonts_internal.h"
#include "uikit/window/sdl/sdl_handles_internal.h"

struct ImGuiContext;

namespace hotstart {

namespace engine {
struct GuiElement;
class Font;
}  // namespace engine

namespace uikit::sdl {

class ImmediateGui {
public:
    ImmediateGui(SDL_Renderer* renderer, FontLibrary& fonts);
    ~ImmediateGui();
    ImmediateGui(const ImmediateGui&) = delete;
    ImmediateGui& operator=(const ImmediateGui&) = delete;

    // Input in screen pixels, as the events arrive.
    void MouseMoved(float x, float y);
    void MouseButton(int index, bool down, float x, float y);
    void MouseWheel(float lines);
    void MouseLeft();
    // Whether a GUI window of the last frame lies under the point.
    bool Covers(float x, float y) const;

    // One ImGui frame of the pass.
    void Build(const std::vector<engine::GuiElement>& pass, int width, int height, float dt);
    // Draws the last built frame.
    void Draw();

private:
    class Frame;
    void EnsureContext();
    void LoadFont();

    SDL_Renderer* renderer_;
    FontLibrary& fonts_;
    ImGuiContext* context_ = nullptr;
    SdlPtr<SDL_Texture> fontTexture_;
    // The bytes of a font asset ImGui reads from (it keeps no copy).
    std::shared_ptr<engine::Font> fontAsset_;
    bool built_ = false;
    std::vector<SDL_FRect> windows_;
    float mouseX_ = -1, mouseY_ = -1;
    bool mouseInside_ = false;
    std::array<bool, 3> down_{};
    // Pressed since the last frame: a press and release between two frames
    // still reaches ImGui as one frame down and one up.
    std::array<bool, 3> pressed_{};
    float wheel_ = 0;
};

}  // namespace uikit::sdl

}  // namespace hotstart
